// ThreadManager and the VM step without the worker: start and exit rules, the
// Resume pass, the save hooks and the refusal of saved thread records that
// do not fit.
#include <gtest/gtest.h>

#include "hcbasm/assembler.hpp"
#include "script/globals.hpp"
#include "subsystem/save/save_state.hpp"
#include "vm_runner.hpp"
#include "world_support.hpp"

namespace velk {
namespace {

using K = ThreadEventKind;

TEST(ThreadManager, StartAndExitRules) {
  ThreadManager tm;
  for (const Context& c : tm.contexts) EXPECT_EQ(c.status, 0u);
  tm.start_thread(3, 40);
  EXPECT_EQ(tm.context(3).status, thread_status::kRun);
  EXPECT_EQ(tm.context(3).cursor, 40u);
  tm.host_break = true;
  tm.start_thread(0, 8);  // restarts the whole script
  EXPECT_FALSE(tm.host_break);
  EXPECT_EQ(tm.context(3).status, 0u);
  EXPECT_TRUE(tm.context(3).should_break);
  EXPECT_EQ(tm.context(0).status, thread_status::kRun);
  EXPECT_EQ(tm.context(0).cursor, 8u);

  tm.start_thread(5, 12);
  tm.current_id = 5;
  tm.exit_thread(false, 0);  // no id: the current thread
  EXPECT_EQ(tm.context(5).status, 0u);
  EXPECT_EQ(tm.context(0).status, thread_status::kRun);
  tm.exit_thread(true, 0);
  EXPECT_TRUE(tm.host_break);
  for (const Context& c : tm.contexts) EXPECT_EQ(c.status, 0u);
}

TEST(ThreadEvents, DropSuspendResume) {
  ThreadEventQueue q = {
      {K::Suspend, 1, 0}, {K::Wait, 1, 0}, {K::Resume, 2, 0}, {K::Resume, 1, 0}, {K::Next, 0, 0}};
  ThreadEventQueue one = q;
  drop_suspend_resume_events(one, 1);
  EXPECT_EQ(one, (ThreadEventQueue{{K::Wait, 1, 0}, {K::Resume, 2, 0}, {K::Next, 0, 0}}));
  drop_suspend_resume_events(q, 0);
  EXPECT_EQ(q, (ThreadEventQueue{{K::Wait, 1, 0}, {K::Next, 0, 0}}));
}

TEST(ThreadEvents, StartOfThreadZeroDropsEverySuspendAndResume) {
  ThreadManager tm;
  World w;
  tm.start_thread(0, 4);
  tm.start_thread(2, 4);
  w.thread_events = {{K::Suspend, 2, 0}, {K::Resume, 3, 0}};
  bool brk = vm_runner::apply_thread_event(tm, w, tm.context(2), {K::Start, 0, 16});
  EXPECT_FALSE(brk);                        // Start never breaks by itself...
  EXPECT_TRUE(tm.context(2).should_break);  // ...but the replaced caller's context does
  EXPECT_TRUE(w.thread_events.empty());
  EXPECT_EQ(tm.context(0).cursor, 16u);
  EXPECT_EQ(tm.context(2).status, 0u);
}

Parser parser_of(const std::string& source) {
  auto p = hcbasm::assemble_parser(source);
  EXPECT_TRUE(p) << p.error().message();
  return std::move(*p);
}

TEST(VmStep, ResumePassKeepsTheOtherEventsInOrder) {
  Parser parser = parser_of("main: ret\n");
  ThreadManager tm;
  World w;
  Context& t2 = tm.context(2);
  t2 = Context::create(parser.entry_point(), 2);
  t2.status = thread_status::kSuspend;
  w.thread_events = {{K::Suspend, 1, 0}, {K::Resume, 2, 0}, {K::HostBreak, 0, 0}, {K::Resume, 4, 0}};
  // Thread 2 is resumed and runs its `ret`: it ends. No other thread runs, so
  // nothing drains the queue.
  ASSERT_TRUE(vm_runner::tick(tm, w, parser, 16));
  EXPECT_EQ(w.thread_events, (ThreadEventQueue{{K::Suspend, 1, 0}, {K::HostBreak, 0, 0}}));
  EXPECT_EQ(tm.context(2).status, 0u);
  EXPECT_EQ(tm.context(4).status, 0u);  // Resume of a thread that is not suspended: no effect
}

// The game a save holds is captured at the end of the step that asked for it
// and kept while the save waits to be built, whatever later steps do; a new
// request takes a new capture at the end of its own step.
TEST(VmStep, SaveHooksCaptureTheGameAtTheEndOfTheAskingStep) {
  Parser parser = parser_of(R"(.globals 1 0
.syscall ThreadNext 0
.syscall SaveCreate 2
main:
  syscall ThreadNext
  push_i8 1
  pop_global 0
  push_i8 3
  push_i8 1
  syscall SaveCreate
  push_i8 2
  pop_global 0
  syscall ThreadNext
  push_i8 3
  push_i8 2
  syscall SaveCreate
  push_i8 3
  pop_global 0
idle:
  syscall ThreadNext
  jmp idle
)");
  Globals::instance().init(1, 0);
  ThreadManager tm;
  tm.start_thread(0, parser.entry_point());
  World w;
  SaveManager& save = w.save_manager;
  auto saved = [&]() -> std::pair<std::int32_t, std::uint32_t> {
    return {save.captured_state->globals_non_volatile.at(0).as_int(),
            save.captured_state->vm.contexts[0].cursor};
  };
  ASSERT_TRUE(vm_runner::tick(tm, w, parser, 16));
  EXPECT_FALSE(save.captured_state);                // no save waiting
  ASSERT_TRUE(vm_runner::tick(tm, w, parser, 16));  // SaveCreate 3 with slot 1
  ASSERT_TRUE(save.captured_state);
  EXPECT_EQ(save.captured_state->vm.contexts.size(), 32u);
  const std::pair<std::int32_t, std::uint32_t> first{1, tm.context(0).cursor};
  EXPECT_EQ(saved(), first);
  ASSERT_TRUE(vm_runner::tick(tm, w, parser, 16));  // the save is not built yet
  EXPECT_EQ(Globals::instance().get(0).as_int(), 2);
  EXPECT_EQ(saved(), first);
  ASSERT_TRUE(vm_runner::tick(tm, w, parser, 16));  // SaveCreate 3 with slot 2
  EXPECT_EQ(save.current_slot, 2);
  EXPECT_EQ(saved(), (std::pair<std::int32_t, std::uint32_t>{2, tm.context(0).cursor}));
  // Prepared bytes end the captures.
  save.prepared = std::vector<uint8_t>{1};
  save.prepare_requested = false;
  save.captured_state.reset();
  ASSERT_TRUE(vm_runner::tick(tm, w, parser, 16));
  EXPECT_FALSE(save.captured_state);
  Globals::instance().init(0, 0);
}

TEST(VmStep, LoadRequestRunsNoThreadAndIsNotRetried) {
  Parser parser = parser_of(".syscall ThreadNext 0\nmain: syscall ThreadNext\n jmp main\n");
  ThreadManager tm;
  tm.start_thread(0, parser.entry_point());
  World w;
  w.save_manager.load_requested = true;
  w.save_manager.load_slot = 3;
  test::LogCapture log;
  uint64_t cursor = tm.context(0).cursor;
  ASSERT_TRUE(vm_runner::tick(tm, w, parser, 16));
  EXPECT_EQ(tm.context(0).cursor, cursor);
  EXPECT_FALSE(w.save_manager.load_requested);
  auto messages = log.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], "load: failed to read save slot 3: no storage for saves");
}

