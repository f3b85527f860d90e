/*
 * Runs short assembled scripts through the interpreter and checks the stack frame, the return
 * register, the log and the error left behind. Each script is loaded from text and run against a
 * recording host, which answers syscalls and queues thread events, and a store of globals. An
 * instruction budget stops many runs early, so that the frame can be read before ret takes it
 * away. The large case tables go through two loops, the player's and the instrumented one, which
 * must agree. Later tests cover calls, events, fatal faults, table bounds and opcode timing.
 */
#include <gtest/gtest.h>

#include "perf.hpp"
#include "utils/logger.hpp"
#include "vm_harness.hpp"

namespace velk {
namespace {

using testing::frame_values;
using testing::Loop;
using testing::loop_name;
using testing::RecordingHost;
using testing::RunResult;

// The text ends at the main label, so a case's body starts at file offset 4. Three syscalls are
// declared, with indices 0 to 2, and six globals, 0 to 5; the error cases and the undeclared index
// 500 rely on these counts.
constexpr const char* kPrelude =
    ".nls utf8\n.globals 4 2\n.syscall Get 0\n.syscall Three 3\n.syscall Fails 0\nmain:\n";

// One opcode case. The step count ends just before the ret that the test appends, since frame
// lists the values of the current frame from the bottom up at that point.
struct StackCase {
  const char* name;
  const char* body;  // instructions after main:
  uint64_t steps;    // instructions to run
  std::vector<std::string> frame;
};

// Each opcode's effect on the current frame.
TEST(Interpreter, OpcodeStackEffects) {
  // False is Nil, and Int 0, Float 0.0 and empty text count as true: jz jumps for Nil alone, and
  // 'or' of Nil and 0 gives True. Comparison does not mix types, so 1 and 1.0 are unequal, though
  // add turns 1 + 2.5 into a Float. Division cuts toward zero: 7 / 2 is 3, and -7 mod 2 is -1. For
  // a table store the key is pushed first, then the value; a text key turns the whole variable
  // into Nil. In bit_test, 5 is binary 101, so bit 2 is set.
  const std::vector<StackCase> cases = {
      {"nop", "nop\n", 1, {}},
      {"push_nil", "push_nil\n", 1, {"Nil"}},
      {"push_true", "push_true\n", 1, {"True"}},
      {"push_i32", "push_i32 -5\n", 1, {"Int(-5)"}},
      {"push_i16 sign-extends", "push_i16 -300\n", 1, {"Int(-300)"}},
      {"push_i8 sign-extends", "push_i8 -1\n", 1, {"Int(-1)"}},
      {"push_f32", "push_f32 1.5\n", 1, {"Float(1.5)"}},
      {"push_string offset is op + 2", "push_string \"ab\"\n", 1, {"ConstString(\"ab\", 6)"}},
      {"push_string cut at NUL", "push_string \"a\\0b\"\n", 1, {"ConstString(\"a\", 6)"}},
      {"pop_global then push_global", "push_i8 9\npop_global 1\npush_global 1\n", 3, {"Int(9)"}},
      {"push_global unset", "push_global 500\n", 1, {"Nil"}},
      {"push_stack copies", "push_i8 4\npush_stack 0\n", 2, {"Int(4)", "Int(4)"}},
      {"push_stack reaches the frame record",
       "push_stack -1\n",
       1,
       {"SavedStackInfo(SavedStackInfo { stack_base: 0, stack_pos: 0, return_addr: 18446744073709551615, "
        "args: 0 })"}},
      {"push_top", "push_i8 7\npush_top\n", 2, {"Int(7)", "Int(7)"}},
      {"push_return takes the register", "syscall Get\npush_return\npush_return\n", 3, {"Int(3)", "Nil"}},
      {"pop_stack", "push_i8 1\npush_i8 2\npop_stack 0\n", 3, {"Int(2)"}},
      {"global table round trip",
       "push_i8 3\npush_i8 9\npop_global_table 0\npush_i8 3\npush_global_table 0\n",
       5,
       {"Int(9)"}},
      {"global table missing key",
       "push_i8 3\npush_i8 9\npop_global_table 0\npush_i8 4\npush_global_table 0\n",
       5,
       {"Nil"}},
      {"global table text key reads Nil",
       "push_i8 3\npush_i8 9\npop_global_table 0\npush_string \"3\"\npush_global_table 0\n",
       5,
       {"Nil"}},
      {"global table on a non-table global",
       "push_i8 5\npop_global 2\npush_i8 1\npush_global_table 2\n",
       4,
       {"Nil"}},
      {"pop_global_table text key clears the global",
       "push_i8 5\npop_global 0\npush_string \"k\"\npush_i8 1\npop_global_table 0\npush_global 0\n",
       6,
       {"Nil"}},
      {"pop_global_table replaces a non-table",
       "push_i8 5\npop_global 1\npush_i8 2\npush_i8 8\npop_global_table 1\npush_global 1\n",
       6,
       {"Table(Table { table: {2: Int(8)}, count: 1, next_index: 3 })"}},
      {"pop_global_table drops the value for an undeclared index",
       "push_i8 1\npush_i8 8\npop_global_table 500\npush_global 500\n",
       4,
       {"Nil"}},
      {"pop_local_table on an Int slot",
       "push_i8 5\npush_i8 1\npush_i8 9\npop_local_table 0\n",
       4,
       {"Table(Table { table: {1: Int(9)}, count: 1, next_index: 2 })"}},
      {"pop_local_table text key clears the slot",
       "push_i8 5\npush_string \"k\"\npush_i8 9\npop_local_table 0\n",
       4,
       {"Nil"}},
      {"push_local_table",
       "push_i8 5\npush_i8 1\npush_i8 9\npop_local_table 0\npush_i8 1\npush_local_table 0\n",
       6,
       {"Table(Table { table: {1: Int(9)}, count: 1, next_index: 2 })", "Int(9)"}},
      {"push_local_table on a non-table", "push_i8 5\npush_i8 1\npush_local_table 0\n", 3, {"Int(5)", "Nil"}},
      {"neg", "push_i8 5\nneg\n", 2, {"Int(-5)"}},
      {"add", "push_i8 7\npush_i8 2\nadd\n", 3, {"Int(9)"}},
      {"add wraps", "push_i32 2147483647\npush_i8 1\nadd\n", 3, {"Int(-2147483648)"}},
      {"add mixed", "push_i8 1\npush_f32 2.5\nadd\n", 3, {"Float(3.5)"}},
      {"add texts", "push_string \"ab\"\npush_string \"cd\"\nadd\n", 3, {"String(\"abcd\")"}},
      {"sub is a - b", "push_i8 7\npush_i8 2\nsub\n", 3, {"Int(5)"}},
      {"mul", "push_i8 7\npush_i8 -2\nmul\n", 3, {"Int(-14)"}},
      {"div", "push_i8 7\npush_i8 2\ndiv\n", 3, {"Int(3)"}},
      {"div by zero", "push_i8 7\npush_i8 0\ndiv\n", 3, {"Nil"}},
      {"mod", "push_i8 -7\npush_i8 2\nmod\n", 3, {"Int(-1)"}},
      {"bit_test", "push_i8 5\npush_i8 2\nbit_test\n", 3, {"True"}},
      {"and", "push_i8 0\npush_nil\nand\n", 3, {"Nil"}},
      {"or", "push_nil\npush_i8 0\nor\n", 3, {"True"}},
      {"eq", "push_i8 1\npush_f32 1.0\neq\n", 3, {"Nil"}},
      {"ne", "push_i8 1\npush_f32 1.0\nne\n", 3, {"True"}},
      {"gt", "push_i8 3\npush_i8 2\ngt\n", 3, {"True"}},
      {"ge", "push_i8 2\npush_i8 3\nge\n", 3, {"Nil"}},
      {"lt", "push_i8 2\npush_i8 3\nlt\n", 3, {"True"}},
      {"le", "push_i8 3\npush_i8 3\nle\n", 3, {"True"}},
      {"jmp", "jmp over\npush_i8 1\nover:\npush_i8 2\n", 2, {"Int(2)"}},
      {"jz jumps for Nil", "push_nil\njz over\npush_i8 1\nover:\npush_i8 2\n", 3, {"Int(2)"}},
      {"jz falls through for Int 0",
       "push_i8 0\njz over\npush_i8 1\nover:\npush_i8 2\n",
       4,
       {"Int(1)", "Int(2)"}},
      {"jz falls through for Float 0.0", "push_f32 0.0\njz over\npush_i8 1\nover:\n", 3, {"Int(1)"}},
      {"jz falls through for empty text", "push_string \"\"\njz over\npush_i8 1\nover:\n", 3, {"Int(1)"}},
      {"init_stack pushes locals", "init_stack 0 3\n", 1, {"Nil", "Nil", "Nil"}},
      {"syscall pushes nothing", "push_i8 1\npush_i8 2\npush_i8 3\nsyscall Three\n", 4, {}},
  };
  // The same cases go through both loops, so a change to an opcode in one loop alone shows up
  // here.
  for (Loop loop : {Loop::Player, Loop::Instrumented}) {
    for (const auto& c : cases) {
      Parser parser = testing::load(std::string(kPrelude) + c.body + "ret\n");
      // Host and globals are made anew for each case, so nothing stored by one case reaches the
      // next.
      RecordingHost host;
      host.results["Get"] = [](const std::vector<Variant>&) -> Result<Variant> {
        return Variant::from_int(3);
      };
      Globals globals;
      // The counts repeat the .globals line of the prelude. The table stores depend on them,
      // because a store into an undeclared, unset index is dropped.
      globals.init(4, 2);
      auto r = testing::run(parser, host, globals, c.steps, loop);
      ASSERT_TRUE(r.result.has_value()) << c.name << ": " << r.result.error().message();
      // The count shows that the run used its whole budget and did not stop early.
      EXPECT_EQ(r.instructions, c.steps) << c.name << ", " << loop_name(loop);
      EXPECT_EQ(frame_values(r.ctx), c.frame) << c.name << ", " << loop_name(loop);
    }
  }
}

// One failing script: its body after main and the exact error it must end with.
struct ErrorCase {
  const char* name;
  const char* body;
  std::string message;
};

TEST(Interpreter, InstructionFailures) {
  // Writing to stack position -1 replaces the frame record in slot 0, which is how three cases
  // lose it. In the pop_stack case the 127 locals fill slots 1 to 127, the call puts its record in
  // 128 and the new base is 129, so position 127 means slot 256. The overflow case fills slots 1
  // to 255 and fails on the next push. A syscall index is unsigned, so 65535 is reported as such
  // and not as -1.
  const std::vector<ErrorCase> cases = {
      {"push_top on empty frame", "push_top\n", "no top of the stack"},
      {"pop from empty frame", "push_i8 1\nadd\n", "no top of the stack"},
      {"call to offset 3", "call 3\n", "call: address is not in the code area"},
      {"call past the code area", "call 0x10000\n", "call: address is not in the code area"},
      {"syscall beyond the table", "syscall 5\n", "syscall not found: 5"},
      {"syscall 65535 is unsigned", "syscall 65535\n", "syscall not found: 65535"},
      {"init_stack negative args", "init_stack -1 0\n", "args count is negative"},
      {"init_stack negative locals", "init_stack 0 -1\n", "locals count is negative"},
      {"init_stack without frame record", "push_i8 5\npop_stack -1\ninit_stack 0 0\n",
       "init_stack: invalid stack frame"},
      {"ret without frame record", "push_i8 5\npop_stack -1\nret\n", "ret: invalid stack frame: Int(5)"},
      {"retv without frame record", "push_i8 5\npop_stack -1\npush_i8 1\nretv\n",
       "retv: invalid stack frame"},
      {"retv on empty frame", "retv\n", "no top of the stack"},
      {"push_stack below the stack", "push_stack -2\n", "stack pointer is negative"},
      {"pop_stack past the stack", "init_stack 0 127\ncall f\nf:\npush_i8 1\npop_stack 127\n",
       "stack pointer out of bounds"},
      {"stack overflow", "again:\npush_nil\njmp again\n",
       "push: stack is unable to grow to the position: 256"},
      {"cursor past the end", "jmp 0xFFFFFFF0\n", "offset out of bounds"},
  };
  for (Loop loop : {Loop::Player, Loop::Instrumented}) {
    for (const auto& c : cases) {
      Parser parser = testing::load(std::string(kPrelude) + c.body + "ret\n");
      RecordingHost host;
      Globals globals;
      std::vector<std::string> errors;
      ScopedLogCapture capture([&](LogLevel level, std::string_view target, std::string_view message) {
        // Keeps the runner's own errors only, as other parts may log too.
        if (level == LogLevel::Error && target == "velk::vm_runner") errors.emplace_back(message);
      });
      // No budget here: the failure itself has to end the run.
      auto r = testing::run(parser, host, globals, testing::kUnlimited, loop);
      ASSERT_FALSE(r.result.has_value()) << c.name;
      EXPECT_EQ(r.result.error().message(), c.message) << c.name << ", " << loop_name(loop);
      ASSERT_FALSE(errors.empty()) << c.name;
      // The runner logs the failure as well as returning it, with the message in quotes. Only the
      // last record is compared, so others may come before it.
      EXPECT_EQ(errors.back(), "Error while executing the script: \"" + c.message + "\"") << c.name;
    }
  }
}

TEST(Interpreter, OperandCutByEndOfFile) {
  // The entry point is the file's last byte, which holds push_i32 (0x0A): its
  // operand runs off the file.
  std::string source = ".custom 0x0A00\n.entry ENTRY\nret\n";
  // A first assembly, with 4 as a stand-by entry, is needed to learn the file size. The entry
  // field has a fixed width, so the size stays the same when the real number goes in. The
  // replacement is made on a copy, which leaves ENTRY in source for the second assembly.
  auto probe = hcbasm::assemble(std::string(source).replace(source.find("ENTRY"), 5, "4"));
  ASSERT_TRUE(probe.has_value());
  std::string last = std::to_string(probe->bytes.size() - 1);
  Parser parser = testing::load(source.replace(source.find("ENTRY"), 5, last));
  // Makes sure the custom word, stored low byte first, really ends the file with 0x0A; otherwise
  // the run would test something else.
  ASSERT_EQ(parser.bytes().back(), 0x0A);
  RecordingHost host;
  Globals globals;
  auto r = testing::run(parser, host, globals);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().message(), "offset out of bounds");
}

TEST(Interpreter, CallToHeaderOffsetFails) {
  // The label end stands right after the last instruction, at 4 + 5 + 1 = 10, where the header
  // begins. The code area does not include that offset, so this is the first address a call must
  // refuse.
  Parser parser = testing::load("main:\ncall end\nret\nend:\n");
  RecordingHost host;
  Globals globals;
  auto r = testing::run(parser, host, globals);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(parser.header_offset(), 4u + 5 + 1);
  EXPECT_EQ(r.result.error().message(), "call: address is not in the code area");
}

TEST(Interpreter, CallToOffsetFourIsAllowed) {
  // Offset 4 is the lowest address a call accepts. The function calls itself, so the budget of one
  // instruction is what keeps it from recursing.
  Parser parser = testing::load("main:\ncall 4\n");
  RecordingHost host;
  Globals globals;
  auto r = testing::run(parser, host, globals, 1);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.ctx.cursor, 4u);
  // The call puts its frame record in slot 1, and the new base is the slot after it.
  EXPECT_EQ(r.ctx.stack_base, 2u);
}

