// The process-wide budget of live table entries: every way a script copies or
// grows a table fails with "table too large" once the budget is spent, in both
// interpreter loops alike, and leaves the tables as they were.
#include "script/table_budget.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "vm_harness.hpp"

namespace velk {
namespace {

using table_budget::ScopedLimitForTesting;
using testing::Loop;
using testing::loop_name;
using testing::RecordingHost;
using testing::visible;

// Builds: slot 0 and slot 2 (the top) each a table {1..6}, slot 1 = {1: {1..6}},
// global 1 = {1..6}, global 2 = {1: {1..6}}; then `syscall Lower` leaves room
// for two more entries.
constexpr const char* kSetup =
    ".globals 4 0\n.syscall Lower 0\nmain:\ninit_stack 0 3\n"
    "push_i8 1\npush_i8 1\npop_local_table 0\npush_i8 2\npush_i8 2\npop_local_table 0\n"
    "push_i8 3\npush_i8 3\npop_local_table 0\npush_i8 4\npush_i8 4\npop_local_table 0\n"
    "push_i8 5\npush_i8 5\npop_local_table 0\npush_i8 6\npush_i8 6\npop_local_table 0\n"
    "push_i8 1\npush_stack 0\npop_local_table 1\n"
    "push_stack 0\npop_stack 2\n"
    "push_stack 0\npop_global 1\n"
    "push_i8 1\npush_stack 0\npop_global_table 2\n"
    "syscall Lower\n";

struct Case {
  const char* name;
  const char* body;
  const char* error;
  int popped;  // operands the failing instruction consumed
};

const Case kCases[] = {
    {"copy into a stack slot", "push_stack 0\n", "push_stack: table too large", 0},
    {"copy of the top", "push_top\n", "push_top: table too large", 0},
    {"copy into a global", "push_stack 0\npop_global 3\n", "push_stack: table too large", 0},
    {"copy out of a global", "push_global 1\n", "push_global: table too large", 0},
    {"nested copy out of a global table", "push_i8 1\npush_global_table 2\n",
     "push_global_table: table too large", 0},
    {"nested copy out of a local table", "push_i8 1\npush_local_table 1\n",
     "push_local_table: table too large", 0},
    {"nested insert into a local table",
     "push_i8 20\npush_i8 1\npop_local_table 0\npush_i8 21\npush_i8 1\npop_local_table 0\n"
     "push_i8 22\npush_i8 1\npop_local_table 0\n",
     "pop_local_table: table too large", 2},
    {"nested insert into a global table",
     "push_i8 20\npush_i8 1\npop_global_table 1\npush_i8 21\npush_i8 1\npop_global_table 1\n"
     "push_i8 22\npush_i8 1\npop_global_table 1\n",
     "pop_global_table: table too large", 2},
    {"a table built and returned by a call",
     "call f\npush_return\nret\nf:\ninit_stack 0 1\npush_i8 1\npush_i8 1\npop_local_table 0\npush_i8 "
     "2\npush_i8 2\n"
     "pop_local_table 0\npush_i8 3\npush_i8 3\npop_local_table 0\npush_stack 0\nretv\n",
     "pop_local_table: table too large", 2},
};

testing::BudgetOutcome run_case(const Case& c, Loop loop, Globals& globals, Context& ctx) {
  return testing::run_past_budget(std::string(kSetup) + c.body + "ret\n", loop, globals, ctx,
                                  table_budget::budget, std::string(c.name) + ": entries left behind");
}

TEST(TableBudget, ScriptOperationsPastTheBudgetFailAndChangeNothing) {
  for (const Case& c : kCases) {
    testing::BudgetOutcome both[2];
    for (Loop loop : {Loop::Player, Loop::Instrumented}) {
      Globals globals;
      Context ctx;
      testing::BudgetOutcome out = run_case(c, loop, globals, ctx);
      EXPECT_EQ(out.error, c.error) << c.name << ", " << loop_name(loop);
      if (loop == Loop::Instrumented) {
        // The failing instruction consumed its operands at most: the slots
        // below them and the globals are as they were.
        ASSERT_EQ(ctx.stack_pos + c.popped, out.pos_before) << c.name;
        std::vector<std::string> kept(out.visible_before.begin(), out.visible_before.end() - c.popped);
        EXPECT_EQ(visible(ctx, globals, ctx.stack_pos), kept) << c.name;
      }
      both[loop == Loop::Player ? 0 : 1] = std::move(out);
    }
    EXPECT_EQ(both[0].state, both[1].state) << c.name << ": the loops differ";
  }
}

// A table grown by self-nesting, then pushed again and again: without a
// process-wide bound the 256 stack slots alone hold 255 copies of a table of
// up to 262,144 entries (gigabytes); now the pushes stop at the budget, and
// everything is given back afterwards.
TEST(TableBudget, CopiesOntoTheStackStopAtTheBudget) {
  uint64_t baseline = table_budget::live_entries();
  {
    ScopedLimitForTesting limit(baseline + (uint64_t{1} << 14));
    Parser parser = testing::load(
        ".globals 2 0\nmain:\ninit_stack 0 2\npush_i8 0\npop_stack 1\npush_i8 0\npush_i8 0\npop_local_table "
        "0\n"
        "grow:\npush_i8 1\npush_stack 0\npop_local_table 0\npush_i8 2\npush_stack 0\npop_local_table 0\n"
        "push_stack 1\npush_i8 1\nadd\npop_stack 1\npush_stack 1\npush_i8 6\nlt\njz fill\njmp grow\n"
        "fill:\npush_stack 0\njmp fill\n");
    for (Loop loop : {Loop::Player, Loop::Instrumented}) {
      RecordingHost host;
      Globals globals;
      globals.init(2, 0);
      auto r = testing::run(parser, host, globals, testing::kUnlimited, loop);
      ASSERT_FALSE(r.result.has_value()) << loop_name(loop);
      EXPECT_EQ(r.result.error().message(), "push_stack: table too large") << loop_name(loop);
      uint64_t table = r.ctx.stack[r.ctx.stack_base].as_table().nodes();
      EXPECT_GT(table, 200u) << loop_name(loop);
      EXPECT_LT(r.ctx.stack_pos, 2 + (uint64_t{1} << 14) / table) << loop_name(loop);
      EXPECT_LE(table_budget::live_entries(), baseline + (uint64_t{1} << 14)) << loop_name(loop);
    }
  }
  EXPECT_EQ(table_budget::live_entries(), baseline);
}

Table table_of(int entries) {
  Table t;
  for (int i = 0; i < entries; ++i) t.insert(i, Variant::from_int(i));
  return t;
}

TEST(TableBudget, CopiesMovesAndDestructionGiveEntriesBack) {
  uint64_t baseline = table_budget::live_entries();
  {
    Table t = table_of(5);
    EXPECT_EQ(table_budget::live_entries(), baseline + 5);
    Variant nested = Variant::table(t);  // a copy of 5, moved into the box
    t.insert(9, nested);                 // a copy of 5 more and the new key
    EXPECT_EQ(table_budget::live_entries(), baseline + 16);
    Table moved = std::move(t);
    EXPECT_EQ(table_budget::live_entries(), baseline + 16);
    moved = table_of(2);
    EXPECT_EQ(table_budget::live_entries(), baseline + 7);
    moved = Table(moved);
    EXPECT_EQ(table_budget::live_entries(), baseline + 7);
  }
  EXPECT_EQ(table_budget::live_entries(), baseline);
}

// Saved tables and snapshots: a restore that would pass the budget fails and
// changes nothing.
TEST(TableBudget, RestoresPastTheBudgetFail) {
  std::vector<uint8_t> saved;
  Variant::table(table_of(6)).serialize(saved);
  std::vector<Variant> snapshot = {Variant::table(table_of(6)), Variant::from_int(1)};
  Globals globals;
  globals.init(2, 2);
  globals.set(0, Variant::table(table_of(1)));
  uint64_t before = table_budget::live_entries();
  ScopedLimitForTesting limit(before + 4);

  ByteReader in(saved);
  auto read = Variant::deserialize(in);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "saved table: table too large");
  EXPECT_EQ(table_budget::live_entries(), before);

  auto restored = globals.restore_non_volatile(snapshot);
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().message(), "restore globals: table too large");
  EXPECT_EQ(globals.get(0).as_table().nodes(), 1u);
  EXPECT_TRUE(globals.get(1).is_nil());
  auto restored_volatile = globals.restore_volatile(2, 2, snapshot);
  ASSERT_FALSE(restored_volatile.has_value());
  EXPECT_EQ(restored_volatile.error().message(), "restore globals: table too large");
  EXPECT_TRUE(globals.get(2).is_nil());
  EXPECT_EQ(table_budget::live_entries(), before);

  // Within the budget (the replaced table gives its entry back) both succeed.
  ScopedLimitForTesting roomier(before + 5);
  EXPECT_TRUE(globals.restore_non_volatile(snapshot).has_value());
  EXPECT_EQ(globals.get(0).as_table().nodes(), 6u);
}

}  // namespace
}  // namespace velk