// [SECTION] Saved thread records

TEST(ThreadSnapshot, RoundTrips) {
  ThreadManager tm;
  tm.start_thread(0, 4);
  tm.start_thread(7, 9);
  tm.context(7).wait_time = 33;
  tm.current_id = 7;
  ThreadManagerSnapshotV1 saved = tm.snapshot();
  ThreadManager restored;
  ASSERT_TRUE(restored.restore(saved, 100));
  EXPECT_EQ(restored.current_id, 7u);
  EXPECT_EQ(restored.context(7).cursor, 9u);
  EXPECT_EQ(restored.context(7).wait_time, 33u);
  EXPECT_EQ(restored.context(7).status, thread_status::kRun);
}

TEST(ThreadSnapshot, RecordsThatDoNotFitAreRefusedBeforeAnythingChanges) {
  ThreadManager source;
  source.start_thread(0, 4);
  const ThreadManagerSnapshotV1 good = source.snapshot();
  struct Case {
    const char* what;
    void (*spoil)(ThreadManagerSnapshotV1&);
  };
  const Case cases[] = {
      {"31 contexts", [](ThreadManagerSnapshotV1& s) { s.contexts.pop_back(); }},
      {"33 contexts", [](ThreadManagerSnapshotV1& s) { s.contexts.push_back(s.contexts[0]); }},
      {"no contexts", [](ThreadManagerSnapshotV1& s) { s.contexts.clear(); }},
      {"current id 32", [](ThreadManagerSnapshotV1& s) { s.current_id = 32; }},
      {"context id 40", [](ThreadManagerSnapshotV1& s) { s.contexts[3].id = 40; }},
      {"context ids swapped",
       [](ThreadManagerSnapshotV1& s) { std::swap(s.contexts[1].id, s.contexts[2].id); }},
      {"cursor past the code", [](ThreadManagerSnapshotV1& s) { s.contexts[0].cursor = 100; }},
      {"stack base 0", [](ThreadManagerSnapshotV1& s) { s.contexts[0].stack_base = 0; }},
      {"stack base past the stack", [](ThreadManagerSnapshotV1& s) { s.contexts[0].stack_base = 300; }},
      {"stack position past the stack", [](ThreadManagerSnapshotV1& s) { s.contexts[0].stack_pos = 256; }},
      {"huge stack position", [](ThreadManagerSnapshotV1& s) { s.contexts[0].stack_pos = UINT64_MAX; }},
      {"stack of 257 values", [](ThreadManagerSnapshotV1& s) { s.contexts[0].stack.resize(257); }},
  };
  for (const Case& c : cases) {
    ThreadManagerSnapshotV1 bad = good;
    c.spoil(bad);
    ThreadManager tm;
    tm.start_thread(0, 50);
    tm.start_thread(9, 60);
    tm.current_id = 9;
    auto r = tm.restore(bad, 100);
    EXPECT_FALSE(r) << c.what;
    EXPECT_EQ(tm.current_id, 9u) << c.what;
    EXPECT_EQ(tm.context(0).cursor, 50u) << c.what;
    EXPECT_EQ(tm.context(9).status, thread_status::kRun) << c.what;
  }
}

