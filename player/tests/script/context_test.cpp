/*
 * Checks one script thread's state: its fixed stack of 256 slots, the frame record at the bottom,
 * restoring from a snapshot, and the log output used for diagnosis. Stack positions are relative
 * to stack_base, and stack_pos counts the values in the current frame, so the next push goes to
 * stack_base + stack_pos. Many tests set these two fields directly to reach a limit without
 * running a script.
 */
#include "script/context.hpp"

#include <gtest/gtest.h>

#include "utils/logger.hpp"

namespace velk {
namespace {

TEST(Context, NewContextHoldsOutermostFrame) {
  Context c = Context::create(0x40, 3);
  EXPECT_EQ(c.cursor, 0x40u);
  EXPECT_EQ(c.start_addr, 0x40u);
  EXPECT_EQ(c.id, 3u);
  EXPECT_EQ(c.stack_base, 1u);
  EXPECT_EQ(c.stack_pos, 0u);
  EXPECT_EQ(c.status, 0u);
  ASSERT_TRUE(c.stack[0].is_frame());
  EXPECT_EQ(c.stack[0].as_frame().return_addr, SavedStackInfo::kOutermost);
  // Position -1 is the slot just below the base, here slot 0, where the frame record lies.
  auto frame = c.peek(-1);
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->is_frame());
}

// One failing stack operation: the base and position to start from, the call to make and the exact
// error text.
struct StackError {
  const char* name;
  uint64_t base;
  uint64_t pos;
  std::function<Result<void>(Context&)> op;
  std::string message;
};

// Drops the value so that pop and peek fit the same op signature as push and poke.
Result<void> as_void(Result<Variant> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

TEST(Context, StackMessages) {
  // Slot 255 is the last, so 1 + 255 and 200 + 56 are both one too far. The text 1a2b is the
  // address given to Context::create below, in hex. With a base of UINT64_MAX a push must not wrap
  // round to a low slot: the sum stays at the largest 64-bit value, as the message shows.
  const std::vector<StackError> cases = {
      {"push at 256", 1, 255, [](Context& c) { return c.push(Variant::from_int(1)); },
       "push: stack is unable to grow to the position: 256"},
      {"pop empty frame", 5, 0, [](Context& c) { return as_void(c.pop()); }, "no top of the stack"},
      {"pop past stack", 300, 2, [](Context& c) { return as_void(c.pop()); },
       "pop: stack pointer out of bounds: 1a2b"},
      {"peek negative", 1, 0, [](Context& c) { return as_void(c.peek(-2)); }, "stack pointer is negative"},
      {"peek at 256", 200, 0, [](Context& c) { return as_void(c.peek(56)); }, "stack pointer out of bounds"},
      {"poke negative", 1, 0, [](Context& c) { return c.poke(-2, Variant()); }, "stack pointer is negative"},
      {"poke past end", 255, 0, [](Context& c) { return c.poke(1, Variant()); },
       "stack pointer out of bounds"},
      {"peek with damaged base", UINT64_MAX, 0, [](Context& c) { return as_void(c.peek(0)); },
       "stack pointer out of bounds"},
      {"push with overflowing sum", UINT64_MAX, 2, [](Context& c) { return c.push(Variant()); },
       "push: stack is unable to grow to the position: 18446744073709551615"},
  };
  for (const auto& c : cases) {
    Context ctx = Context::create(0x1a2b, 0);
    ctx.stack_base = c.base;
    ctx.stack_pos = c.pos;
    auto r = c.op(ctx);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // A refused operation leaves the stack position as it was.
    EXPECT_EQ(ctx.stack_pos, c.pos) << c.name;
  }
}

TEST(Context, PushPopPeekPoke) {
  Context c = Context::create(0, 0);
  ASSERT_TRUE(c.push(Variant::from_int(7)).has_value());
  ASSERT_TRUE(c.push(Variant::string("x")).has_value());
  EXPECT_EQ(c.stack_pos, 2u);
  EXPECT_EQ(c.peek(0)->as_int(), 7);
  // A poke above the top stores but leaves stack_pos; a later push overwrites it.
  ASSERT_TRUE(c.poke(5, Variant::from_int(9)).has_value());
  EXPECT_EQ(c.stack_pos, 2u);
  EXPECT_EQ(c.peek(5)->as_int(), 9);
  auto top = c.pop();
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->text(), "x");
  // Pop also clears the slot it leaves: with base 1, the second value was in slot 2.
  EXPECT_TRUE(c.stack[2].is_nil());
  // Pop from an empty frame even though slots below the base hold values.
  c.stack_base = 2;
  // Slot 1 still holds the 7, but an empty frame is judged by stack_pos alone, so pop cannot reach
  // into the caller's values.
  c.stack_pos = 0;
  EXPECT_EQ(c.pop().error().message(), "no top of the stack");
}

TEST(Context, RestorePadsStackAndMasksStatus) {
  ContextSnapshotV1 saved;
  saved.id = 4;
  for (int i = 0; i < 10; ++i) saved.stack.push_back(Variant::from_int(i));
  // 33 is 32 + 1, and only the 1 survives the restore.
  saved.status = 33;
  saved.cursor = 99;
  saved.return_value = Variant::string("r");
  Context c = Context::create(0, 0);
  // A leftover above the ten saved values; the restore has to clear it.
  c.stack[20] = Variant::from_int(5);
  c.restore(saved);
  EXPECT_EQ(c.id, 4u);
  EXPECT_EQ(c.status, 1u);
  EXPECT_EQ(c.cursor, 99u);
  EXPECT_EQ(c.stack[9].as_int(), 9);
  EXPECT_TRUE(c.stack[10].is_nil());
  EXPECT_TRUE(c.stack[20].is_nil());
  EXPECT_EQ(c.return_value.text(), "r");
  ContextSnapshotV1 longer;
  // A snapshot longer than the stack is cut to fit: slot 255 is filled and the other 44 values are
  // dropped.
  longer.stack.resize(300, Variant::truth());
  c.restore(longer);
  EXPECT_EQ(c.stack[255].kind(), VariantKind::True);
}

TEST(Context, BacktraceAndDescribe) {
  std::vector<std::pair<LogLevel, std::string>> lines;
  ScopedLogCapture capture([&](LogLevel level, std::string_view, std::string_view message) {
    lines.emplace_back(level, std::string(message));
  });
  Context c = Context::create(0x2a, 7);
  ASSERT_TRUE(c.push(Variant::from_int(5)).has_value());
  c.print_backtrace();
  // The walk starts at base + position, one slot above the top value, and goes down: 1 + 1 = 2 is
  // still Nil, then slot 1 holds the 5.
  std::vector<std::pair<LogLevel, std::string>> expected = {
      {LogLevel::Error, "backtrace for context: 7"},
      {LogLevel::Info, "pos: 2, value: Some(Nil)"},
      {LogLevel::Info, "pos: 1, value: Some(Int(5))"},
  };
  EXPECT_EQ(lines, expected);
  lines.clear();
  c.describe();
  expected = {
      {LogLevel::Error, "thread id : 7"},
      {LogLevel::Error, "pc: 2a"},
      {LogLevel::Error,
       "stack: [SavedStackInfo(SavedStackInfo { stack_base: 0, stack_pos: 0, return_addr: "
       "18446744073709551615, "
       "args: 0 }), Int(5), Nil]"},
  };
  EXPECT_EQ(lines, expected);
  lines.clear();
  // 250 + 6 is 256, outside the stack. The backtrace prints None for it and goes on down, so it
  // can be used on a damaged context.
  c.stack_base = 250;
  c.stack_pos = 6;
  c.print_backtrace();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1].second, "pos: 256, value: None");
  EXPECT_EQ(lines[2].second, "pos: 255, value: Some(Nil)");
}

}  // namespace
}  // namespace velk