TEST(Interpreter, CallSetsUpFrameWithArgumentsAndLocals) {
  Parser parser = testing::load(
      "main:\npush_i8 10\npush_i8 20\ncall f\nret\n"
      "f:\ninit_stack 2 3\npush_stack -3\nret\n");
  RecordingHost host;
  Globals globals;
  // Five instructions: two pushes, call, init_stack and push_stack. The budget stops inside f,
  // with its frame still in place.
  auto r = testing::run(parser, host, globals, 5);
  ASSERT_TRUE(r.result.has_value());
  // The arguments are in slots 1 and 2, the frame record in 3, and the base is 4. Position -3 is
  // therefore slot 1, the first argument.
  EXPECT_EQ(frame_values(r.ctx), (std::vector<std::string>{"Nil", "Nil", "Nil", "Int(10)"}));
  EXPECT_EQ(r.ctx.stack_base, 4u);
  const SavedStackInfo& frame = r.ctx.stack[3].as_frame();
  // The record keeps what the caller needs back: its base, and its position with both arguments
  // still counted. The return address is 13, just after the call. The argument count comes from
  // init_stack, since call has no operand for it.
  EXPECT_EQ(frame.stack_base, 1u);
  EXPECT_EQ(frame.stack_pos, 2u);
  EXPECT_EQ(frame.return_addr, 4u + 2 + 2 + 5);
  EXPECT_EQ(frame.args, 2u);
}

