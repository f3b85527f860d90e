// The thread, flag, utility and timer syscalls called through the dispatcher.
#include <gtest/gtest.h>

#include "world_support.hpp"

namespace velk {
namespace {

using test::call;
using test::F;
using test::I;
using test::LogCapture;
using test::N;
using test::S;
using test::T;

// Comparing the debug text checks type and value at once: Int(1), Float(1.5) and True cannot be
// mistaken for one another.
std::string dbg(const Variant& v) { return v.debug(); }

// [SECTION] Flags

TEST(FlagSyscalls, SetGetAndClear) {
  World w;
  EXPECT_EQ(dbg(call(w, "FlagGet", {I(2047)})), "Nil");
  call(w, "FlagSet", {I(9), I(0)});  // any non-Nil value sets, Int 0 included
  // Flag 9 lives in byte 9 >> 3 = 1 at bit 9 & 7 = 1, hence the value 0x02.
  EXPECT_EQ(w.flags.at(1), 0x02);
  EXPECT_EQ(dbg(call(w, "FlagGet", {I(9)})), "True");
  // Flag 8 shares byte 1 with flag 9 but sits at bit 0, so setting one must not show through the
  // other.
  EXPECT_EQ(dbg(call(w, "FlagGet", {I(8)})), "Nil");
  call(w, "FlagSet", {I(9)});  // missing value reads as Nil: clears
  EXPECT_EQ(dbg(call(w, "FlagGet", {I(9)})), "Nil");
  EXPECT_EQ(w.flags.at(1), 0);  // the byte stays, with 0
  call(w, "FlagSet", {I(2047), T()});
  // The highest valid flag: 2047 >> 3 = 255 and 2047 & 7 = 7, so the last byte gets its top bit.
  EXPECT_EQ(w.flags.at(255), 0x80);
}

TEST(FlagSyscalls, RefusedArguments) {
  struct Case {
    const char* name;
    Variant id;
    std::string message;
  };
  const Case cases[] = {
      {"FlagSet", S("1"), "set_flag: Invalid id_bit_pos type"},
      {"FlagSet", I(2048), "set_flag: invalid id_bit_pos : 2048"},
      {"FlagSet", I(-1), "set_flag: invalid id_bit_pos : -1"},
      {"FlagGet", F(1), "get_flag: Invalid id_bit_pos type"},
      {"FlagGet", I(2048), "get_flag: invalid id_bit_pos : 2048"},
  };
  // A new World for each case keeps the flags empty beforehand, so a refused call that still
  // stored a byte would be caught.
  for (const Case& c : cases) {
    World w;
    LogCapture log;
    // T() is passed to FlagGet as well; the expected message is still about the id alone.
    EXPECT_TRUE(call(w, c.name, {c.id, T()}).is_nil());
    EXPECT_TRUE(w.flags.empty());
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_EQ(lines[0].level, LogLevel::Error);
    EXPECT_EQ(lines[0].target, "velk::subsystem::components::syscalls::flag");
  }
}

// A script may fail the same calls in every step: whatever the call, each
// distinct line is written once and its repeats counted (written once a
// second with their count), so the log grows at a bounded rate.
TEST(SyscallErrors, ACallRefusedInEveryStepWritesOnlyTheFirstFewLines) {
  struct Case {
    const char* name;
    std::vector<Variant> args;
    std::string message;
  };
  const Case cases[] = {
      {"FlagSet", {I(2048), T()}, "set_flag: invalid id_bit_pos : 2048"},
      {"TimerSet", {I(16), I(10)}, "timer_set: id should be in range 0..16"},
      {"IntToText", {S("1"), I(1)}, "int_to_text: Invalid value type"},
      {"NoSuchCall", {}, "Syscall NoSuchCall not found"},
  };
  for (const Case& c : cases) {
    World w;
    LogCapture log;
    // The World and the arguments stay the same, so all hundred calls produce an identical message
    // and count as one line.
    for (int step = 0; step < 100; ++step) call(w, c.name, c.args);
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].message, c.message);
  }
}

