// The player's register loop against the instrumented loop: the same script
// must leave the same state behind in both (every stack slot, the registers,
// the return value, the globals and the error), with or without a step limit.
// The cases aim at the register loop's hand-overs to its generic path: full
// and empty frames, local offsets off the stack, operands that alias the slot
// they write, non-Int operands, jumps to the end of the file and beyond.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "script/dispatch_codes.hpp"
#include "vm_harness.hpp"

namespace velk {
namespace {

using testing::Loop;
using testing::loop_name;
using testing::RecordingHost;

// Goes in front of each case body, so a body's first instruction is the entry point main. The two
// numbers after .globals match the globals.init(4, 2) in run_state; change them together. Get is
// declared here because some bodies call it.
constexpr const char* kPrelude = ".nls utf8\n.globals 4 2\n.syscall Get 0\nmain:\n";

// Everything a run can change, as text.
std::string state_of(const testing::RunResult& r, const Globals& globals) {
  // The text carries the cursor and the error message, so two runs that fail for the same reason
  // at different instructions still compare as different. The instruction count is left out;
  // run_state hands it back separately.
  std::string out = fmt::format("cursor={} base={} pos={} ret={} result={}\n", r.ctx.cursor, r.ctx.stack_base,
                                r.ctx.stack_pos, r.ctx.return_value.debug(),
                                r.result ? std::string("ok") : r.result.error().message());
  // Walks the whole stack instead of stopping at stack_pos, so values left behind above the top
  // are compared too. Nil slots are skipped to keep failures readable, and the printed index still
  // shows where the gaps are.
  for (uint64_t i = 0; i < Context::kStackSize; ++i) {
    if (!r.ctx.stack[i].is_nil()) out += fmt::format("[{}] {}\n", i, r.ctx.stack[i].debug());
  }
  // Reads eight globals, more than the 4 + 2 set up, because one case writes and reads global 7.
  for (uint16_t i = 0; i < 8; ++i) out += fmt::format("g{} {}\n", i, globals.get(i).debug());
  return out;
}

// Runs a script once and returns its final state as text. Host and globals are built afresh on
// each call, so two runs share nothing but the parser and their results can be compared directly.
// If ran is given, it receives the number of instructions executed.
std::string run_state(const Parser& parser, uint64_t budget, Loop loop, uint64_t* ran = nullptr) {
  RecordingHost host;
  // A fixed text result keeps runs repeatable and puts a non-Int value into the return register,
  // so the add that follows in the globals case gets a text operand.
  host.results["Get"] = [](const std::vector<Variant>&) -> Result<Variant> { return Variant::string("got"); };
  Globals globals;
  globals.init(4, 2);
  auto r = testing::run(parser, host, globals, budget, loop);
  if (ran != nullptr) *ran = r.instructions;
  return state_of(r, globals);
}

// The body is pasted between kPrelude and a final "ret", so its last line must end with a newline.
// The name appears only in failure messages.
struct Case {
  std::string name;
  std::string body;
};

// A body must end by itself, by an error or a return, in fewer than 5000 instructions; the "until
// full" loops end when the stack can't grow. For table stores the key is pushed first, then the
// value. The table-and-global loop stores i under i mod 64 for i = 0 to 69, so keys 0 to 5 are
// written twice and key 5 finally holds 69. At 16 instructions a round that comes to about 1,130.
const std::vector<Case> kFixedCases = {
    {"push until the stack is full", "again:\npush_i8 1\njmp again\n"},
    {"push_stack until full", "push_i8 1\nagain:\npush_stack 0\njmp again\n"},
    {"push_top until full", "push_i8 1\nagain:\npush_top\njmp again\n"},
    {"push_global until full", "again:\npush_global 1\njmp again\n"},
    {"push_f32 and push_i16 until full",
     "again:\npush_f32 1.5\npush_i16 -300\npush_true\npush_nil\njmp again\n"},
    {"binary on one value", "push_i8 1\nsub\n"},
    {"neg on an empty frame", "neg\n"},
    {"jz on an empty frame", "jz 4\n"},
    {"pop_global on an empty frame", "pop_global 1\n"},
    {"pop_local_table with one value", "push_i8 1\npop_local_table 0\n"},
    {"push_local_table on an empty frame", "push_local_table 0\n"},
    {"pop_stack on an empty frame", "pop_stack 0\n"},
    {"pop_stack into its own slot", "push_i8 3\npop_stack 0\npush_i8 4\n"},
    {"pop_stack above the top", "push_i8 3\npush_string \"x\"\npop_stack 5\npush_stack 5\n"},
    {"push_stack of a stale slot above the top", "push_string \"a\"\npush_i8 2\npop_stack 0\npush_stack 1\n"},
    {"push_stack below the stack", "push_stack -2\n"},
    {"push_stack past the stack", "push_stack 127\ninit_stack 0 127\ncall f\nf:\npush_stack 127\n"},
    {"pop_local_table into the key's slot", "push_i8 1\npush_i8 9\npop_local_table 0\n"},
    {"pop_local_table into the value's slot", "push_i8 1\npush_i8 9\npop_local_table 1\npush_stack 1\n"},
    {"pop_local_table with a text key", "push_i8 5\npush_string \"k\"\npush_i8 9\npop_local_table 0\n"},
    {"push_local_table from the key's slot", "push_i8 1\npush_local_table 0\n"},
    {"push_local_table with a text key",
     "push_nil\npush_i8 1\npush_i8 2\npop_local_table 0\npush_string \"k\"\npush_local_table 0\n"},
    {"push_local_table of a missing key",
     "push_nil\npush_i8 1\npush_i8 9\npop_local_table 0\npush_i8 2\npush_local_table 0\n"},
    {"table of texts and nested tables",
     "push_nil\npush_i8 1\npush_string \"a\"\npop_local_table 0\npush_i8 2\npush_stack 0\npop_local_table 0\n"
     "push_i8 1\npush_local_table 0\npush_i8 2\npush_local_table 0\n"},
    {"table keys: negative, large, sparse and replaced",
     "push_nil\npush_i8 -1\npush_i8 1\npop_local_table 0\npush_i32 100000\npush_i8 2\npop_local_table 0\n"
     "push_i8 40\npush_i8 3\npop_local_table 0\npush_i8 0\npush_i8 4\npop_local_table 0\n"
     "push_i8 40\npush_string \"r\"\npop_local_table 0\npush_i8 40\npush_local_table 0\npush_i8 "
     "-1\npush_local_table 0\n"},
    {"a copied table is independent",
     "push_nil\npush_i8 1\npush_i8 1\npop_local_table 0\npush_stack 0\npop_stack 1\npush_i8 1\npush_i8 2\n"
     "pop_local_table 1\npush_i8 1\npush_local_table 0\npush_i8 1\npush_local_table 1\n"},
    {"operators on texts, floats and Nil",
     "push_string \"a\"\npush_string \"b\"\nadd\npush_f32 1.5\npush_i8 2\nmul\npush_nil\npush_i8 1\nadd\n"
     "push_string \"a\"\nneg\npush_f32 2.0\nneg\npush_string \"a\"\npush_string \"b\"\nlt\n"},
    {"integer edge cases",
     "push_i32 -2147483648\npush_i8 -1\ndiv\npush_i32 -2147483648\npush_i8 -1\nmod\npush_i8 7\npush_i8 "
     "0\ndiv\n"
     "push_i32 2147483647\npush_i8 1\nadd\npush_i32 -2147483648\nneg\npush_i8 5\npush_i8 32\nbit_test\n"
     "push_i8 5\npush_i8 2\nbit_test\npush_i8 -7\npush_i8 2\nmod\n"},
    {"comparisons and logic on Ints",
     "push_i8 1\npush_i8 2\neq\npush_i8 1\npush_i8 2\nne\npush_i8 1\npush_i8 2\ngt\npush_i8 1\npush_i8 "
     "2\nge\n"
     "push_i8 1\npush_i8 2\nle\npush_i8 0\npush_i8 0\nand\npush_i8 0\npush_nil\nor\n"},
    {"jz pops a text", "push_string \"t\"\njz 4\npush_nil\njz over\npush_i8 1\nover:\npush_i8 2\n"},
    {"jmp to the end of the file", "jmp 0x7FFFFFFF\n"},
    {"globals and syscalls between hot instructions",
     "push_i8 3\npop_global 0\nsyscall Get\npush_return\npop_global 1\npush_global 1\npush_global 0\nadd\n"
     "push_string \"s\"\npop_global 7\npush_global 7\n"},
    {"a loop with a table and a global",
     "init_stack 0 3\npush_i8 0\npop_stack 0\nloop:\npush_stack 0\npush_i8 70\nlt\njz done\n"
     "push_stack 0\npush_i8 64\nmod\npush_stack 0\npop_local_table 2\npush_stack 0\npop_global 0\n"
     "push_stack 0\npush_i8 1\nadd\npop_stack 0\njmp loop\ndone:\npush_i8 5\npush_local_table 2\n"},
    {"call and return around hot code",
     "push_i8 10\ncall f\npush_return\npush_i8 1\nadd\nret\nf:\ninit_stack 1 1\npush_stack -2\npush_i8 "
     "2\nmul\nretv\n"},

    // Fused groups (dispatch_codes.hpp) and the ways out of them.
    {"fused group stops short of a full stack",
     "push_i8 1\nagain:\npush_stack 0\npush_i8 1\nadd\njmp again\n"},
    {"fused compare and jump until full", "again:\npush_i8 5\npush_stack 0\npush_i8 1\nlt\njz again\n"},
    {"fused store to a slot below the stack",
     "push_i8 1\npop_stack 0\npush_stack 0\npush_i8 1\nadd\npop_stack -2\n"},
    {"fused store from a slot below the stack", "push_stack -2\npush_i8 1\nadd\npop_stack 0\n"},
    {"fused operator store into an operand's slot",
     "push_i8 6\npush_i8 7\nmul\npop_stack 0\npush_i8 2\npush_i8 3\nsub\npop_stack 1\n"},
    {"fused operator store on one value", "push_i8 6\nmul\npop_stack 0\n"},
    {"fused operator store of texts",
     "push_string \"a\"\npush_string \"b\"\nadd\npop_stack 3\npush_stack 3\n"},
    {"jump into the middle of fused groups",
     "push_i8 4\npop_stack 0\njmp mid\npush_stack 0\nmid:\npush_i8 1\nadd\npop_stack 1\njmp mid2\n"
     "push_stack 0\npush_i8 3\nmid2:\nlt\njz end2\nend2:\n"},
    {"fused group on non-Int locals",
     "push_f32 1.5\npop_stack 0\npush_stack 0\npush_i8 1\nadd\npush_string \"s\"\npop_stack 1\npush_stack "
     "1\npush_i8 1\neq\n"
     "jz skip\npush_i8 9\nskip:\npush_nil\npop_stack 2\npush_stack 2\npush_i8 1\nadd\npop_stack 3\n"},
    {"local to global with texts and tables",
     "push_string \"t\"\npop_stack 0\npush_stack 0\npop_global 2\npush_nil\npush_i8 1\npush_i8 "
     "2\npop_local_table 1\n"
     "push_stack 1\npop_global 3\npush_stack 0\npop_global 0\npush_stack 5\npop_global 1\n"},
    {"local to global below the stack", "push_stack -2\npop_global 1\n"},
    {"local to table",
     "push_nil\npush_i8 9\npop_stack 1\npush_i8 3\npush_stack 1\npop_local_table 0\npush_i8 "
     "3\npush_local_table 0\n"},
    {"local to table with a text key and a text value",
     "push_nil\npush_string \"v\"\npop_stack 1\npush_i8 3\npush_stack 1\npop_local_table 0\npush_string "
     "\"k\"\npush_stack 1\n"
     "pop_local_table 0\n"},
    {"local to table into the key's slot",
     "push_i8 5\npush_i8 1\npush_stack 0\npop_local_table 1\npush_stack 1\n"},
    {"local to table without a key", "push_i8 5\npop_stack 0\npush_stack 0\npop_local_table 1\n"},
    {"local to table below the stack", "push_i8 1\npush_stack 0\npop_local_table -3\n"},
};

// Every fused operator with every constant push, in all three groups, on Ints
// (including the quotients that give Nil) and on a Float.
std::vector<Case> fused_operator_cases() {
  // Builds 11 operators times 3 constant pushes = 33 cases. Each body chains 3 locals times 3
  // constants = 9 blocks, so a failure names the operator and the push but not the block.
  std::vector<Case> out;
  const char* ops[] = {"add", "sub", "mul", "div", "mod", "eq", "ne", "gt", "ge", "lt", "le"};
  // The three pushes differ in operand width, and each width has its own fused code. The constants
  // below must therefore fit the narrowest one, push_i8.
  const char* pushes[] = {"push_i8", "push_i16", "push_i32"};
  // These are whole push instructions, since the Float needs a different one. With the constants
  // they reach the edge cases: -2147483648 with -1 overflows a division, 0 is a zero divisor, and
  // 7 against 7 separates lt from le and gt from ge.
  const char* locals[] = {"push_i8 7", "push_i32 -2147483648", "push_f32 2.5"};
  const char* constants[] = {"-1", "0", "7"};
  for (const char* op : ops) {
    for (const char* push : pushes) {
      std::string body;
      // Numbers the jump labels next0 to next8. It restarts for each body, because each body is
      // loaded as a script of its own.
      int label = 0;
      for (const char* local : locals) {
        for (const char* k : constants) {
          // The common start of the three groups: local, constant, operator. What follows it
          // decides which fused form applies.
          std::string group = fmt::format("push_stack 0\n{} {}\n{}\n", push, k, op);
          // The group appears four times: followed by another group (result stays on the stack),
          // by jz, by pop_stack 1, and last in the block. The push_i8 1 after jz is skipped when
          // the jump is taken, so the stack depth shows which way it went. No init_stack reserves
          // slots 0 and 1, so pushed operands can land in them and a later group may read an
          // earlier result; only agreement between the loops is checked, not the values.
          body += fmt::format(
              "{}\npop_stack 0\n{}{}jz next{}\npush_i8 1\nnext{}:\n{}pop_stack 1\npush_stack 1\n{}", local,
              group, group, label, label, group, group);
          ++label;
        }
      }
      out.push_back({fmt::format("fused {} with {}", op, push), body});
    }
  }
  return out;
}

TEST(RegisterLoop, SameStateAsTheInstrumentedLoop) {
  // A copy, because kFixedCases is const and the generated cases are appended to it.
  std::vector<Case> cases = kFixedCases;
  for (Case& c : fused_operator_cases()) cases.push_back(std::move(c));
  for (const Case& c : cases) {
    // The added ret ends bodies that fall off their last line, and also closes a function that
    // stands last, such as f in "push_stack past the stack". One parser serves all runs of the
    // case.
    Parser parser = testing::load(std::string(kPrelude) + c.body + "ret\n");
    uint64_t steps = 0;
    // A capped run that measures the script's length; steps then bounds the budget loop below.
    run_state(parser, 5000, Loop::Instrumented, &steps);
    // Guards the unlimited runs that follow: a script that never ends would hang them. A count of
    // exactly 5000 means the cap was reached, so it fails as well.
    ASSERT_LT(steps, 5000u) << c.name << " does not end";
    EXPECT_EQ(run_state(parser, testing::kUnlimited, Loop::Player),
              run_state(parser, testing::kUnlimited, Loop::Instrumented))
        << c.name;
    // Every step limit stops both loops at the same place.
    for (uint64_t budget = 0; budget <= steps; ++budget) {
      // Budgets run from 0 to steps inclusive, so some fall inside a fused group: after two steps
      // of push_stack, push_i8, add, both operands must be on the stack and the cursor at add. The
      // cost grows with the square of the script's length, since a case of n steps is run 2(n + 1)
      // times here; keep new bodies short.
      ASSERT_EQ(run_state(parser, budget, Loop::Player), run_state(parser, budget, Loop::Instrumented))
          << c.name << ", budget " << budget;
    }
  }
}

// A damaged save can leave stack registers that point off the stack: the
// register loop hands such a context to the generic path, which reports it.
TEST(RegisterLoop, StackRegistersOffTheStack) {
  Parser parser = testing::load("main:\npush_i8 1\nret\n");
  for (Loop loop : {Loop::Player, Loop::Instrumented}) {
    RecordingHost host;
    Globals globals;
    Context ctx = Context::create(parser.entry_point(), 0);
    // Moves the base far past the last stack slot before the run starts. The context has to be
    // prepared by hand for this, so the test calls run_context directly.
    ctx.stack_base = 1000;
    vm_runner::RunOptions options;
    // The empty callback does nothing itself; its presence is what selects the instrumented loop.
    if (loop == Loop::Instrumented) options.on_instruction = [](const Context&, uint64_t) {};
    auto r = vm_runner::run_context(ctx, parser, host, globals, options);
    ASSERT_FALSE(r.has_value());
    // 1000 is the damaged base plus a stack position of 0, the slot the first push would have
    // used.
    EXPECT_EQ(r.error().message(), "push: stack is unable to grow to the position: 1000") << loop_name(loop);
    // push_i8 takes two bytes, opcode and operand, so the cursor stands just behind the failing
    // instruction.
    EXPECT_EQ(ctx.cursor, parser.entry_point() + 2) << loop_name(loop);
  }
}

// The register loop keeps the globals' lock across hot instructions; a
// syscall handler must still be able to use the globals.
TEST(RegisterLoop, SyscallsReachTheGlobals) {
  Parser parser = testing::load(
      ".globals 2 0\n.syscall Get 0\nmain:\npush_i8 5\npop_global 1\nsyscall Get\npush_return\n"
      "push_i8 6\npop_global 1\nsyscall Get\npush_return\nadd\npop_global 0\nret\n");
  RecordingHost host;
  Globals globals;
  globals.init(2, 0);
  // Reads global 1 at the moment of the call, so each Get must see the pop_global just before it:
  // first 5, then 6. Their sum, 11, ends up in global 0; a stale 5 on the second call would give
  // 10.
  host.results["Get"] = [&](const std::vector<Variant>&) -> Result<Variant> { return globals.get(1); };
  auto r = testing::run(parser, host, globals);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(globals.get(0).debug(), "Int(11)");
}

TEST(Predecode, MarksInstructionsWhoseOperandsLeaveTheFile) {
  // push_i32 with 3 of its 4 operand bytes, jmp with all 4, an unknown opcode,
  // push_string (text operands are always checked), nop.
  const std::vector<uint8_t> code = {0x00, 0x0E, 0x01, 0x41, 0x28, 0x06, 1, 2, 3, 4, 0x0A, 1, 2, 3};
  // The table has an entry for each byte offset, not just for instruction starts, so a jump to any
  // offset finds an entry. Here nop is at 0, the text push at 1, the unknown opcode at 4, jmp at 5
  // and push_i32 at 10.
  std::vector<uint8_t> table = predecode(code);
  // The extra entry stands for the position just past the last byte. It is marked as checked, so
  // running off the end is caught without a separate bounds test in the table lookup.
  ASSERT_EQ(table.size(), code.size() + 1);
  EXPECT_EQ(table[0], 0x00);
  EXPECT_EQ(table[1], kDispatchChecked);
  EXPECT_EQ(table[4], kDispatchChecked);
  // An instruction whose operands fit keeps its own opcode: jmp at 5 needs bytes 6 to 9, and the
  // file has 14.
  EXPECT_EQ(table[5], 0x06);
  // push_i32 at 10 would need bytes 11 to 14, but the last one is 13.
  EXPECT_EQ(table[10], kDispatchChecked);
  EXPECT_EQ(table[11], 0x01);              // byte 1 read as init_stack: 2 operand bytes fit
  EXPECT_EQ(table[12], kDispatchChecked);  // byte 2 read as call: its target runs off
  EXPECT_EQ(table[code.size()], kDispatchChecked);
}

TEST(Predecode, FusedGroupsNeedAllTheirOperandsInTheFile) {
  // push_stack 0; push_i8 1; add; pop_stack 2 — then the same cut before its last byte.
  const std::vector<uint8_t> group = {0x10, 0, 0x0C, 1, 0x1A, 0x16, 2};
  std::vector<uint8_t> table = predecode(group);
  // The entry at the group's first byte stands for all four instructions. The later offsets keep
  // entries of their own, so a jump into the middle of the group still works.
  EXPECT_EQ(table[0], kLocalOpConstPop);  // add with push_i8: the first of its block
  EXPECT_EQ(table[2], 0x0C);              // push_i8 on its own
  EXPECT_EQ(table[4], kOpPop);            // add; pop_stack
  // Removes the operand of pop_stack, leaving its opcode as the last byte.
  std::vector<uint8_t> cut(group.begin(), group.end() - 1);
  table = predecode(cut);
  // With the store incomplete, the entry falls back to the shorter group of local, constant and
  // operator, whose operands are all present.
  EXPECT_EQ(table[0], kLocalOpConst);
  // add can't pair with the cut pop_stack, so it stays a plain add, and pop_stack at offset 5 gets
  // the checked mark.
  EXPECT_EQ(table[4], 0x1A);
  EXPECT_EQ(table[5], kDispatchChecked);
  // push_stack 0; push_i16 ...; lt; jz 0 and push_stack 1; pop_global 3.
  table = predecode(std::vector<uint8_t>{0x10, 0, 0x0B, 1, 0, 0x26, 0x07, 0, 0, 0, 0, 0x10, 1, 0x15, 3, 0});
  // Codes are laid out as one row per operator and one column per constant push. lt is operator 9
  // when counting from add = 0 in the order of fused_operator_cases, and push_i16 is column 1,
  // after push_i8 at 0.
  EXPECT_EQ(table[0], kLocalCmpConstJz + 9 * kFusedConstCount + 1);
  // The first group takes 2 + 3 + 1 + 5 = 11 bytes, so the second push_stack starts at offset 11.
  EXPECT_EQ(table[11], kLocalToGlobal);
}

}  // namespace
}  // namespace velk