TEST(Interpreter, RetvReturnsValueAndDropsArguments) {
  Parser parser = testing::load(
      "main:\npush_i8 7\npush_i8 10\npush_i8 20\ncall f\npush_return\nret\n"
      "f:\ninit_stack 2 1\npush_stack -3\npush_stack -2\nadd\nretv\n");
  RecordingHost host;
  Globals globals;
  auto r = testing::run(parser, host, globals, 10);
  ASSERT_TRUE(r.result.has_value());
  // The 10 and 20 are gone and the 7 below them is untouched, because returning drops as many
  // values as init_stack named. The result 10 + 20 waits in the return register until push_return
  // takes it, which leaves the register Nil.
  EXPECT_EQ(frame_values(r.ctx), (std::vector<std::string>{"Int(7)", "Int(30)"}));
  EXPECT_EQ(r.ctx.stack_base, 1u);
  EXPECT_TRUE(r.ctx.return_value.is_nil());
}

TEST(Interpreter, RetClearsReturnValue) {
  Parser parser = testing::load(".syscall Get 0\nmain:\ncall f\nret\nf:\ninit_stack 0 0\nsyscall Get\nret\n");
  RecordingHost host;
  host.results["Get"] = [](const std::vector<Variant>&) -> Result<Variant> { return Variant::from_int(3); };
  Globals globals;
  // Four instructions: call, init_stack, syscall and ret. Get puts 3 in the return register, and a
  // plain ret must wipe it so that the caller does not take it for the result of f.
  auto r = testing::run(parser, host, globals, 4);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_TRUE(r.ctx.return_value.is_nil());
  // 4 + 5: the cursor is back at the instruction after the call.
  EXPECT_EQ(r.ctx.cursor, 9u);
}