// A step that fails one call twenty ways, and calls twenty unknown names,
// writes every one of the forty lines, in every handler family; the same
// step again writes none.
TEST(SyscallErrors, EveryDistinctRefusalOfAStepIsWritten) {
  World w;
  LogCapture log;
  std::vector<std::string> expected;
  // Only the first step adds to the expected list; the two later steps repeat the same forty
  // messages and must add nothing.
  for (int step = 0; step < 3; ++step) {
    for (int i = 0; i < 20; ++i) {
      // Starting at 2048, the first id out of range, makes every call a refusal, and i makes each
      // text distinct.
      call(w, "FlagSet", {I(2048 + i), T()});
      call(w, fmt::format("NoSuchCall{}", i), {});
      if (step == 0) {
        expected.push_back(fmt::format("set_flag: invalid id_bit_pos : {}", 2048 + i));
        expected.push_back(fmt::format("Syscall NoSuchCall{} not found", i));
      }
    }
  }
  std::vector<std::string> messages;
  for (const auto& line : log.take()) messages.push_back(line.message);
  // Comparing whole lists also checks the order: the flag and unknown-name lines alternate, as the
  // calls do.
  EXPECT_EQ(messages, expected);
}

// [SECTION] Numbers

TEST(UtilsSyscalls, IntToText) {
  // The width is a minimum that includes the minus sign: -12 at width 5 becomes -0012, with the
  // zeros after the sign, while 123456 at width 2 is left whole. A value or width that is not an
  // Int gives Nil.
  struct Case {
    Variant value, width;
    std::string expected;
  };
  const Case cases[] = {
      {I(7), I(3), R"(String("007"))"},
      {I(-12), I(5), R"(String("-0012"))"},
      {I(123456), I(2), R"(String("123456"))"},
      {I(-5), I(3), R"(String("-05"))"},
      {I(42), I(0), R"(String("42"))"},
      {I(42), I(-4), R"(String("42"))"},  // negative width: none
      {I(7), N(), "Nil"},
      {S("7"), I(3), "Nil"},
  };
  World w;
  for (const Case& c : cases) EXPECT_EQ(dbg(call(w, "IntToText", {c.value, c.width})), c.expected);
  // The text is the digit 1 behind 65534 zeros, so its size equals the clamped width.
  EXPECT_EQ(call(w, "IntToText", {I(1), I(70000)}).text().size(), 65535u);  // clamped to 65535
}

TEST(UtilsSyscalls, FloatToInt) {
  // Fractions are cut toward zero, so -2.9 gives -2 and not -3. NaN gives 0, and values outside
  // the int32 range stop at its ends: 2147483648 is one past INT32_MAX and comes back as
  // INT32_MAX.
  struct Case {
    Variant value;
    int32_t expected;
  };
  const Case cases[] = {
      {F(2.9f), 2},
      {F(-2.9f), -2},
      {F(std::nanf("")), 0},
      {F(2147483648.0f), INT32_MAX},
      {F(1e20f), INT32_MAX},
      {F(-2147483648.0f), INT32_MIN},
      {F(-1e20f), INT32_MIN},
      {I(3), 0},
      {N(), 0},
  };
  World w;
  for (const Case& c : cases) {
    Variant v = call(w, "FloatToInt", {c.value});
    // Even a refused argument yields an Int, here 0, where the other syscalls in these tests yield
    // Nil.
    ASSERT_TRUE(v.is_int());
    EXPECT_EQ(v.as_int(), c.expected) << c.value.debug();
  }
  LogCapture log;
  // The wrong type is repeated under a log capture because the 0 it returns looks like a valid
  // result; only the warning tells them apart.
  call(w, "FloatToInt", {I(3)});
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "float_to_int: Invalid value type");
  EXPECT_EQ(lines[0].level, LogLevel::Warn);
}

TEST(UtilsSyscalls, RandStaysInZeroToOne) {
  World w;
  // The values are random, so the test samples many and checks only the bounds, with both ends
  // allowed.
  for (int i = 0; i < 1000; ++i) {
    Variant v = call(w, "Rand");
    ASSERT_TRUE(v.is_float());
    EXPECT_GE(v.as_float(), 0.0f);
    EXPECT_LE(v.as_float(), 1.0f);
  }
}

// [SECTION] Debug output

TEST(UtilsSyscalls, DebmessAndBreakpoint) {
  struct Case {
    std::vector<Variant> args;
    std::string message;
    LogLevel level;
  };
  std::vector<Case> cases;
  cases.push_back({{S("hp"), I(5)}, "DEBUG => hp: Int(5)", LogLevel::Info});
  // This message is a constant string and not one built at run time, and the missing second
  // argument prints as Nil.
  cases.push_back({{Variant::const_string("msg", 12)}, "DEBUG => msg: Nil", LogLevel::Info});
  cases.push_back({{S("f"), F(1.5f)}, "DEBUG => f: Float(1.5)", LogLevel::Info});
  cases.push_back({{S("s"), S("a")}, "DEBUG => s: String(\"a\")", LogLevel::Info});
  // A message that is not a string is refused with an error, and the second argument is not
  // printed.
  cases.push_back({{I(1), I(2)}, "debug_message: Invalid message type", LogLevel::Error});
  for (const Case& c : cases) {
    World w;
    LogCapture log;
    EXPECT_TRUE(call(w, "Debmess", c.args).is_nil());
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].target, "velk::subsystem::components::syscalls::utils");
  }
  World w;
  LogCapture log;
  EXPECT_TRUE(call(w, "BREAKPOINT", {I(1)}).is_nil());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Break point"});
}

