// The scheduler through the real "velk-vm" worker: each test builds a game
// directory, runs it with HeadlessVm and steps it with chosen frame times.
// Threads report that they ran through Debmess ("DEBUG => name: ...").
#include <gtest/gtest.h>

#include "utils/log_repeat.hpp"
#include "world_support.hpp"

namespace velk {
namespace {

using test::GameDir;
using test::LogCapture;
using test::looping_body;
using Texts = std::vector<std::string>;

// Syscall indexes of test::kSyscalls.
constexpr const char* kExitWithId = "6";

class Scheduler : public ::testing::Test {
 protected:
  // Opens `source` (test::kSyscalls is prepended) and returns the driver.
  void open(const std::string& source) {
    dir_ = std::make_unique<GameDir>(std::string(test::kSyscalls) + source);
    auto vm = HeadlessVm::open(dir_->path());
    ASSERT_TRUE(vm) << vm.error().message();
    vm_ = std::move(*vm);
  }
  // One step of `ms`; the Debmess texts it logged, in order.
  Texts step(uint64_t ms) {
    log_.take();
    EXPECT_TRUE(vm_->tick(ms));
    if (std::getenv("WORLD_TEST_DUMP")) {
      auto lines = log_.take();
      Texts out;
      for (auto& l : lines) {
        fprintf(stderr, "  [%s] %s\n", l.target.c_str(), l.message.c_str());
        if (l.message.rfind("DEBUG => ", 0) == 0) out.push_back(l.message.substr(9, l.message.find(':') - 9));
      }
      fprintf(stderr, "---- step end\n");
      return out;
    }
    return log_.debug_texts();
  }
  void set_flag(int n) {
    vm_->with_world(
        [&](World& w) { w.flags[static_cast<uint8_t>(n >> 3)] |= static_cast<uint8_t>(1 << (n & 7)); });
  }
  void push_event(ThreadEvent e) {
    vm_->with_world([&](World& w) { w.thread_events.push_back(e); });
  }
  HudThreadView hud() {
    return vm_->with_world([](World& w) { return w.hud_thread_view; });
  }