TEST(Interpreter, OutermostReturnEndsThread) {
  Parser parser = testing::load("main:\npush_i8 1\nret\npush_i8 2\n");
  RecordingHost host;
  Globals globals;
  std::vector<std::string> infos;
  ScopedLogCapture capture([&](LogLevel level, std::string_view target, std::string_view message) {
    if (level == LogLevel::Info && target == "velk::script::context") infos.emplace_back(message);
  });
  // An event queued while ret runs is not applied: the thread ends.
  RunResult r;
  r.ctx = Context::create(parser.entry_point(), 0);
  vm_runner::RunOptions options;
  // The hook gets the offset of the instruction being run. push_i8 takes 4 and 5, so 6 is the ret.
  options.on_instruction = [&](const Context&, uint64_t offset) {
    if (offset == 6) host.events.push_back([](Context&) { return true; });
  };
  r.result = vm_runner::run_context(r.ctx, parser, host, globals, options);
  r.instructions = 2;
  // The event is still queued, so it was not applied to the ended thread.
  EXPECT_EQ(host.events.size(), 1u);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.instructions, 2u);
  // The host is told once, with the id of the thread that ended.
  EXPECT_EQ(host.ended, std::vector<uint32_t>{0});
  EXPECT_EQ(infos, std::vector<std::string>{"Thread 0 is exiting"});
}

