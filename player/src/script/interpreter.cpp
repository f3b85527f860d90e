// The interpreter: the run loop and the 40 opcode handlers that the opcode
// table points at.
//
// Index:
//   [SECTION] Handler helpers
//   [SECTION] Stack and constants
//   [SECTION] Globals and tables
//   [SECTION] Operators
//   [SECTION] Frames: init_stack, call, ret, retv
//   [SECTION] syscall
//   [SECTION] Opcode table
//   [SECTION] Run loop
//   [SECTION] Register loop
#include "script/interpreter.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "perf.hpp"
#include "script/dispatch_codes.hpp"
#include "script/int_math.hpp"
#include "trace.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk::vm_runner {

namespace {

constexpr const char* kRunnerTarget = "velk::vm_runner";
constexpr const char* kContextTarget = "velk::script::context";

// [SECTION] Handler helpers

bool failed(Exec& x, Error error) {
  x.error.emplace(std::move(error));
  return false;
}

template <typename... Args>
bool failed(Exec& x, fmt::format_string<Args...> format, Args&&... args) {
  return failed(x, Error(fmt::format(format, std::forward<Args>(args)...), ErrorKind::InvalidData));
}

// Unwraps a Result inside a handler; on error records it and fails.
#define OP_TRY(expr)                                                          \
  ({                                                                          \
    auto&& op_try_result_ = (expr);                                           \
    if (!op_try_result_) return failed(x, std::move(op_try_result_).error()); \
    std::move(*op_try_result_);                                               \
  })
#define OP_TRY_VOID(expr)                                                     \
  do {                                                                        \
    auto&& op_try_result_ = (expr);                                           \
    if (!op_try_result_) return failed(x, std::move(op_try_result_).error()); \
  } while (0)

#define VELK_HOT [[gnu::always_inline]] inline

// Reads a fixed-width operand at the cursor and advances past it.
template <typename T>
VELK_HOT bool operand(Exec& x, T& out) {
  uint64_t at = x.ctx.cursor;
  if (at >= x.code_size || x.code_size - at < sizeof(T)) [[unlikely]]
    return failed(x, "{}", Parser::kOutOfBounds);
  std::memcpy(&out, x.code + at, sizeof(T));  // little-endian host (checked in parser.cpp)
  x.ctx.cursor = at + sizeof(T);
  return true;
}

#define OPERAND(type, name) \
  type name{};              \
  if (!operand(x, name)) return false

// Stack fast paths: the checks of Context::push and Context::pop inline, their
// error texts from the out-of-line versions.
VELK_HOT bool push(Exec& x, Variant&& v) {
  Context& c = x.ctx;
  uint64_t p = c.stack_base + c.stack_pos;
  if (p < Context::kStackSize && p >= c.stack_base) [[likely]] {
    c.stack[p] = std::move(v);
    ++c.stack_pos;
    return true;
  }
  OP_TRY_VOID(c.push(std::move(v)));
  return true;
}
// A copy of `v` pushed, unless the copy would pass the table or the text
// budget: then nothing changes and `op` fails with "table too large" or "text
// too large".
VELK_HOT bool push_copy(Exec& x, const Variant& v, const char* op) {
  if (const char* why = copy_refusal(v)) [[unlikely]]
    return failed(x, "{}: {}", op, why);
  return push(x, Variant(v));
}

// The top value of the frame, or null (with the error recorded).
VELK_HOT Variant* top(Exec& x) {
  Context& c = x.ctx;
  uint64_t p = c.stack_base + c.stack_pos - 1;
  if (c.stack_pos != 0 && p < Context::kStackSize && p >= c.stack_base) [[likely]]
    return &c.stack[p];
  Result<Variant> error = c.pop();
  failed(x, std::move(error).error());
  return nullptr;
}

VELK_HOT bool pop(Exec& x, Variant& out) {
  Variant* v = top(x);
  if (v == nullptr) [[unlikely]]
    return false;
  out = std::move(*v);
  --x.ctx.stack_pos;
  return true;
}

#define POP(name) \
  Variant name;   \
  if (!pop(x, name)) return false

// [SECTION] Stack and constants

bool op_nop(Exec&) { return true; }
VELK_HOT bool op_push_nil(Exec& x) { return push(x, Variant()); }
VELK_HOT bool op_push_true(Exec& x) { return push(x, Variant::truth()); }

VELK_HOT bool op_push_i32(Exec& x) {
  OPERAND(int32_t, v);
  return push(x, Variant::from_int(v));
}

VELK_HOT bool op_push_i16(Exec& x) {
  OPERAND(int16_t, v);
  return push(x, Variant::from_int(v));
}

VELK_HOT bool op_push_i8(Exec& x) {
  OPERAND(int8_t, v);
  return push(x, Variant::from_int(v));
}

VELK_HOT bool op_push_f32(Exec& x) {
  OPERAND(float, v);
  return push(x, Variant::from_float(v));
}

bool op_push_string(Exec& x) {
  OPERAND(uint8_t, length);
  uint64_t text_offset = x.ctx.cursor;
  std::string text = OP_TRY(x.parser.read_cstring(text_offset, length));
  if (!text_budget::fits(text.size())) return failed(x, "push_string: {}", kTextTooLarge);
  x.ctx.cursor += length;
  // The text's first byte sits at the instruction's offset + 2.
  return push(x, Variant::const_string(std::move(text), static_cast<uint32_t>(x.op_offset + 2)));
}

VELK_HOT bool op_push_stack(Exec& x) {
  OPERAND(int8_t, offset);
  Context& c = x.ctx;
  uint64_t q = c.stack_base + static_cast<int64_t>(offset);
  if (c.stack_base <= static_cast<uint64_t>(INT64_MAX) && static_cast<int64_t>(q) >= 0 &&
      q < Context::kStackSize) [[likely]] {
    return push_copy(x, c.stack[q], "push_stack");
  }
  Variant* slot = OP_TRY(c.slot(offset));
  return push_copy(x, *slot, "push_stack");
}

VELK_HOT bool op_push_top(Exec& x) {
  Context& c = x.ctx;
  if (c.stack_pos == 0) return failed(x, "no top of the stack");
  uint64_t top = c.stack_base + c.stack_pos - 1;
  if (top >= Context::kStackSize || top < c.stack_base) {
    Result<Variant> pop = c.pop();  // fails the same way, with its own message
    return failed(x, std::move(pop).error());
  }
  return push_copy(x, c.stack[top], "push_top");
}

bool op_push_return(Exec& x) {
  // Moved, not copied: the register is Nil afterwards either way.
  Context& c = x.ctx;
  uint64_t p = c.stack_base + c.stack_pos;
  if (p < Context::kStackSize && p >= c.stack_base) {
    c.stack[p] = std::move(c.return_value);
    ++c.stack_pos;
    return true;
  }
  OP_TRY_VOID(c.push(Variant()));  // fails as the push of the value would
  return true;
}

VELK_HOT bool op_pop_stack(Exec& x) {
  OPERAND(int8_t, offset);
  POP(v);
  Context& c = x.ctx;
  uint64_t q = c.stack_base + static_cast<int64_t>(offset);
  if (c.stack_base <= static_cast<uint64_t>(INT64_MAX) && static_cast<int64_t>(q) >= 0 &&
      q < Context::kStackSize) [[likely]] {
    c.stack[q] = std::move(v);
    return true;
  }
  OP_TRY_VOID(c.poke(offset, std::move(v)));
  return true;
}

VELK_HOT bool op_jmp(Exec& x) {
  OPERAND(uint32_t, target);
  x.ctx.cursor = target;
  return true;
}

VELK_HOT bool op_jz(Exec& x) {
  OPERAND(uint32_t, target);
  POP(v);
  if (v.is_nil()) x.ctx.cursor = target;
  return true;
}

// [SECTION] Globals and tables

VELK_HOT bool op_push_global(Exec& x) {
  OPERAND(uint16_t, index);
  Result<Variant> value = x.globals.get_within_budget(index);
  if (!value) return failed(x, "push_global: {}", value.error().message());
  return push(x, std::move(*value));
}

VELK_HOT bool op_pop_global(Exec& x) {
  OPERAND(uint16_t, index);
  POP(v);
  x.globals.set(index, std::move(v));
  return true;
}

bool op_push_global_table(Exec& x) {
  OPERAND(uint16_t, index);
  Variant key = OP_TRY(x.ctx.pop());
  if (!key.is_int()) return push(x, Variant());
  Result<Variant> entry = x.globals.table_entry_within_budget(index, key.as_int());
  if (!entry) {
    (void)x.ctx.push(std::move(key));  // back where it was popped from
    return failed(x, "push_global_table: {}", entry.error().message());
  }
  return push(x, std::move(*entry));
}

bool op_push_local_table(Exec& x) {
  OPERAND(int8_t, offset);
  Variant key = OP_TRY(x.ctx.pop());
  const Variant* slot = OP_TRY(x.ctx.slot(offset));
  if (!key.is_int() || !slot->is_table()) return push(x, Variant());
  const Variant* entry = slot->as_table().find(key.as_int());
  if (const char* why = entry != nullptr ? copy_refusal(*entry) : nullptr) {
    (void)x.ctx.push(std::move(key));  // back where it was popped from
    return failed(x, "push_local_table: {}", why);
  }
  return push(x, entry ? Variant(*entry) : Variant());
}

bool op_pop_global_table(Exec& x) {
  OPERAND(uint16_t, index);
  Variant value = OP_TRY(x.ctx.pop());
  Variant key = OP_TRY(x.ctx.pop());
  if (!key.is_int()) {
    x.globals.set(index, Variant());
    return true;
  }
  // An undeclared index without an entry takes no update: the value is dropped.
  bool stored = true;
  x.globals.update(index, [&](Variant& global) {
    if (!global.is_table()) global.new_table();
    stored = global.as_table().try_insert(key.as_int(), value);
  });
  if (!stored) return failed(x, "pop_global_table: table too large");
  return true;
}

bool op_pop_local_table(Exec& x) {
  OPERAND(int8_t, offset);
  POP(value);
  POP(key);
  if (!key.is_int()) {
    OP_TRY_VOID(x.ctx.poke(offset, Variant()));
    return true;
  }
  Variant* slot = OP_TRY(x.ctx.slot(offset));
  if (!slot->is_table()) slot->new_table();
  if (!slot->as_table().try_insert(key.as_int(), value)) return failed(x, "pop_local_table: table too large");
  return true;
}

// [SECTION] Operators

VELK_HOT bool op_neg(Exec& x) {
  Variant a = OP_TRY(x.ctx.pop());
  return push(x, Variant::negate(std::move(a)));
}

// Two operands: b on top, a below it; the result replaces a.
template <Variant (*Fn)(Variant, const Variant&)>
VELK_HOT bool binary(Exec& x) {
  Context& c = x.ctx;
  uint64_t p = c.stack_base + c.stack_pos - 1;
  if (c.stack_pos >= 2 && p < Context::kStackSize && p >= c.stack_base + 1) [[likely]] {
    Variant& a = c.stack[p - 1];
    Variant& b = c.stack[p];
    a = Fn(std::move(a), b);
    b = Variant();
    --c.stack_pos;
    return true;
  }
  POP(b);
  POP(a);
  return push(x, Fn(std::move(a), b));
}

// Int + Int dominates script loops: answer it without the generic operator's
// kind dispatch (same result as Variant::add).
VELK_HOT bool op_add(Exec& x) {
  Context& c = x.ctx;
  uint64_t p = c.stack_base + c.stack_pos - 1;
  if (c.stack_pos >= 2 && p < Context::kStackSize && p >= c.stack_base + 1) [[likely]] {
    Variant& a = c.stack[p - 1];
    Variant& b = c.stack[p];
    if (a.is_int() && b.is_int()) {
      a = Variant::from_int(wrapping_add(a.as_int(), b.as_int()));
      b = Variant();
      --c.stack_pos;
      return true;
    }
    // Two texts join into a new one, within the text budget.
    if (const char* why = join_refusal(a, b)) [[unlikely]]
      return failed(x, "add: {}", why);
  }
  return binary<Variant::add>(x);
}

// [SECTION] Frames: init_stack, call, ret, retv

bool op_init_stack(Exec& x) {
  OPERAND(int8_t, args);
  if (args < 0) return failed(x, "args count is negative");
  OPERAND(int8_t, locals);
  if (locals < 0) return failed(x, "locals count is negative");
  Variant* frame = OP_TRY(x.ctx.slot(-1));
  if (!frame->is_frame()) {
    x.ctx.describe();
    return failed(x, "init_stack: invalid stack frame");
  }
  frame->as_frame().args = static_cast<uint64_t>(args);
  for (int i = 0; i < locals; ++i) {
    if (!push(x, Variant())) return false;
  }
  return true;
}

bool op_call(Exec& x) {
  OPERAND(uint32_t, target);
  Context& c = x.ctx;
  uint64_t return_addr = c.cursor;
  if (!(target > 3 && target < x.parser.header_offset())) {
    return failed(x, "call: address is not in the code area");
  }
  OP_TRY_VOID(c.push(Variant::frame({c.stack_base, c.stack_pos, return_addr, 0})));
  c.stack_base += c.stack_pos;
  c.stack_pos = 0;
  c.cursor = target;
  return true;
}

// Steps 2 to 5 of ret: restore the caller's frame and drop its arguments.
bool return_to_caller(Exec& x, bool with_value) {
  Context& c = x.ctx;
  Variant* slot = OP_TRY(c.slot(-1));
  if (!slot->is_frame()) {
    c.describe();
    if (with_value) return failed(x, "retv: invalid stack frame");
    return failed(x, "ret: invalid stack frame: {}", slot->debug());
  }
  SavedStackInfo frame = slot->as_frame();
  c.stack_pos = frame.stack_pos;
  c.stack_base = frame.stack_base;
  c.cursor = frame.return_addr;
  if (frame.return_addr == SavedStackInfo::kOutermost) {
    VELK_INFO(kContextTarget, "Thread {} is exiting", c.id);
    c.should_exit = true;
    return true;
  }
  for (uint64_t i = 0; i < frame.args; ++i) OP_TRY(c.pop());
  return true;
}

bool op_ret(Exec& x) {
  x.ctx.return_value = Variant();
  return return_to_caller(x, false);
}

bool op_retv(Exec& x) {
  x.ctx.return_value = OP_TRY(x.ctx.pop());
  return return_to_caller(x, true);
}

// [SECTION] syscall

bool op_syscall(Exec& x) {
  OPERAND(uint16_t, index);
  const SyscallEntry* entry = x.parser.syscall(index);
  if (entry == nullptr) return failed(x, "syscall not found: {}", index);
  std::vector<Variant> args(entry->args);
  for (size_t i = args.size(); i > 0; --i) args[i - 1] = OP_TRY(x.ctx.pop());
  bool trace = trace_enabled(TraceKind::Syscall) && log_enabled(LogLevel::Info, "velk::trace");
  if (trace)
    trace_line(TraceKind::Syscall,
               fmt::format("syscall: t{} {} {}", x.ctx.id, entry->name, debug_list(args)));
  Result<Variant> result = [&] {
    PerfRegion region(20);
    return x.host.dispatch_syscall(x.ctx, index, entry->name, std::move(args));
  }();
  if (!result) {
    VELK_ERROR_REPEATED(kRunnerTarget, "syscall error: {:#}", result.error());
    result = Variant();
  }
  x.ctx.return_value = std::move(*result);
  if (trace)
    trace_line(TraceKind::Syscall,
               fmt::format("syscall_ret: {} -> {}", entry->name, x.ctx.return_value.debug()));
  return true;
}

#undef OPERAND

// [SECTION] Opcode table

using K = OperandKind;

// The instruction set: code, mnemonic, operand count, operand kinds (the
// second is ignored below two operands), handler, whether it queues thread
// events. The table below and the run loop's dispatch are both made from it.
#define VELK_OPCODES(X)                                                 \
  X(0x00, "nop", 0, U8, U8, op_nop, false)                              \
  X(0x01, "init_stack", 2, I8, I8, op_init_stack, false)                \
  X(0x02, "call", 1, U32, U8, op_call, false)                           \
  X(0x03, "syscall", 1, U16, U8, op_syscall, true)                      \
  X(0x04, "ret", 0, U8, U8, op_ret, false)                              \
  X(0x05, "retv", 0, U8, U8, op_retv, false)                            \
  X(0x06, "jmp", 1, U32, U8, op_jmp, false)                             \
  X(0x07, "jz", 1, U32, U8, op_jz, false)                               \
  X(0x08, "push_nil", 0, U8, U8, op_push_nil, false)                    \
  X(0x09, "push_true", 0, U8, U8, op_push_true, false)                  \
  X(0x0A, "push_i32", 1, I32, U8, op_push_i32, false)                   \
  X(0x0B, "push_i16", 1, I16, U8, op_push_i16, false)                   \
  X(0x0C, "push_i8", 1, I8, U8, op_push_i8, false)                      \
  X(0x0D, "push_f32", 1, F32, U8, op_push_f32, false)                   \
  X(0x0E, "push_string", 1, Text, U8, op_push_string, false)            \
  X(0x0F, "push_global", 1, U16, U8, op_push_global, false)             \
  X(0x10, "push_stack", 1, I8, U8, op_push_stack, false)                \
  X(0x11, "push_global_table", 1, U16, U8, op_push_global_table, false) \
  X(0x12, "push_local_table", 1, I8, U8, op_push_local_table, false)    \
  X(0x13, "push_top", 0, U8, U8, op_push_top, false)                    \
  X(0x14, "push_return", 0, U8, U8, op_push_return, false)              \
  X(0x15, "pop_global", 1, U16, U8, op_pop_global, false)               \
  X(0x16, "pop_stack", 1, I8, U8, op_pop_stack, false)                  \
  X(0x17, "pop_global_table", 1, U16, U8, op_pop_global_table, false)   \
  X(0x18, "pop_local_table", 1, I8, U8, op_pop_local_table, false)      \
  X(0x19, "neg", 0, U8, U8, op_neg, false)                              \
  X(0x1A, "add", 0, U8, U8, op_add, false)                              \
  X(0x1B, "sub", 0, U8, U8, binary<Variant::sub>, false)                \
  X(0x1C, "mul", 0, U8, U8, binary<Variant::mul>, false)                \
  X(0x1D, "div", 0, U8, U8, binary<Variant::div>, false)                \
  X(0x1E, "mod", 0, U8, U8, binary<Variant::rem>, false)                \
  X(0x1F, "bit_test", 0, U8, U8, binary<Variant::bit_test>, false)      \
  X(0x20, "and", 0, U8, U8, binary<Variant::logical_and>, false)        \
  X(0x21, "or", 0, U8, U8, binary<Variant::logical_or>, false)          \
  X(0x22, "eq", 0, U8, U8, binary<Variant::equals>, false)              \
  X(0x23, "ne", 0, U8, U8, binary<Variant::not_equals>, false)          \
  X(0x24, "gt", 0, U8, U8, binary<Variant::greater>, false)             \
  X(0x25, "ge", 0, U8, U8, binary<Variant::greater_equal>, false)       \
  X(0x26, "lt", 0, U8, U8, binary<Variant::less>, false)                \
  X(0x27, "le", 0, U8, U8, binary<Variant::less_equal>, false)

#define VELK_OPCODE_INFO(code, mnemonic, count, k0, k1, handler, events) \
  {code, mnemonic, count, {K::k0, K::k1}, handler, events},
constexpr OpcodeInfo kTable[kOpcodeCount] = {VELK_OPCODES(VELK_OPCODE_INFO)};
#undef VELK_OPCODE_INFO

}  // namespace

}  // namespace velk::vm_runner