  test::TestModeEnv test_mode_;
  LogCapture log_;
  std::unique_ptr<GameDir> dir_;
  std::unique_ptr<HeadlessVm> vm_;
};

// [SECTION] Start

TEST_F(Scheduler, StartedHigherIdsRunInTheSameStepLowerIdsInTheNext) {
  // Thread 0 starts 2; thread 2 starts 1 (lower) and 3 (higher) in its first run.
  open(looping_body("t1", "t1") + looping_body("t3", "t3") +
       "t2:\n push_i8 1\n push_i32 @t1\n syscall ThreadStart\n"
       " push_i8 3\n push_i32 @t3\n syscall ThreadStart\n jmp t2_body\n" +
       looping_body("t2_body", "t2") + "main:\n push_i8 2\n push_i32 @t2\n syscall ThreadStart\n" +
       looping_body("m", "t0"));
  EXPECT_EQ(step(16), (Texts{"t0", "t2", "t3"}));
  EXPECT_EQ(step(16), (Texts{"t0", "t1", "t2", "t3"}));
}

TEST_F(Scheduler, StartingTheCallingThreadRestartsItAtOnce) {
  open(
      "again:\n push_string \"again\"\n push_nil\n syscall Debmess\n syscall ThreadNext\n jmp again\n"
      "main:\n push_string \"first\"\n push_nil\n syscall Debmess\n"
      " push_i8 0\n push_i32 @again\n syscall ThreadStart\n"
      " push_string \"never\"\n push_nil\n syscall Debmess\n ret\n");
  EXPECT_EQ(step(16), (Texts{"first", "again"}));
  EXPECT_EQ(step(16), (Texts{"again"}));
}

// [SECTION] Wait

TEST_F(Scheduler, WaitEndsInTheStepThatUsesUpItsTime) {
  open("main:\n push_string \"w\"\n push_nil\n syscall Debmess\n push_i8 100\n syscall ThreadWait\n" +
       looping_body("m", "after"));
  EXPECT_EQ(step(16), Texts{"w"});
  // 16 x 6 = 96 leaves 4 < 16: runnable again, and run, in the 7th step after the call.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(step(16), Texts{}) << "step " << i + 2;
  EXPECT_EQ(step(16), Texts{"after"});
}

TEST_F(Scheduler, WaitZeroGivesUpTheRestOfTheStep) {
  open(
      "main:\n push_string \"a\"\n push_nil\n syscall Debmess\n push_i8 0\n syscall ThreadWait\n"
      " push_string \"b\"\n push_nil\n syscall Debmess\n push_i8 0\n syscall ThreadWait\n ret\n");
  EXPECT_EQ(step(16), Texts{"a"});
  EXPECT_EQ(step(0), Texts{"b"});  // even a step of 0 ms
}

// [SECTION] Sleep and Raise

TEST_F(Scheduler, SleepCountsDownAndRaiseWakesSleepers) {
  // Thread 1 sleeps for ever (-1); thread 2 sleeps 40 ms; thread 0 raises once flag 5 is set.
  open("s1:\n push_string \"s1\"\n push_nil\n syscall Debmess\n push_i8 -1\n syscall ThreadSleep\n" +
       looping_body("s1w", "s1 woke") +
       "s2:\n push_string \"s2\"\n push_nil\n syscall Debmess\n push_i8 40\n syscall ThreadSleep\n" +
       looping_body("s2w", "s2 woke") +
       "main:\n push_i8 1\n push_i32 @s1\n syscall ThreadStart\n push_i8 2\n push_i32 @s2\n syscall "
       "ThreadStart\n"
       "loop:\n push_i8 5\n syscall FlagGet\n push_return\n jz idle\n push_i8 0\n syscall ThreadRaise\n"
       " push_string \"raised\"\n push_nil\n syscall Debmess\n"
       "idle:\n syscall ThreadNext\n jmp loop\n");
  EXPECT_EQ(step(16), (Texts{"s1", "s2"}));
  EXPECT_EQ(step(16), Texts{});
  EXPECT_EQ(step(16), Texts{});
  EXPECT_EQ(step(16), Texts{"s2 woke"});  // 40 - 16 - 16 = 8 <= 16
  EXPECT_EQ(step(1000), Texts{"s2 woke"});
  set_flag(5);
  // Raise breaks thread 0 at once; the woken thread 1 runs later in the same step.
  EXPECT_EQ(step(16), (Texts{"s1 woke", "s2 woke"}));
  EXPECT_EQ(step(16), (Texts{"raised", "s1 woke", "s2 woke"}));
}

// [SECTION] Next

TEST_F(Scheduler, NextYieldsUntilTheNextStep) {
  open(looping_body("main", "t0"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(step(16), Texts{"t0"});
}

// [SECTION] Suspend and Resume

TEST_F(Scheduler, SuspendHoldsAThreadUntilResume) {
  open(looping_body("t1", "t1") + "main:\n push_i8 1\n push_i32 @t1\n syscall ThreadStart\n" +
       looping_body("m", "t0"));
  EXPECT_EQ(step(16), (Texts{"t0", "t1"}));
  // A queued Suspend is applied after thread 0's next syscall (its Debmess),
  // which it breaks: thread 0 then yields at ThreadNext in the following step.
  push_event({ThreadEventKind::Suspend, 1, 0});
  EXPECT_EQ(step(16), Texts{"t0"});
  EXPECT_EQ(step(16), Texts{});
  EXPECT_EQ(step(16), Texts{"t0"});
  EXPECT_EQ(hud().entries[1].status, thread_status::kSuspend);
  // A Resume (as the scene update pushes them) applies before any thread runs.
  push_event({ThreadEventKind::Resume, 1, 0});
  EXPECT_EQ(step(16), (Texts{"t0", "t1"}));
  // A Resume for a thread that is not suspended changes nothing.
  push_event({ThreadEventKind::Resume, 1, 0});
  push_event({ThreadEventKind::Resume, 7, 0});
  EXPECT_EQ(step(16), (Texts{"t0", "t1"}));
  EXPECT_EQ(hud().entries[7].status, 0u);
}

TEST_F(Scheduler, ASuspendedWaitRunsOnlyAfterBothResumeAndTheWaitEnd) {
  open("t1:\n push_i8 50\n syscall ThreadWait\n" + looping_body("t1w", "t1") +
       "main:\n push_i8 1\n push_i32 @t1\n syscall ThreadStart\n" + looping_body("m", "t0"));
  EXPECT_EQ(step(16), Texts{"t0"});
  push_event({ThreadEventKind::Suspend, 1, 0});
  EXPECT_EQ(step(100), Texts{"t0"});  // the wait ends (Run set), but Suspend holds the thread
  EXPECT_EQ(hud().entries[1].status, thread_status::kSuspend | thread_status::kRun);
  EXPECT_EQ(step(16), Texts{});  // thread 0 yields where the Suspend broke it
  push_event({ThreadEventKind::Resume, 1, 0});
  EXPECT_EQ(step(16), (Texts{"t0", "t1"}));
}

// [SECTION] Exit

TEST_F(Scheduler, ExitOfThreadZeroStopsEveryThread) {
  open(looping_body("t1", "t1") + looping_body("t2", "t2") +
       "main:\n push_i8 1\n push_i32 @t1\n syscall ThreadStart\n push_i8 2\n push_i32 @t2\n syscall "
       "ThreadStart\n"
       "loop:\n push_i8 5\n syscall FlagGet\n push_return\n jz idle\n syscall ThreadExit\n"
       "idle:\n push_string \"t0\"\n push_nil\n syscall Debmess\n syscall ThreadNext\n jmp loop\n");
  EXPECT_EQ(step(16), (Texts{"t0", "t1", "t2"}));
  // Queued Suspend/Resume events of every thread go with it.
  set_flag(5);
  EXPECT_EQ(step(16), Texts{});
  EXPECT_EQ(step(16), Texts{});
  HudThreadView view = hud();
  for (const HudThreadEntry& e : view.entries) EXPECT_EQ(e.status, 0u) << "thread " << e.id;
}

TEST_F(Scheduler, ExitByIdStopsOnlyThatThread) {
  open(looping_body("t1", "t1") + looping_body("t2", "t2") +
       "main:\n push_i8 1\n push_i32 @t1\n syscall ThreadStart\n push_i8 2\n push_i32 @t2\n syscall "
       "ThreadStart\n"
       " syscall ThreadNext\n push_i8 2\n syscall " +
       std::string(kExitWithId) + "\n" + looping_body("m", "t0"));
  EXPECT_EQ(step(16), (Texts{"t1", "t2"}));
  EXPECT_EQ(step(16), Texts{"t1"});  // thread 0 ends 2, and Exit breaks it
  EXPECT_EQ(hud().entries[2].status, 0u);
  EXPECT_EQ(step(16), (Texts{"t0", "t1"}));
}

TEST_F(Scheduler, ReturningFromTheOutermostFunctionEndsTheThreadAndDropsItsEvents) {
  open("t1:\n push_string \"t1\"\n push_nil\n syscall Debmess\n ret\n" +
       std::string("main:\n push_i8 1\n push_i32 @t1\n syscall ThreadStart\n") + looping_body("m", "t0"));
  EXPECT_EQ(step(16), (Texts{"t0", "t1"}));
  EXPECT_EQ(hud().entries[1].status, 0u);
  EXPECT_EQ(step(16), Texts{"t0"});
}

// [SECTION] Dissolve waits

TEST_F(Scheduler, DissolveWaitEndsWhenTheDissolveFallsBelowColoredFadeIn) {
  open("main:\n push_true\n syscall DissolveWait\n" + looping_body("m", "t0"));
  vm_->with_world([](World& w) { w.motion_manager.dissolve.kind = 4; });
  EXPECT_EQ(step(16), Texts{});  // waits from its first syscall on
  EXPECT_EQ(step(16), Texts{});
  vm_->with_world([](World& w) { w.motion_manager.dissolve.kind = 1; });  // Static releases the wait
  log_.take();
  EXPECT_TRUE(vm_->dissolve_done());  // a full step of 0 ms
  EXPECT_EQ(log_.debug_texts(), Texts{"t0"});
}

// [SECTION] The worker

TEST_F(Scheduler, HaltedWorkerAnswersWithoutRunningAndLosesTheTime) {
  open("main:\n push_i8 40\n syscall ThreadWait\n" + looping_body("m", "t0"));
  EXPECT_EQ(step(16), Texts{});
  uint64_t generation = hud().generation;
  vm_->with_world([](World& w) { w.vm_halted = true; });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(step(100), Texts{});
  EXPECT_EQ(hud().generation, generation);  // no step ran at all
  EXPECT_EQ(hud().entries[0].wait_time, 40u);
  vm_->with_world([](World& w) { w.vm_halted = false; });
  EXPECT_EQ(step(16), Texts{});  // 24 left
  EXPECT_EQ(step(24), Texts{"t0"});
}

TEST_F(Scheduler, UnknownSyscallLogsAndTheThreadGoesOn) {
  open(
      ".syscall NoSuchCall 1\nmain:\n push_i8 3\n syscall NoSuchCall\n push_string \"ret\"\n push_return\n "
      "syscall Debmess\n"
      " syscall ThreadNext\n ret\n");
  log_.take();
  ASSERT_TRUE(vm_->tick(16));
  auto lines = log_.take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Syscall NoSuchCall not found");
  EXPECT_EQ(lines[0].level, LogLevel::Error);
  EXPECT_EQ(lines[1].message, "DEBUG => ret: Nil");
}

TEST_F(Scheduler, AFailingThreadEndsTheStepAndTheWorkerGoesOn) {
  // Thread 0 fails every step (a jump outside the code); thread 1 never gets to run.
  open(looping_body("t1", "t1") +
       "main:\n push_i8 1\n push_i32 @t1\n syscall ThreadStart\n"
       " push_string \"t0\"\n push_nil\n syscall Debmess\n jmp 0x7FFFFFFF\n");
  log_.take();
  ASSERT_TRUE(vm_->tick(16));
  auto messages = log_.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "VM thread tick error: offset out of bounds"),
            messages.end());
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "DEBUG => t1: Nil"), 0);
  // The same failure in the next step: counted, as a line repeated in every
  // step is, and written with its count.
  ASSERT_TRUE(vm_->tick(16));
  flush_log_repeats();
  messages = log_.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.starts_with(
                                "VM thread tick error: offset out of bounds (repeated 1 more time in ");
                          }),
            1);
}

TEST_F(Scheduler, HudViewCountsStepsInTestModeOnly) {
  open(looping_body("main", "t0"));
  step(16);
  step(16);
  HudThreadView view = hud();
  EXPECT_EQ(view.generation, 2u);
  ASSERT_EQ(view.entries.size(), 32u);
  EXPECT_EQ(view.entries[0].status, thread_status::kRun);
  // The switch is read once, when the World is built; out of test mode the
  // view stays as it is.
  vm_->with_world([](World& w) { w.env.test_mode = false; });
  step(16);
  EXPECT_EQ(hud().generation, 2u);
}

TEST(HeadlessVm, ReportsAMissingScript) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velk-empty-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(pattern.data());
  auto vm = HeadlessVm::open(dir);
  ASSERT_FALSE(vm);
  EXPECT_EQ(vm.error().message(), "No hcb/bch file found in the game directory: " + dir.string());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velk
