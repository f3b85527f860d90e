/*
 * Checks the table that maps syscall names to handlers, and what a call by name does when the
 * handler is absent, silent, a placeholder or only queues an event. The registry tests read the
 * shared instance, except for one that builds its own to try the registration order. The dispatch
 * tests call through a fresh World and judge the outcome by the returned Variant, the captured log
 * lines and the World's thread_events queue.
 */
#include <gtest/gtest.h>

#include <set>

#include "subsystem/components/syscalls/pending_syscalls.hpp"
#include "world_support.hpp"

namespace velk {
namespace {

using test::call;
using test::I;
using test::LogCapture;
using test::N;
using test::S;

TEST(SyscallRegistry, HoldsAll176NamesAndEveryDescriptor) {
  const SyscallRegistry& r = SyscallRegistry::instance();
  // The two counts differ because names can be registered without having a descriptor; the loop
  // below checks the other direction, that no descriptor lacks a handler.
  EXPECT_EQ(r.size(), 176u);
  EXPECT_EQ(syscall_descriptor_names().size(), 149u);
  for (std::string_view name : syscall_descriptor_names()) EXPECT_NE(r.find(name), nullptr) << name;
  for (const char* name : {"AudioLoad2", "GraphLoad2", "TextReprint", "MoviePlay", "PrimSetClip",
                           "TextHyphenation", "SaveLoadMenu", "ConfigEtc", "TextDataGet"}) {
    EXPECT_NE(r.find(name), nullptr) << name;
  }
}

// The pending list is the only source of placeholders, and it names exactly the
// syscalls that still answer with one: an area that lands must delete its names.
TEST(SyscallRegistry, PlaceholdersAreExactlyThePendingList) {
  const SyscallRegistry& r = SyscallRegistry::instance();
  std::set<std::string> placeholders;
  for (const std::string& name : r.names()) {
    // A placeholder is told by its handler type, so a real handler under a pending name shows up
    // as a mismatch below.
    if (dynamic_cast<const UnimplementedSyscall*>(r.find(name)) != nullptr) placeholders.insert(name);
  }
  std::set<std::string> pending;
  for (const PendingSyscall& p : pending_syscalls()) pending.insert(std::string(p.name));
  // The sets are compared in both directions, so a failure names the syscall and says which side
  // is out of date.
  for (const auto& name : placeholders)
    EXPECT_TRUE(pending.contains(name)) << name << " answers with a placeholder";
  for (const auto& name : pending)
    EXPECT_TRUE(placeholders.contains(name)) << name << " is registered by its area";
}

TEST(SyscallRegistry, LateRegistrationReplacesThePlaceholder) {
  SyscallRegistry r;
  r.add_late(
      "Thing", +[](World&, SyscallArgs) -> Result<Variant> { return Variant::from_int(1); });
  // The placeholder is added after the late handler on purpose: the late one must win through
  // apply_late, not through being added last.
  r.add("Thing", std::make_shared<UnimplementedSyscall>("Thing"));
  EXPECT_TRUE(r.has_registration("Thing"));
  r.apply_late();
  World w;
  EXPECT_EQ(r.find("Thing")->call(w, {})->debug(), "Int(1)");
}

TEST(Dispatch, UnknownNameLogsAndYieldsNil) {
  World w;
  LogCapture log;
  // Names match exactly: lower case is another name.
  for (const char* name : {"soundplay", "NoSuchCall"}) {
    Variant v = call(w, name, {I(1)});
    EXPECT_TRUE(v.is_nil());
  }
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Syscall soundplay not found");
  EXPECT_EQ(lines[0].level, LogLevel::Error);
  EXPECT_EQ(lines[0].target, "velk::subsystem::world");
  EXPECT_EQ(lines[1].message, "Syscall NoSuchCall not found");
}

TEST(Dispatch, DoNothingNamesAreSilent) {
  World w;
  LogCapture log;
  for (const char* name : {"SysProjFolder", "SysAtSkipName", "LoadTitle", "SaveLoadMenu", "SaveTitle",
                           "MenuMessSkip", "TitleMenu"}) {
    EXPECT_TRUE(call(w, name, {I(1), S("x"), N()}).is_nil()) << name;
    EXPECT_TRUE(call(w, name).is_nil()) << name;
  }
  EXPECT_TRUE(log.take().empty());
  // One handler object under all seven names.
  const SyscallRegistry& r = SyscallRegistry::instance();
  // Comparing the pointers shows that the handler is shared, which equal behaviour alone would
  // not.
  EXPECT_EQ(r.find("SysProjFolder"), r.find("TitleMenu"));
}

TEST(Dispatch, PlaceholderLogsItsName) {
  // With an empty list, front() below would be undefined behaviour, so the test skips first.
  if (pending_syscalls().empty()) GTEST_SKIP() << "every area has landed";
  std::string name(pending_syscalls().front().name);
  World w;
  LogCapture log;
  EXPECT_TRUE(call(w, name, {I(1), I(2), I(3)}).is_nil());
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Unimplemented syscall: " + name);
  EXPECT_EQ(lines[0].level, LogLevel::Warn);
}

TEST(Dispatch, InterimHostBreakAndDissolveWait) {
  World w;
  for (const char* name : {"SaveFile", "LoadFile"}) call(w, name);
  ASSERT_EQ(w.thread_events.size(), 2u);
  for (const ThreadEvent& e : w.thread_events) EXPECT_EQ(e.kind, ThreadEventKind::HostBreak);
  // Emptied so that the checks below see only what DissolveWait queues.
  w.thread_events.clear();
  call(w, "DissolveWait", {I(1)});  // no dissolve running: no wait
  EXPECT_TRUE(w.thread_events.empty());
  w.motion_manager.dissolve.kind = 4;
  call(w, "DissolveWait", {N()});  // Nil: no wait
  EXPECT_TRUE(w.thread_events.empty());
  // Int 0 is not Nil, so with a dissolve running it does ask for the wait.
  call(w, "DissolveWait", {I(0)});
  ASSERT_EQ(w.thread_events.size(), 1u);
  EXPECT_EQ(w.thread_events.front().kind, ThreadEventKind::WaitDissolve);
}

}  // namespace
}  // namespace velk