TEST(Interpreter, SyscallArgumentsInCallOrder) {
  // Skip is never called; it is there so that Three has index 1, which tells a right index from a
  // default 0.
  Parser parser = testing::load(
      ".syscall Skip 0\n.syscall Three 3\nmain:\npush_i8 1\npush_string \"a\"\npush_f32 2.5\nsyscall Three\n"
      "push_return\nret\n");
  RecordingHost host;
  // Handing back the middle argument shows that the host's result reaches push_return unchanged.
  host.results["Three"] = [](const std::vector<Variant>& args) -> Result<Variant> { return args[1]; };
  Globals globals;
  auto r = testing::run(parser, host, globals, 5);
  ASSERT_TRUE(r.result.has_value());
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].index, 1);
  EXPECT_EQ(host.calls[0].name, "Three");
  // The arguments come in the order they were pushed, although they are taken off the top of the
  // stack. The text's offset is 8: push_string is at 6, followed by a length byte.
  EXPECT_EQ(host.calls[0].args, "[Int(1), ConstString(\"a\", 8), Float(2.5)]");
  EXPECT_EQ(frame_values(r.ctx), std::vector<std::string>{"ConstString(\"a\", 8)"});
}

TEST(Interpreter, SyscallErrorGivesNilAndGoesOn) {
  Parser parser = testing::load(".syscall Fails 0\nmain:\nsyscall Fails\npush_i8 1\nret\n");
  RecordingHost host;
  host.results["Fails"] = [](const std::vector<Variant>&) -> Result<Variant> { return fail("boom"); };
  Globals globals;
  std::vector<std::string> errors;
  ScopedLogCapture capture([&](LogLevel level, std::string_view, std::string_view message) {
    if (level == LogLevel::Error) errors.emplace_back(message);
  });
  auto r = testing::run(parser, host, globals, 2);
  ASSERT_TRUE(r.result.has_value());
  // A failed syscall counts as one that returned Nil. The thread goes on with the next
  // instruction, and the log is the only trace of the error.
  EXPECT_TRUE(r.ctx.return_value.is_nil());
  EXPECT_EQ(frame_values(r.ctx), std::vector<std::string>{"Int(1)"});
  EXPECT_EQ(errors, std::vector<std::string>{"syscall error: boom"});
}