namespace velk {

std::span<const OpcodeInfo, kOpcodeCount> opcode_table() {
  return std::span<const OpcodeInfo, kOpcodeCount>(vm_runner::kTable);
}

}  // namespace velk

namespace velk::vm_runner {

// [SECTION] Run loop

namespace {

// The end of an instruction that did not complete normally, shared by both loops.
Result<void> finish_failed(Exec& x) {
  VELK_ERROR(kRunnerTarget, "Error while executing the script: {}", debug_quote(x.error->message()));
  return std::unexpected(std::move(*x.error));
}

constexpr std::string_view kUnknownOpcode = "unknown opcode";

Result<void> unknown_opcode(Exec& x, uint8_t opcode) {
  std::string what =
      fmt::format("{}: {:#02x} @ {:#08x}, thread: {}", kUnknownOpcode, opcode, x.op_offset, x.ctx.id);
  VELK_ERROR(kRunnerTarget, "{}", what);
  x.ctx.print_backtrace();
  return fail(ErrorKind::Unsupported, "{}", what);
}

// The general loop: instruction budget, observer and opcode accounting, with
// handlers called through the table.
Result<void> run_instrumented(Exec& x, const RunOptions& options) {
  Context& ctx = x.ctx;
  PerfCounters& perf = perf_counters();
  for (;;) {
    if (ctx.should_break) return {};
    if (options.instruction_budget != nullptr) {
      if (*options.instruction_budget == 0) return {};
      --*options.instruction_budget;
    }
    x.op_offset = ctx.cursor;
    bool ok;
    uint8_t opcode = 0;
    if (ctx.cursor >= x.code_size) {
      ok = failed(x, "{}", Parser::kOutOfBounds);
    } else {
      opcode = x.code[ctx.cursor];
      if (options.on_instruction) options.on_instruction(ctx, x.op_offset);
      ++ctx.cursor;
      if (opcode >= kOpcodeCount) return unknown_opcode(x, opcode);
      PerfOpClock op_clock = perf_op_clock();
      uint32_t start = op_clock ? op_clock() : 0;
      if (perf_clock() != nullptr) perf.opcode_total.fetch_add(1, std::memory_order_relaxed);
      ok = kTable[opcode].handler(x);
      if (ok && op_clock != nullptr) {
        size_t slot = perf_opcode_slot(opcode);
        perf.opcode_time[slot].fetch_add(op_clock() - start, std::memory_order_relaxed);
        perf.opcode_count[slot].fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (ctx.should_exit) {
      x.host.end_thread(ctx);
      return {};
    }
    if (!ok) return finish_failed(x);
    if (kTable[opcode].queues_events && x.host.drain_thread_events(ctx)) {
      ctx.should_break = true;
      return {};
    }
  }
}

// The result of a fused group's binary operator on two Ints: a scalar kind and
// its payload (the same values as the Variant operators give).
struct IntResult {
  VariantKind kind;
  uint32_t bits;
};
template <uint8_t kOp>
VELK_HOT IntResult int_op(int32_t a, int32_t b) {
  auto integer = [](int32_t v) { return IntResult{VariantKind::Int, static_cast<uint32_t>(v)}; };
  auto truth = [](bool t) { return IntResult{t ? VariantKind::True : VariantKind::Nil, 0}; };
  auto maybe = [&](std::optional<int32_t> v) { return v ? integer(*v) : IntResult{VariantKind::Nil, 0}; };
  if constexpr (kOp == 0x1A) return integer(wrapping_add(a, b));
  if constexpr (kOp == 0x1B) return integer(wrapping_sub(a, b));
  if constexpr (kOp == 0x1C) return integer(wrapping_mul(a, b));
  if constexpr (kOp == 0x1D) return maybe(checked_div(a, b));
  if constexpr (kOp == 0x1E) return maybe(checked_rem(a, b));
  if constexpr (kOp == 0x22) return truth(a == b);
  if constexpr (kOp == 0x23) return truth(a != b);
  if constexpr (kOp == 0x24) return truth(a > b);
  if constexpr (kOp == 0x25) return truth(a >= b);
  if constexpr (kOp == 0x26) return truth(a < b);
  if constexpr (kOp == 0x27) return truth(a <= b);
}

// [SECTION] Register loop
//
// The player's loop. The code position and the stack pointers live in locals
// for as long as the hot instructions run; the Context sees them again only
// around the generic path. Each hot opcode has its own handler here with its
// own dispatch jump (threaded code). Operands are read unchecked: the
// dispatch table (Parser::dispatch_codes) sends every instruction whose
// operands would run off the file to the generic path instead. Any case a hot
// handler does not cover (a full or empty frame, a local offset off the stack,
// an operand kind without a fast path that needs the generic code) also goes
// to the generic path before anything changed, which runs the one instruction
// through the opcode table exactly as the instrumented loop does.
//
// A handler's Variant locals live in an inner block that closes before its
// dispatch jump: a computed goto leaves a scope without running destructors.
//
// With kBudget the loop counts instructions against options.instruction_budget
// (tests, fuzzers); the player runs without.
// Global common subexpression elimination hoists loads out of the handlers and
// costs registers across the computed gotos (GCC's manual advises against it
// for such code).
#if defined(__GNUC__) && !defined(__clang__)
#define VELK_NO_GCSE [[gnu::optimize("no-gcse")]]
#else
#define VELK_NO_GCSE
#endif
template <bool kBudget>
VELK_NO_GCSE Result<void> run_registers(Exec& x, const RunOptions& options) {
  Context& ctx = x.ctx;
  Globals& globals = x.globals;
  const uint8_t* const code = x.code;
  const uint8_t* const dispatch = x.parser.dispatch_codes();
  const uint64_t size = x.code_size;
  Variant* const stack = ctx.stack.data();
  Variant* const stack_end = stack + Context::kStackSize;  // folds into the compares
  // The globals' lock, taken by the first global access of a run of hot
  // instructions and let go before the generic path and on every way out.
  struct HeldGlobals {
    Globals& globals;
    bool held = false;
    ~HeldGlobals() {
      if (held) globals.release();
    }
  } globals_lock{globals};
  uint64_t pc = 0;
  Variant* base = nullptr;  // stack + stack_base
  Variant* top = nullptr;   // first free slot: base + stack_pos

  // Labels by dispatch code: the 40 opcodes in order, kDispatchChecked, then
  // the fused groups.
  static constexpr void* kLabels[] = {
      &&op_nop,
      &&generic,
      &&generic,
      &&generic,  // 00 nop init_stack call syscall
      &&generic,
      &&generic,
      &&op_jmp,
      &&op_jz,  // 04 ret retv jmp jz
      &&op_push_nil,
      &&op_push_true,
      &&op_push_i32,
      &&op_push_i16,  // 08
      &&op_push_i8,
      &&op_push_f32,
      &&generic,
      &&op_push_global,  // 0C push_i8 push_f32 push_string push_global
      &&op_push_stack,
      &&generic,
      &&op_push_local_table,
      &&op_push_top,  // 10
      &&generic,
      &&op_pop_global,
      &&op_pop_stack,
      &&generic,  // 14 push_return pop_global pop_stack pop_global_table
      &&op_pop_local_table,
      &&op_neg,
      &&op_add,
      &&op_sub,  // 18
      &&op_mul,
      &&op_div,
      &&op_mod,
      &&op_bit_test,  // 1C
      &&op_and,
      &&op_or,
      &&op_eq,
      &&op_ne,  // 20
      &&op_gt,
      &&op_ge,
      &&op_lt,
      &&op_le,    // 24
      &&generic,  // kDispatchChecked
  // Fused groups (dispatch_codes.hpp), binary operator by binary operator;
  // the constant pushes in the order of VELK_FUSED_CONSTS.
#define VELK_GROUP_LABELS(prefix, name, code) \
  &&prefix##_##name##_i8, &&prefix##_##name##_i16, &&prefix##_##name##_i32,
#define VELK_LOC_LABELS(name, code) VELK_GROUP_LABELS(loc, name, code)
#define VELK_LCJ_LABELS(name, code) VELK_GROUP_LABELS(lcj, name, code)
#define VELK_LCP_LABELS(name, code) VELK_GROUP_LABELS(lcp, name, code)
#define VELK_OPP_LABEL(name, code) &&opp_##name,
      VELK_FUSED_BINOPS(VELK_LOC_LABELS)      // kLocalOpConst
          VELK_FUSED_BINOPS(VELK_LCJ_LABELS)  // kLocalCmpConstJz
          VELK_FUSED_BINOPS(VELK_LCP_LABELS)  // kLocalOpConstPop
          VELK_FUSED_BINOPS(VELK_OPP_LABEL)   // kOpPop
          && local_to_global,
      &&local_to_table,
#undef VELK_OPP_LABEL
#undef VELK_LCP_LABELS
#undef VELK_LCJ_LABELS
#undef VELK_LOC_LABELS
#undef VELK_GROUP_LABELS
  };
  static_assert(kDispatchChecked == kOpcodeCount);
  static_assert(sizeof(kLabels) / sizeof(kLabels[0]) == kDispatchCodeCount);

  // Macros rather than lambdas below: the compiler keeps the registers in
  // registers only while nothing takes their address.
  // Operands of the instruction at pc (in bounds: see the dispatch table).
#define VELK_I8(k) static_cast<int8_t>(code[pc + (k)])
#define VELK_READ(k, out) std::memcpy(&(out), code + pc + (k), sizeof(out))
  // The slot base + offset, or null when it lies off the stack.
#define VELK_LOCAL(offset)                                                            \
  ({                                                                                  \
    uint64_t q_ = static_cast<uint64_t>(base - stack) + static_cast<int64_t>(offset); \
    q_ < Context::kStackSize ? stack + q_ : nullptr;                                  \
  })
  // Writes the registers back to the Context.
#define VELK_SYNC()                                    \
  do {                                                 \
    ctx.cursor = pc;                                   \
    ctx.stack_pos = static_cast<uint64_t>(top - base); \
  } while (0)
  // Reads them from the Context. Stack registers off the stack (only a damaged
  // save can make them) cannot be held in this form: the instrumented loop
  // takes over.
#define VELK_LOAD()                                                                                        \
  do {                                                                                                     \
    uint64_t sb_ = ctx.stack_base, sp_ = ctx.stack_pos;                                                    \
    if (sb_ > Context::kStackSize || sp_ > Context::kStackSize - sb_) return run_instrumented(x, options); \
    pc = ctx.cursor;                                                                                       \
    base = stack + sb_;                                                                                    \
    top = base + sp_;                                                                                      \
  } while (0)

#define VELK_HOLD_GLOBALS()     \
  do {                          \
    if (!globals_lock.held) {   \
      globals.hold();           \
      globals_lock.held = true; \
    }                           \
  } while (0)
#define VELK_RELEASE_GLOBALS()   \
  do {                           \
    if (globals_lock.held) {     \
      globals.release();         \
      globals_lock.held = false; \
    }                            \
  } while (0)
#define VELK_BUDGET()                                          \
  do {                                                         \
    if constexpr (kBudget) {                                   \
      if (*options.instruction_budget == 0) goto budget_spent; \
      --*options.instruction_budget;                           \
    }                                                          \
  } while (0)
  // Next instruction after a straight-line one (pc <= size by the table).
#define VELK_NEXT()              \
  do {                           \
    VELK_BUDGET();               \
    goto* kLabels[dispatch[pc]]; \
  } while (0)
  // Next instruction after pc was set from an operand or the Context.
#define VELK_NEXT_CHECKED()      \
  do {                           \
    VELK_BUDGET();               \
    if (pc > size) [[unlikely]]  \
      goto generic;              \
    goto* kLabels[dispatch[pc]]; \
  } while (0)
  // Two operands: b on top, a below it; the result replaces a and b's slot is
  // left Nil. INT_CASE handles two Ints in place; CHECK runs before the other
  // kinds' operator and may send the instruction to the generic path.
#define VELK_BINARY_CHECKED(label, Fn, INT_CASE, CHECK)          \
  label : {                                                      \
    if (top - base < 2) [[unlikely]]                             \
      goto generic;                                              \
    Variant& a = top[-2];                                        \
    Variant& b = top[-1];                                        \
    if (a.is_int() && b.is_int()) [[likely]] {                   \
      [[maybe_unused]] int32_t ia = a.as_int(), ib = b.as_int(); \
      INT_CASE;                                                  \
      b.clear_scalar();                                          \
    } else {                                                     \
      CHECK;                                                     \
      a = Fn(std::move(a), b);                                   \
      b = Variant();                                             \
    }                                                            \
    --top;                                                       \
    pc += 1;                                                     \
    VELK_NEXT();                                                 \
  }
#define VELK_BINARY(label, Fn, INT_CASE) VELK_BINARY_CHECKED(label, Fn, INT_CASE, (void)0)

  if (ctx.should_break) return {};
  VELK_LOAD();
  VELK_NEXT_CHECKED();

op_nop:
  pc += 1;
  VELK_NEXT();

op_jmp : {
  uint32_t target;
  VELK_READ(1, target);
  pc = target;
  VELK_NEXT_CHECKED();
}

op_jz : {
  if (top == base) [[unlikely]]
    goto generic;
  uint32_t target;
  VELK_READ(1, target);
  --top;
  pc = top->is_nil() ? target : pc + 5;
  top->set_nil();
  VELK_NEXT_CHECKED();
}

op_push_nil:
  if (top == stack_end) [[unlikely]]
    goto generic;
  top->set_nil();
  ++top;
  pc += 1;
  VELK_NEXT();

op_push_true:
  if (top == stack_end) [[unlikely]]
    goto generic;
  top->set_bool(true);
  ++top;
  pc += 1;
  VELK_NEXT();

op_push_i32 : {
  if (top == stack_end) [[unlikely]]
    goto generic;
  int32_t v;
  VELK_READ(1, v);
  top->set_int(v);
  ++top;
  pc += 5;
  VELK_NEXT();
}

op_push_i16 : {
  if (top == stack_end) [[unlikely]]
    goto generic;
  int16_t v;
  VELK_READ(1, v);
  top->set_int(v);
  ++top;
  pc += 3;
  VELK_NEXT();
}

op_push_i8:
  if (top == stack_end) [[unlikely]]
    goto generic;
  top->set_int(VELK_I8(1));
  ++top;
  pc += 2;
  VELK_NEXT();

op_push_f32 : {
  if (top == stack_end) [[unlikely]]
    goto generic;
  uint32_t bits;
  VELK_READ(1, bits);
  top->set_float_bits(bits);
  ++top;
  pc += 5;
  VELK_NEXT();
}

op_push_global : {
  if (top == stack_end) [[unlikely]]
    goto generic;
  uint16_t index;
  VELK_READ(1, index);
  VELK_HOLD_GLOBALS();
  if (!globals.load_held(index, *top)) [[unlikely]]
    goto generic;  // past the table budget
  ++top;
  pc += 3;
  VELK_NEXT();
}

op_pop_global : {
  if (top == base) [[unlikely]]
    goto generic;
  uint16_t index;
  VELK_READ(1, index);
  --top;
  VELK_HOLD_GLOBALS();
  globals.store_moved_held(index, *top);
  pc += 3;
  VELK_NEXT();
}

op_push_stack : {
  Variant* slot = VELK_LOCAL(VELK_I8(1));
  if (top == stack_end || slot == nullptr) [[unlikely]]
    goto generic;
  // A table copy past the budget fails on the generic path.
  if (!top->assign_copy_within_budget(*slot)) [[unlikely]]
    goto generic;
  ++top;
  pc += 2;
  VELK_NEXT();
}

op_pop_stack : {
  Variant* slot = VELK_LOCAL(VELK_I8(1));
  if (top == base || slot == nullptr) [[unlikely]]
    goto generic;
  --top;
  {
    Variant v = std::move(*top);
    *slot = std::move(v);
  }
  pc += 2;
  VELK_NEXT();
}

op_push_top:
  if (top == base || top == stack_end) [[unlikely]]
    goto generic;
  if (!top->assign_copy_within_budget(top[-1])) [[unlikely]]
    goto generic;
  ++top;
  pc += 1;
  VELK_NEXT();

op_push_local_table : {
  // Pop the key, then look it up in the slot (which may be the key's own).
  Variant* slot = VELK_LOCAL(VELK_I8(1));
  if (top == base || slot == nullptr) [[unlikely]]
    goto generic;
  const Variant* entry =
      top[-1].is_int() && slot->is_table() ? slot->as_table().find(top[-1].as_int()) : nullptr;
  if (entry != nullptr && !entry->is_scalar() && copy_refusal(*entry) != nullptr) [[unlikely]]
    goto generic;
  --top;
  {
    Variant key = std::move(*top);
    if (entry != nullptr) top->assign_copy(*entry);
  }
  ++top;
  pc += 2;
  VELK_NEXT();
}

op_pop_local_table : {
  // Pop the value, then the key; then store into the slot (which may be one of theirs).
  Variant* slot = VELK_LOCAL(VELK_I8(1));
  if (top - base < 2 || slot == nullptr) [[unlikely]]
    goto generic;
  pc += 2;
  // The common case in place, as in local_to_table below.
  if (Variant* key = top - 2;
      key->is_int() && top[-1].is_scalar() && slot->is_table() && slot != key && slot != top - 1) {
    if (Variant* entry = slot->as_table().find(key->as_int()); entry != nullptr && entry->is_scalar()) {
      entry->assign_copy(top[-1]);
      top[-1].clear_scalar();
      key->clear_scalar();
      top -= 2;
      VELK_NEXT();
    }
  }
  {
    Variant value = std::move(top[-1]);
    Variant key = std::move(top[-2]);
    top -= 2;
    if (!key.is_int()) [[unlikely]] {
      slot->set_nil();
    } else {
      if (!slot->is_table()) [[unlikely]]
        slot->new_table();
      if (!slot->as_table().try_insert(key.as_int(), value)) [[unlikely]] {
        VELK_SYNC();
        VELK_RELEASE_GLOBALS();
        failed(x, "pop_local_table: table too large");
        return finish_failed(x);
      }
    }
  }
  VELK_NEXT();
}

op_neg : {
  if (top == base) [[unlikely]]
    goto generic;
  Variant& a = top[-1];
  if (a.is_int()) {
    a.set_int(wrapping_neg(a.as_int()));
  } else {
    a = Variant::negate(std::move(a));
  }
  pc += 1;
  VELK_NEXT();
}

  // A join past the text budget fails on the generic path.
  VELK_BINARY_CHECKED(op_add, Variant::add, a.set_int(wrapping_add(ia, ib)), {
    if (join_refusal(a, b) != nullptr) [[unlikely]]
      goto generic;
  })
  VELK_BINARY(op_sub, Variant::sub, a.set_int(wrapping_sub(ia, ib)))
  VELK_BINARY(op_mul, Variant::mul, a.set_int(wrapping_mul(ia, ib)))
  VELK_BINARY(op_div, Variant::div, {
    auto q = checked_div(ia, ib);
    if (q)
      a.set_int(*q);
    else
      a.set_nil();
  })
  VELK_BINARY(op_mod, Variant::rem, {
    auto r = checked_rem(ia, ib);
    if (r)
      a.set_int(*r);
    else
      a.set_nil();
  })
  VELK_BINARY(op_bit_test, Variant::bit_test, a.set_bool(checked_bit(ia, ib).value_or(false)))
  VELK_BINARY(op_and, Variant::logical_and, a.set_bool(true))
  VELK_BINARY(op_or, Variant::logical_or, a.set_bool(true))
  VELK_BINARY(op_eq, Variant::equals, a.set_bool(ia == ib))
  VELK_BINARY(op_ne, Variant::not_equals, a.set_bool(ia != ib))
  VELK_BINARY(op_gt, Variant::greater, a.set_bool(ia > ib))
  VELK_BINARY(op_ge, Variant::greater_equal, a.set_bool(ia >= ib))
  VELK_BINARY(op_lt, Variant::less, a.set_bool(ia < ib))
  VELK_BINARY(op_le, Variant::less_equal, a.set_bool(ia <= ib))

  // Fused groups. Each first checks what its instructions need to run without
  // failing and with Int operands; otherwise it runs only its first
  // instruction (whose handler does the rest). n: instructions in the group.
#define VELK_FUSED_BUDGET(n, fallback)                        \
  do {                                                        \
    if constexpr (kBudget) {                                  \
      if (*options.instruction_budget < (n)-1) goto fallback; \
      *options.instruction_budget -= (n)-1;                   \
    }                                                         \
  } while (0)
  // push_stack a; k; OP (k = push_<c>, W operand bytes): the result pushed and
  // k's slot left Nil.
#define VELK_LOCAL_OP_CONST(name, code, c, type, W)                       \
  loc_##name##_##c : {                                                    \
    Variant* s = VELK_LOCAL(VELK_I8(1));                                  \
    if (s == nullptr || stack_end - top < 2 || !s->is_int()) [[unlikely]] \
      goto op_push_stack;                                                 \
    VELK_FUSED_BUDGET(3, op_push_stack);                                  \
    type k;                                                               \
    VELK_READ(3, k);                                                      \
    IntResult r = int_op<code>(s->as_int(), k);                           \
    top[0].set_scalar_value(r.kind, r.bits);                              \
    top[1].set_nil();                                                     \
    ++top;                                                                \
    pc += 4 + (W);                                                        \
    VELK_NEXT();                                                          \
  }
  // ... ; jz target: both slots left Nil, the jump taken on a Nil result.
#define VELK_LOCAL_CMP_CONST_JZ(name, code, c, type, W)                   \
  lcj_##name##_##c : {                                                    \
    Variant* s = VELK_LOCAL(VELK_I8(1));                                  \
    if (s == nullptr || stack_end - top < 2 || !s->is_int()) [[unlikely]] \
      goto op_push_stack;                                                 \
    VELK_FUSED_BUDGET(4, op_push_stack);                                  \
    type k;                                                               \
    VELK_READ(3, k);                                                      \
    uint32_t target;                                                      \
    VELK_READ(5 + (W), target);                                           \
    IntResult r = int_op<code>(s->as_int(), k);                           \
    top[0].set_nil();                                                     \
    top[1].set_nil();                                                     \
    pc = r.kind == VariantKind::Nil ? target : pc + 9 + (W);              \
    VELK_NEXT_CHECKED();                                                  \
  }
  // ... ; pop_stack b: both slots left Nil, the result stored in b (last, as
  // b may be one of them).
#define VELK_LOCAL_OP_CONST_POP(name, code, c, type, W)                                   \
  lcp_##name##_##c : {                                                                    \
    Variant* s = VELK_LOCAL(VELK_I8(1));                                                  \
    Variant* d = VELK_LOCAL(VELK_I8(5 + (W)));                                            \
    if (s == nullptr || d == nullptr || stack_end - top < 2 || !s->is_int()) [[unlikely]] \
      goto op_push_stack;                                                                 \
    VELK_FUSED_BUDGET(4, op_push_stack);                                                  \
    type k;                                                                               \
    VELK_READ(3, k);                                                                      \
    IntResult r = int_op<code>(s->as_int(), k);                                           \
    top[0].set_nil();                                                                     \
    top[1].set_nil();                                                                     \
    d->set_scalar_value(r.kind, r.bits);                                                  \
    pc += 6 + (W);                                                                        \
    VELK_NEXT();                                                                          \
  }
#define VELK_CONST_GROUPS(name, code)                  \
  VELK_LOCAL_OP_CONST(name, code, i8, int8_t, 1)       \
  VELK_LOCAL_OP_CONST(name, code, i16, int16_t, 2)     \
  VELK_LOCAL_OP_CONST(name, code, i32, int32_t, 4)     \
  VELK_LOCAL_CMP_CONST_JZ(name, code, i8, int8_t, 1)   \
  VELK_LOCAL_CMP_CONST_JZ(name, code, i16, int16_t, 2) \
  VELK_LOCAL_CMP_CONST_JZ(name, code, i32, int32_t, 4) \
  VELK_LOCAL_OP_CONST_POP(name, code, i8, int8_t, 1)   \
  VELK_LOCAL_OP_CONST_POP(name, code, i16, int16_t, 2) \
  VELK_LOCAL_OP_CONST_POP(name, code, i32, int32_t, 4)
  // OP; pop_stack b: both operand slots left Nil, the result stored in b.
#define VELK_OP_POP(name, code)                                                                \
  opp_##name : {                                                                               \
    Variant* d = VELK_LOCAL(VELK_I8(2));                                                       \
    if (top - base < 2 || d == nullptr || !top[-2].is_int() || !top[-1].is_int()) [[unlikely]] \
      goto op_##name;                                                                          \
    VELK_FUSED_BUDGET(2, op_##name);                                                           \
    IntResult r = int_op<code>(top[-2].as_int(), top[-1].as_int());                            \
    top[-2].clear_scalar();                                                                    \
    top[-1].clear_scalar();                                                                    \
    d->set_scalar_value(r.kind, r.bits);                                                       \
    top -= 2;                                                                                  \
    pc += 3;                                                                                   \
    VELK_NEXT();                                                                               \
  }
  VELK_FUSED_BINOPS(VELK_CONST_GROUPS)
  VELK_FUSED_BINOPS(VELK_OP_POP)
#undef VELK_OP_POP
#undef VELK_CONST_GROUPS
#undef VELK_LOCAL_OP_CONST_POP
#undef VELK_LOCAL_CMP_CONST_JZ
#undef VELK_LOCAL_OP_CONST

local_to_global : {
  // push_stack a; pop_global g: the pushed slot left Nil.
  Variant* s = VELK_LOCAL(VELK_I8(1));
  // Boxed values (whose copies may pass the table budget) go unfused.
  if (s == nullptr || top == stack_end || !s->is_scalar()) [[unlikely]]
    goto op_push_stack;
  VELK_FUSED_BUDGET(2, op_push_stack);
  uint16_t index;
  VELK_READ(3, index);
  // The copy goes first: a may be the pushed slot itself.
  VELK_HOLD_GLOBALS();
  globals.store_copy_held(index, *s);
  top->set_nil();
  pc += 5;
  VELK_NEXT();
}

local_to_table : {
  // push_stack a; pop_local_table t: the value pushed and popped again, then
  // the key popped, as pop_local_table does.
  Variant* s = VELK_LOCAL(VELK_I8(1));
  Variant* slot = VELK_LOCAL(VELK_I8(3));
  // Boxed values (whose copies may pass the table budget) go unfused.
  if (s == nullptr || slot == nullptr || top == stack_end || top == base || !s->is_scalar()) [[unlikely]]
    goto op_push_stack;
  VELK_FUSED_BUDGET(2, op_push_stack);
  pc += 4;
  // The common case in place: a scalar stored over a scalar entry of an Int
  // key in a table that is neither the pushed slot nor the key's.
  if (Variant* key = top - 1;
      key->is_int() && s->is_scalar() && slot->is_table() && slot != top && slot != key) {
    if (Variant* entry = slot->as_table().find(key->as_int()); entry != nullptr && entry->is_scalar()) {
      entry->assign_copy(*s);
      top->set_nil();
      key->clear_scalar();
      --top;
      VELK_NEXT();
    }
  }
  {
    Variant value = *s;
    top->set_nil();
    --top;
    Variant key = std::move(*top);
    if (!key.is_int()) [[unlikely]] {
      slot->set_nil();
    } else {
      if (!slot->is_table()) [[unlikely]]
        slot->new_table();
      if (!slot->as_table().try_insert(key.as_int(), value)) [[unlikely]] {
        VELK_SYNC();
        VELK_RELEASE_GLOBALS();
        failed(x, "pop_local_table: table too large");
        return finish_failed(x);
      }
    }
  }
  VELK_NEXT();
}
#undef VELK_FUSED_BUDGET

generic : {
  // One instruction through the opcode table, with the instrumented loop's
  // steps after it.
  VELK_SYNC();
  VELK_RELEASE_GLOBALS();
  x.op_offset = pc;
  if (pc >= size) {
    failed(x, "{}", Parser::kOutOfBounds);
    return finish_failed(x);
  }
  uint8_t opcode = code[pc];
  ctx.cursor = pc + 1;
  if (opcode >= kOpcodeCount) return unknown_opcode(x, opcode);
  bool ok = kTable[opcode].handler(x);
  if (ctx.should_exit) {
    x.host.end_thread(ctx);
    return {};
  }
  if (!ok) return finish_failed(x);
  if (kTable[opcode].queues_events) {
    if (x.host.drain_thread_events(ctx)) {
      ctx.should_break = true;
      return {};
    }
    if (ctx.should_break) return {};
  }
  VELK_LOAD();
  VELK_NEXT_CHECKED();
}

budget_spent:
  __attribute__((unused));
  VELK_SYNC();
  return {};

#undef VELK_BINARY
#undef VELK_BINARY_CHECKED
#undef VELK_LOAD
#undef VELK_SYNC
#undef VELK_LOCAL
#undef VELK_READ
#undef VELK_I8
#undef VELK_NEXT_CHECKED
#undef VELK_NEXT
#undef VELK_BUDGET
#undef VELK_HOLD_GLOBALS
#undef VELK_RELEASE_GLOBALS
}

}  // namespace

bool is_fatal_fault(const Error& error) {
  return error.kind() == ErrorKind::Unsupported && error.message().starts_with(kUnknownOpcode);
}

Result<void> run_context(Context& ctx, const Parser& parser, SyscallHost& host, Globals& globals,
                         const RunOptions& options) {
  Exec x{ctx, parser, host, globals, 0, std::nullopt, parser.bytes().data(), parser.size()};
  ctx.should_break = false;
  // The instrumented loop serves the observer and the profiler hooks.
  bool instrumented = options.on_instruction || perf_clock() != nullptr || perf_op_clock() != nullptr;
  if (instrumented) return run_instrumented(x, options);
  if (options.instruction_budget != nullptr) return run_registers<true>(x, options);
  return run_registers<false>(x, options);
}

}  // namespace velk::vm_runner