// A saved record whose values would pass the table or the text budget is
// refused by the validation, before any context changes; what the replaced
// values give back counts.
TEST(ThreadSnapshot, RestoreAsksTheBudgetsFirst) {
  Table big;
  for (int i = 0; i < 100; ++i) big.insert(i, Variant::from_int(i));
  struct Case {
    const char* what;
    Variant value;
    const char* error;
  };
  Case cases[] = {
      {"a table", Variant::table(big), "thread snapshot: table too large"},
      {"a text", Variant::string(std::string(1000, 'x')), "thread snapshot: text too large"},
  };
  for (Case& c : cases) {
    ThreadManager source;
    source.start_thread(0, 4);
    ThreadManagerSnapshotV1 saved = source.snapshot();
    saved.contexts[3].stack[5] = c.value;
    saved.contexts[7].return_value = c.value;
    ThreadManager tm;
    tm.start_thread(0, 50);
    uint64_t entries = table_budget::live_entries(), bytes = text_budget::live_bytes();
    {
      // Room for one copy, not for two.
      table_budget::ScopedLimitForTesting tables(entries + 150);
      text_budget::ScopedLimitForTesting texts(bytes + 1500);
      auto r = tm.restore(saved, 100);
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(tm.context(0).cursor, 50u) << c.what;
      EXPECT_TRUE(tm.context(3).stack[5].is_nil()) << c.what;
      EXPECT_EQ(table_budget::live_entries(), entries) << c.what;
      EXPECT_EQ(text_budget::live_bytes(), bytes) << c.what;
      // Restoring over a manager that holds as much already fits.
      ThreadManager full;
      full.context(3).stack[5] = c.value;
      full.context(7).return_value = c.value;
      EXPECT_TRUE(full.restore(saved, 100)) << c.what;
    }
  }
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// Handlers are resolved once per syscall-table entry; a second script on the
// same thread with another name at the same index must reach its own handler.
TEST(VmStep, ScriptsSharingAThreadResolveTheirOwnSyscalls) {
  Parser set = parser_of(".syscall FlagSet 2\nmain: push_i8 3\n push_true\n syscall FlagSet\n ret\n");
  Parser get = parser_of(".syscall Debmess 2\nmain: push_string \"x\"\n push_i8 1\n syscall Debmess\n ret\n");
  World w;
  ThreadManager a;
  a.start_thread(0, set.entry_point());
  ASSERT_TRUE(vm_runner::tick(a, w, set, 16));
  EXPECT_EQ(w.flags.at(0), 0x08);
  test::LogCapture log;
  ThreadManager b;
  b.start_thread(0, get.entry_point());
  ASSERT_TRUE(vm_runner::tick(b, w, get, 16));
  EXPECT_EQ(log.messages().at(0), "DEBUG => x: Int(1)");
}

}  // namespace
}  // namespace velk