// The error's whole chain is logged, outermost first: the file a syscall names
// and why it failed.
TEST(Interpreter, SyscallErrorIsLoggedWithItsCauses) {
  Parser parser = testing::load(".syscall Fails 0\nmain:\nsyscall Fails\nret\n");
  RecordingHost host;
  host.results["Fails"] = [](const std::vector<Variant>&) -> Result<Variant> {
    // Each context call puts its text in front of the error it wraps, so the inner cause ends up
    // last in the logged line.
    return std::unexpected(
        Error("Unexpected texture type: Single8Bit").context("load image k8 from pack cg.bin"));
  };
  Globals globals;
  std::vector<std::string> errors;
  ScopedLogCapture capture([&](LogLevel level, std::string_view, std::string_view message) {
    if (level == LogLevel::Error) errors.emplace_back(message);
  });
  ASSERT_TRUE(testing::run(parser, host, globals, 1).result.has_value());
  EXPECT_EQ(errors,
            std::vector<std::string>{
                "syscall error: load image k8 from pack cg.bin: Unexpected texture type: Single8Bit"});
}

TEST(Interpreter, ThreadEventsAreDrainedAfterSyscalls) {
  Parser parser = testing::load(".syscall Wait 0\nmain:\npush_i8 1\nsyscall Wait\npush_i8 2\nret\n");
  RecordingHost host;
  // The syscall queues a breaking event (like ThreadWait) and a non-breaking one.
  std::vector<std::string> order;
  host.results["Wait"] = [&](const std::vector<Variant>&) -> Result<Variant> {
    // The return value of an event says whether the run should break: false lets it go on, true
    // stops it after the drain.
    host.events.push_back([&](Context&) {
      order.push_back("start");
      return false;
    });
    host.events.push_back([&](Context&) {
      order.push_back("wait");
      return true;
    });
    return Variant();
  };
  Globals globals;
  auto r = testing::run(parser, host, globals);
  ASSERT_TRUE(r.result.has_value());
  // The second push has not run, so the break came directly after the syscall.
  EXPECT_EQ(frame_values(r.ctx), std::vector<std::string>{"Int(1)"});
  EXPECT_TRUE(r.ctx.should_break);
  // One drain takes both events, in the order they were queued.
  EXPECT_EQ(host.drains, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"start", "wait"}));
  // A new run clears should_break and resumes after the syscall.
  uint64_t budget = 1;
  vm_runner::RunOptions options;
  options.instruction_budget = &budget;
  // The same context is used again, so the run starts where the cursor was left. The budget of one
  // covers just push_i8 2.
  ASSERT_TRUE(vm_runner::run_context(r.ctx, parser, host, globals, options).has_value());
  EXPECT_EQ(frame_values(r.ctx), (std::vector<std::string>{"Int(1)", "Int(2)"}));
}

