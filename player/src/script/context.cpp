/*
 * Builds, checks, logs and copies the state of one script thread. The inline stack primitives
 * handle the usual case and come here otherwise: push_failed and pop_failed turn the registers
 * into an error, and slot_index turns a signed offset into a checked slot for peek, slot and poke.
 * restore takes stack_pos and stack_base over unchecked, so the code here that adds them allows
 * for a sum that wraps or passes the stack's end.
 */
#include "script/context.hpp"

#include "utils/logger.hpp"

namespace velk {

namespace {
constexpr const char* kTarget = "velk::script::context";
}

Context Context::create(uint32_t start_addr, uint32_t id) {
  // The default constructor itself calls create, so the in_place one is needed to avoid endless
  // recursion.
  Context ctx{std::in_place};
  ctx.cursor = start_addr;
  ctx.stack[0] = Variant::frame({0, 0, SavedStackInfo::kOutermost, 0});
  ctx.stack_base = 1;
  ctx.stack_pos = 0;
  ctx.id = id;
  ctx.start_addr = start_addr;
  return ctx;
}

std::unexpected<Error> Context::push_failed() const {
  // Position as an unbounded sum (saturating when a damaged save overflows it).
  uint64_t p = stack_base + stack_pos < stack_base ? UINT64_MAX : stack_base + stack_pos;
  return fail(ErrorKind::CapacityExceeded, "push: stack is unable to grow to the position: {}", p);
}

std::unexpected<Error> Context::pop_failed() const {
  // An empty frame stops here, so pop does not reach the frame record below stack_base.
  if (stack_pos == 0) return fail(ErrorKind::InvalidData, "no top of the stack");
  return fail(ErrorKind::InvalidData, "pop: stack pointer out of bounds: {:x}", cursor);
}

Result<void> Context::slot_index(int8_t offset, uint64_t& out) const {
  // stack_base beyond i64 can only come from a damaged save: it overflows.
  if (stack_base > static_cast<uint64_t>(INT64_MAX))
    return fail(ErrorKind::InvalidData, "stack pointer out of bounds");
  // With stack_base 1, offset -1 gives slot 0 and -2 the negative error. stack_pos plays no part,
  // so slots above the top can be reached too.
  int64_t q = static_cast<int64_t>(stack_base) + offset;
  if (q < 0) return fail(ErrorKind::InvalidData, "stack pointer is negative");
  if (static_cast<uint64_t>(q) >= kStackSize)
    return fail(ErrorKind::InvalidData, "stack pointer out of bounds");
  out = static_cast<uint64_t>(q);
  return {};
}

void Context::print_backtrace() const {
  VELK_ERROR(kTarget, "backtrace for context: {}", id);
  uint64_t top = stack_base + stack_pos;
  if (top < stack_base) top = UINT64_MAX;
  for (uint64_t p = top; p >= 1; --p) {
    if (p >= kStackSize) {
      VELK_INFO(kTarget, "pos: {}, value: None", p);
      // Positions past the stack are all alike: jump to the last slot.
      p = kStackSize;
      // The loop's decrement takes p from 256 to 255, so at most one None line is logged.
      continue;
    }
    VELK_INFO(kTarget, "pos: {}, value: Some({})", p, stack[p].debug());
  }
}

void Context::describe() const {
  VELK_ERROR(kTarget, "thread id : {}", id);
  VELK_ERROR(kTarget, "pc: {:x}", cursor);
  uint64_t last = stack_base + stack_pos;
  if (last < stack_base || last >= kStackSize) last = kStackSize - 1;
  std::string list = "[";
  for (uint64_t i = 0; i <= last; ++i) {
    if (i != 0) list += ", ";
    list += stack[i].debug();
  }
  VELK_ERROR(kTarget, "stack: {}]", list);
}

ContextSnapshotV1 Context::snapshot() const {
  ContextSnapshotV1 s;
  s.id = id;
  s.stack.assign(stack.begin(), stack.end());
  s.cursor = cursor;
  s.stack_pos = stack_pos;
  s.stack_base = stack_base;
  s.start_addr = start_addr;
  s.return_value = return_value;
  s.status = status;
  s.wait_time = wait_time;
  s.sleep_time = sleep_time;
  s.should_exit = should_exit;
  s.should_break = should_break;
  return s;
}

void Context::restore(const ContextSnapshotV1& saved) {
  id = saved.id;
  // A saved stack of another length is fitted: missing slots become default Variants and entries
  // past 256 are ignored.
  for (uint64_t i = 0; i < kStackSize; ++i) stack[i] = i < saved.stack.size() ? saved.stack[i] : Variant();
  cursor = saved.cursor;
  stack_pos = saved.stack_pos;
  stack_base = saved.stack_base;
  start_addr = saved.start_addr;
  return_value = saved.return_value;
  // Drops bits outside the five known ones: 0x21 becomes 0x01.
  status = saved.status & thread_status::kMask;
  wait_time = saved.wait_time;
  sleep_time = saved.sleep_time;
  should_exit = saved.should_exit;
  should_break = saved.should_break;
}

}  // namespace velk
