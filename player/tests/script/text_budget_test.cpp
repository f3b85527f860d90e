// The process-wide budget of live text bytes: every way a script creates or
// copies a text fails with "text too large" once the budget is spent, in both
// interpreter loops alike, and leaves its values as they were.
#include "script/text_budget.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "vm_harness.hpp"

namespace velk {
namespace {

using testing::Loop;
using testing::loop_name;
using testing::RecordingHost;
using testing::visible;
using text_budget::ScopedLimitForTesting;

// Builds: slot 0 and slot 2 (the top) each the text "abcdefgh", slot 1 =
// {1: "abcdefgh"}, global 1 = "abcdefgh", global 2 = {1: "abcdefgh"}; then
// `syscall Lower` leaves room for two more bytes.
constexpr const char* kSetup =
    ".globals 4 0\n.syscall Lower 0\nmain:\ninit_stack 0 3\n"
    "push_string \"abcdefgh\"\npop_stack 0\n"
    "push_i8 1\npush_stack 0\npop_local_table 1\n"
    "push_stack 0\npop_stack 2\n"
    "push_stack 0\npop_global 1\n"
    "push_i8 1\npush_stack 0\npop_global_table 2\n"
    "syscall Lower\n";

struct Case {
  const char* name;
  const char* body;
  const char* error;
};

const Case kCases[] = {
    {"a text constant", "push_string \"xyz\"\n", "push_string: text too large"},
    {"copy into a stack slot", "push_stack 0\n", "push_stack: text too large"},
    {"copy of the top", "push_top\n", "push_top: text too large"},
    {"copy of a table holding a text", "push_stack 1\n", "push_stack: text too large"},
    {"copy into a global", "push_stack 0\npop_global 3\n", "push_stack: text too large"},
    {"copy out of a global", "push_global 1\n", "push_global: text too large"},
    {"copy out of a global table", "push_i8 1\npush_global_table 2\n", "push_global_table: text too large"},
    {"copy out of a local table", "push_i8 1\npush_local_table 1\n", "push_local_table: text too large"},
    {"a join", "push_string \"x\"\npush_string \"y\"\nadd\n", "add: text too large"},
};

testing::BudgetOutcome run_case(const Case& c, Loop loop, Globals& globals, Context& ctx) {
  return testing::run_past_budget(std::string(kSetup) + c.body + "ret\n", loop, globals, ctx,
                                  text_budget::budget, std::string(c.name) + ": bytes left behind");
}

TEST(TextBudget, ScriptOperationsPastTheBudgetFailAndChangeNothing) {
  for (const Case& c : kCases) {
    testing::BudgetOutcome both[2];
    for (Loop loop : {Loop::Player, Loop::Instrumented}) {
      Globals globals;
      Context ctx;
      testing::BudgetOutcome out = run_case(c, loop, globals, ctx);
      EXPECT_EQ(out.error, c.error) << c.name << ", " << loop_name(loop);
      if (loop == Loop::Instrumented) {
        // The failing instruction took nothing off the stack and changed no value.
        ASSERT_EQ(ctx.stack_pos, out.pos_before) << c.name;
        EXPECT_EQ(visible(ctx, globals, ctx.stack_pos), out.visible_before) << c.name;
      }
      both[loop == Loop::Player ? 0 : 1] = std::move(out);
    }
    EXPECT_EQ(both[0].state, both[1].state) << c.name << ": the loops differ";
  }
}

// A text joined to itself doubles each time: without a bound a few dozen
// instructions reach gigabytes; now the join stops at the budget, and every
// byte is given back afterwards.
TEST(TextBudget, DoublingATextStopsAtTheBudget) {
  uint64_t baseline = text_budget::live_bytes();
  {
    ScopedLimitForTesting limit(baseline + (uint64_t{1} << 16));
    Parser parser = testing::load(
        "main:\ninit_stack 0 1\npush_string \"ab\"\npop_stack 0\n"
        "grow:\npush_stack 0\npush_stack 0\nadd\npop_stack 0\njmp grow\n");
    for (Loop loop : {Loop::Player, Loop::Instrumented}) {
      RecordingHost host;
      Globals globals;
      auto r = testing::run(parser, host, globals, testing::kUnlimited, loop);
      ASSERT_FALSE(r.result.has_value()) << loop_name(loop);
      EXPECT_EQ(r.result.error().message(), "add: text too large") << loop_name(loop);
      EXPECT_EQ(r.ctx.stack[r.ctx.stack_base].text().size(), uint64_t{1} << 14) << loop_name(loop);
      EXPECT_LE(text_budget::live_bytes(), baseline + (uint64_t{1} << 16)) << loop_name(loop);
    }
  }
  EXPECT_EQ(text_budget::live_bytes(), baseline);
}

TEST(TextBudget, CopiesMovesAndDestructionGiveBytesBack) {
  uint64_t baseline = text_budget::live_bytes();
  {
    Variant text = Variant::string("abc");
    Variant constant = Variant::const_string("de", 7);
    EXPECT_EQ(text_budget::live_bytes(), baseline + 5);
    Table t;
    t.insert(1, text);
    t.insert(2, constant);
    EXPECT_EQ(t.text_bytes(), 5u);
    EXPECT_EQ(text_budget::live_bytes(), baseline + 10);
    Table nested;
    nested.insert(0, Variant::table(t));
    EXPECT_EQ(nested.text_bytes(), 5u);
    EXPECT_EQ(text_budget::live_bytes(), baseline + 15);
    t.insert(1, Variant::from_int(0));  // the replaced text goes
    EXPECT_EQ(t.text_bytes(), 2u);
    EXPECT_EQ(text_budget::live_bytes(), baseline + 12);
    Variant moved = std::move(text);
    EXPECT_EQ(text_budget::live_bytes(), baseline + 12);
    Variant joined = Variant::add(moved, constant);
    EXPECT_EQ(joined.text(), "abcde");
    EXPECT_EQ(text_budget::live_bytes(), baseline + 17);
  }
  EXPECT_EQ(text_budget::live_bytes(), baseline);
}

// Saved texts and global snapshots: a restore that would pass the budget fails
// and changes nothing.
TEST(TextBudget, RestoresPastTheBudgetFail) {
  std::vector<uint8_t> saved_string, saved_constant;
  Variant::string("abcdef").serialize(saved_string);
  Variant::const_string("abcdef", 3).serialize(saved_constant);
  Table holder;
  holder.insert(0, Variant::string("abcdef"));
  std::vector<Variant> snapshot = {Variant::table(holder), Variant::string("xy")};
  Globals globals;
  globals.init(2, 2);
  globals.set(0, Variant::string("a"));
  uint64_t before = text_budget::live_bytes();
  ScopedLimitForTesting limit(before + 5);

  for (const auto* saved : {&saved_string, &saved_constant}) {
    ByteReader in(*saved);
    auto read = Variant::deserialize(in);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "saved text: text too large");
  }
  auto restored = globals.restore_non_volatile(snapshot);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().message(), "restore globals: text too large");
  EXPECT_EQ(globals.get(0).text(), "a");
  auto restored_volatile = globals.restore_volatile(2, 2, snapshot);
  ASSERT_FALSE(restored_volatile.has_value());
  EXPECT_EQ(restored_volatile.error().message(), "restore globals: text too large");
  EXPECT_EQ(text_budget::live_bytes(), before);

  // Within the budget (the replaced text gives its byte back) it succeeds.
  ScopedLimitForTesting roomier(before + 7);
  EXPECT_TRUE(globals.restore_non_volatile(snapshot).has_value());
  EXPECT_EQ(globals.get(1).text(), "xy");
}

}  // namespace
}  // namespace velk