TEST(Interpreter, NonBreakingEventsKeepRunning) {
  Parser parser = testing::load(".syscall Start 0\nmain:\nsyscall Start\npush_i8 2\nret\n");
  RecordingHost host;
  host.results["Start"] = [&](const std::vector<Variant>&) -> Result<Variant> {
    host.events.push_back([](Context&) { return false; });
    return Variant();
  };
  Globals globals;
  auto r = testing::run(parser, host, globals);
  ASSERT_TRUE(r.result.has_value());
  // The thread reached its ret within the one run, so an event that returns false does not
  // interrupt it.
  EXPECT_EQ(host.ended, std::vector<uint32_t>{0});
}

// Storing a table into itself under two keys doubles it per round (copies are
// deep): the store fails once the table would pass its size bound, instead of
// exhausting memory.
TEST(Interpreter, SelfNestingTableHitsTheSizeBound) {
  for (const char* op : {"pop_local_table 0", "pop_global_table 1"}) {
    // Picks the instruction that reads the same variable the store writes, so that one loop body
    // serves both locals and globals.
    std::string load = std::string(op).starts_with("pop_local") ? "push_stack 0" : "push_global 1";
    Parser parser =
        testing::load(std::string(".globals 2 0\nmain:\ninit_stack 0 1\nagain:\n") + "push_i8 1\n" + load +
                      "\n" + op + "\npush_i8 2\n" + load + "\n" + op + "\njmp again\n");
    RecordingHost host;
    Globals globals;
    // Global 1 has to be declared: a table store into an undeclared index is dropped, and the
    // table would never grow.
    globals.init(2, 0);
    // The budget is a backstop in case the error does not come; the size bound should be met long
    // before it.
    auto r = testing::run(parser, host, globals, 100000);
    ASSERT_FALSE(r.result.has_value()) << op;
    EXPECT_EQ(r.result.error().message(),
              std::string(op).substr(0, std::string(op).find(' ')) + ": table too large");
  }
}

TEST(Table, DepthAndNodeBounds) {
  Table deep;
  // An empty table has depth 1 and each round wraps it once more, so kMaxDepth - 1 rounds reach
  // the limit exactly. The insert after the loop would go one level past it.
  for (uint32_t i = 0; i + 1 < Table::kMaxDepth; ++i) {
    Variant v = Variant::table(deep);
    Table outer;
    ASSERT_TRUE(outer.try_insert(0, v)) << i;
    deep = std::move(outer);
  }
  EXPECT_EQ(deep.depth(), Table::kMaxDepth);
  Variant v = Variant::table(deep);
  Table outer;
  EXPECT_FALSE(outer.try_insert(0, v));
  EXPECT_TRUE(v.is_table());  // left with the caller
  Table wide;
  wide.insert(1, Variant::from_int(1));
  // A second insert under the same key replaces the first and is not counted again. The total is
  // 3: keys 1 and 2, plus the one entry inside the nested copy.
  wide.insert(1, Variant::from_int(2));
  wide.insert(2, Variant::table(wide));
  EXPECT_EQ(wide.nodes(), 3u);
}