// [SECTION] Thread syscalls: argument checks and the event each queues

TEST(ThreadSyscalls, QueueOneEventOrLogAndQueueNone) {
  using K = ThreadEventKind;
  // The two numbers in an event change meaning with its kind: Start holds the thread id and the
  // address, Wait and Sleep hold the time first, and Exit holds 1 and the id when an Int is given
  // but 0 and 0 otherwise.
  struct Case {
    const char* name;
    std::vector<Variant> args;
    std::optional<ThreadEvent> event;
    std::string message;  // empty: none
  };
  // The rows fix the order of the ThreadStart checks: id type, then address type, then id range.
  // So id 40 with a string address reports the address, and only with an Int address does the id
  // fail. Negative numbers are treated differently too: Sleep takes -1 as 0xFFFFFFFF, while Wait
  // refuses -5.
  const std::vector<Case> cases = {
      {"ThreadStart", {I(3), I(120)}, ThreadEvent{K::Start, 3, 120}, ""},
      {"ThreadStart", {I(0), I(-1)}, ThreadEvent{K::Start, 0, 0xFFFFFFFF}, ""},
      {"ThreadStart", {F(1), S("x")}, std::nullopt, "thread_start: invalid id type"},
      {"ThreadStart", {I(40), S("x")}, std::nullopt, "thread_start: invalid addr type"},
      {"ThreadStart", {I(40), I(4)}, std::nullopt, "thread_start: invalid id"},
      {"ThreadStart", {I(-1), I(4)}, std::nullopt, "thread_start: invalid id"},
      {"ThreadWait", {I(100)}, ThreadEvent{K::Wait, 100, 0}, ""},
      {"ThreadWait", {I(0)}, ThreadEvent{K::Wait, 0, 0}, ""},
      {"ThreadWait", {I(-5)}, std::nullopt, "thread_wait: invalid time"},
      {"ThreadWait", {}, std::nullopt, "thread_wait: invalid time type"},
      {"ThreadSleep", {I(-1)}, ThreadEvent{K::Sleep, 0xFFFFFFFF, 0}, ""},
      {"ThreadSleep", {F(1)}, std::nullopt, "thread_sleep: invalid id type"},
      {"ThreadRaise", {I(0)}, ThreadEvent{K::Raise, 0, 0}, ""},
      {"ThreadRaise", {N()}, std::nullopt, "thread_raise: invalid id type"},
      {"ThreadNext", {I(9), S("ignored")}, ThreadEvent{K::Next, 0, 0}, ""},
      {"ThreadExit", {}, ThreadEvent{K::Exit, 0, 0}, ""},
      {"ThreadExit", {N()}, ThreadEvent{K::Exit, 0, 0}, ""},
      {"ThreadExit", {F(2)}, ThreadEvent{K::Exit, 0, 0}, ""},
      {"ThreadExit", {I(31)}, ThreadEvent{K::Exit, 1, 31}, ""},
      {"ThreadExit", {I(32)}, std::nullopt, "thread_exit: invalid id"},
      {"ThreadExit", {I(-1)}, std::nullopt, "thread_exit: invalid id"},
  };
  for (const Case& c : cases) {
    World w;
    LogCapture log;
    EXPECT_TRUE(call(w, c.name, c.args).is_nil()) << c.name;
    if (c.event) {
      // The size is asserted first, because front() on an empty queue would be undefined
      // behaviour.
      ASSERT_EQ(w.thread_events.size(), 1u) << c.name;
      EXPECT_EQ(w.thread_events.front(), *c.event) << c.name << " " << debug_list(c.args);
    } else {
      EXPECT_TRUE(w.thread_events.empty()) << c.name;
    }
    auto lines = log.take();
    if (c.message.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.message;
      EXPECT_EQ(lines[0].message, c.message);
      EXPECT_EQ(lines[0].level, LogLevel::Error);
      EXPECT_EQ(lines[0].target, "velk::subsystem::components::syscalls::thread");
    }
  }
}

// [SECTION] Timers

TEST(TimerSyscalls, ClampAfterTheLimit) {
  World w;
  call(w, "TimerSet", {I(3), I(100)});
  struct Frame {
    uint64_t ms;
    // raw is TimerGet with Nil and gives the elapsed time, or 0 once the timer has stopped. scaled
    // is TimerGet with 1000 and gives elapsed * 1000 / limit: 40 of 100 gives 400, and a stopped
    // timer gives the full 1000.
    std::string raw, scaled;
  };
  // The third 40 ms frame passes the limit: elapsed is clamped and the timer stops.
  const Frame frames[] = {
      {40, "Int(40)", "Int(400)"}, {40, "Int(80)", "Int(800)"}, {40, "Int(0)", "Int(1000)"}};
  for (const Frame& f : frames) {
    w.timer_manager.tick(f.ms);
    // Both reads follow one tick, so they also show that reading a timer does not change it.
    EXPECT_EQ(dbg(call(w, "TimerGet", {I(3), N()})), f.raw);
    EXPECT_EQ(dbg(call(w, "TimerGet", {I(3), I(1000)})), f.scaled);
  }
}

TEST(TimerSyscalls, ReachingTheLimitExactlyStopsOnlyAtTheNextFrame) {
  World w;
  call(w, "TimerSet", {I(0), I(100)});
  // The elapsed time equals the limit without passing it, so the timer still counts as running and
  // the raw read gives 100 instead of 0.
  w.timer_manager.tick(100);
  EXPECT_EQ(dbg(call(w, "TimerGet", {I(0), N()})), "Int(100)");
  EXPECT_EQ(dbg(call(w, "TimerGet", {I(0), I(100)})), "Int(100)");
  // One more millisecond takes it past the limit, and the raw read drops to 0.
  w.timer_manager.tick(1);
  EXPECT_EQ(dbg(call(w, "TimerGet", {I(0), N()})), "Int(0)");
}

TEST(TimerSyscalls, SuspendOnlyTrueResumes) {
  World w;
  call(w, "TimerSet", {I(1), I(1000)});
  // The argument is a switch and not a timer id: Int 1 suspends, and True below resumes timer 1
  // without naming it.
  call(w, "TimerSuspend", {I(1)});
  w.timer_manager.tick(50);
  EXPECT_EQ(dbg(call(w, "TimerGet", {I(1), N()})), "Int(0)");
  call(w, "TimerSuspend", {T()});
  w.timer_manager.tick(50);
  // Time that passes while suspended is lost, not made up later: of the two 50 ms ticks only the
  // second counts.
  EXPECT_EQ(dbg(call(w, "TimerGet", {I(1), N()})), "Int(50)");
}

TEST(TimerSyscalls, ErrorsAreLoggedAndYieldNil) {
  struct Case {
    const char* name;
    std::vector<Variant> args;
    std::string message;  // empty: Nil without a message
  };
  // The upper end in the id message is exclusive, so 16 itself is refused. A TimerGet scale of 0
  // or 10001 gives Nil silently, unlike a missing argument, which is logged.
  const std::vector<Case> cases = {
      {"TimerSet", {I(16), I(10)}, "timer_set: id should be in range 0..16"},
      {"TimerSet", {I(-1), I(10)}, "timer_set: id should be in range 0..16"},
      {"TimerSet", {I(0), I(0)}, "timer_set: resolution should be in range 1..100000"},
      {"TimerSet", {I(0), I(100001)}, "timer_set: resolution should be in range 1..100000"},
      {"TimerSet", {S("0"), I(10)}, "timer_set: invalid id type"},
      {"TimerSet", {I(0)}, "timer_set: invalid number of arguments"},
      {"TimerGet", {I(0)}, "timer_get: invalid number of arguments"},
      {"TimerGet", {I(0), I(0)}, ""},
      {"TimerGet", {I(0), I(10001)}, ""},
      {"TimerSuspend", {}, "timer_suspend: invalid number of arguments"},
  };
  for (const Case& c : cases) {
    World w;
    LogCapture log;
    EXPECT_TRUE(call(w, c.name, c.args).is_nil()) << c.name;
    auto lines = log.take();
    if (c.message.empty()) {
      EXPECT_TRUE(lines.empty());
      // There is no line to inspect, and lines[0] below would read past the end of an empty list.
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_EQ(lines[0].level, LogLevel::Error);
    EXPECT_EQ(lines[0].target, "velk::subsystem::components::syscalls::timer");
  }
  World w;
  EXPECT_EQ(dbg(call(w, "TimerGet", {I(5), N()})), "Int(0)");  // never set
  // A timer that was never set reads like one that has stopped: 0 raw, and the whole scale when
  // scaled.
  EXPECT_EQ(dbg(call(w, "TimerGet", {I(5), I(250)})), "Int(250)");
}

}  // namespace
}  // namespace velk