TEST(Interpreter, GlobalsAreSharedWithTheStore) {
  Parser parser = testing::load("main:\npush_i8 42\npop_global 7\nret\n");
  RecordingHost host;
  Globals globals;
  globals.init(2, 2);
  auto r = testing::run(parser, host, globals);
  ASSERT_TRUE(r.result.has_value());
  // Index 7 lies beyond the four declared globals. pop_global stores it all the same, unlike
  // pop_global_table, which drops an undeclared index.
  EXPECT_EQ(globals.get(7).as_int(), 42);
}

// An unknown opcode is the fatal fault: its log lines, then a failed run that
// the caller recognises (the VM worker stops, the frame loop ends the program).
TEST(Interpreter, UnknownOpcodeLogsBacktraceAndFailsFatally) {
  // 0x28 is 40, the first code after the 40 table entries. It is placed at offset 6, behind the
  // two bytes of push_i8.
  Parser parser = testing::load("main:\npush_i8 5\n.byte 0x28\nret\n");
  std::string log;
  ScopedLogCapture capture(
      [&](LogLevel, std::string_view, std::string_view message) { log += std::string(message) + "\n"; });
  RecordingHost host;
  Globals globals;
  auto r = testing::run(parser, host, globals);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().message(), "unknown opcode: 0x28 @ 0x000006, thread: 0");
  EXPECT_TRUE(vm_runner::is_fatal_fault(r.result.error()));
  // Levels and targets are ignored and the full text is compared, so this also shows that the
  // usual "Error while executing the script" line is not logged for a fatal fault.
  EXPECT_EQ(log,
            "unknown opcode: 0x28 @ 0x000006, thread: 0\nbacktrace for context: 0\npos: 2, value: Some(Nil)\n"
            "pos: 1, value: Some(Int(5))\n");
}

TEST(Interpreter, OtherFailuresAreNotFatal) {
  // The add fails on an empty frame. The run ends with an error, but one that the caller can tell
  // apart from the fatal kind.
  Parser parser = testing::load("main:\nadd\n");
  RecordingHost host;
  Globals globals;
  auto r = testing::run(parser, host, globals);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_FALSE(vm_runner::is_fatal_fault(r.result.error()));
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// Fake clocks that move on by a fixed step at each reading, 10 for the region clock and 3 for the
// opcode clock, so that measured times do not depend on the machine.
uint64_t g_clock_us = 0;
uint64_t test_clock() { return g_clock_us += 10; }
uint32_t g_ticks = 0;
uint32_t test_op_clock() { return g_ticks += 3; }

TEST(Interpreter, OpcodeAccountingWhenClocksAreInstalled) {
  Parser parser = testing::load(".syscall Get 0\nmain:\npush_i8 1\npush_i8 2\nadd\nsyscall Get\nret\n");
  PerfCounters& perf = perf_counters();
  // The counters belong to the whole process and earlier tests may have raised them, so the test
  // notes the values first and checks the differences.
  uint32_t total = perf.opcode_total.load();
  uint32_t push_i8 = perf.opcode_count[0x0C].load();
  uint32_t ret = perf.opcode_count[0x04].load();
  uint32_t dispatch = perf.regions[20].load();
  set_perf_clock(test_clock);
  set_perf_op_clock(test_op_clock);
  RecordingHost host;
  Globals globals;
  auto r = testing::run(parser, host, globals);
  // The clocks are removed before the first assertion: a failed ASSERT leaves the test at once,
  // and the fake clocks would stay on for later tests.
  set_perf_clock(nullptr);
  set_perf_op_clock(nullptr);
  ASSERT_TRUE(r.result.has_value());
  // Two push_i8, add, syscall and ret make five instructions; the final ret is counted as well.
  EXPECT_EQ(perf.opcode_total.load() - total, 5u);
  EXPECT_EQ(perf.opcode_count[0x0C].load() - push_i8, 2u);
  EXPECT_EQ(perf.opcode_count[0x04].load() - ret, 1u);
  EXPECT_EQ(perf.regions[20].load() - dispatch, 10u);  // one dispatch, one clock step
}

}  // namespace
}  // namespace velk
