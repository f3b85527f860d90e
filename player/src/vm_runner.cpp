// The VM step and the thread-event rules (see vm_runner.hpp).
//
// Index:
//   [SECTION] Event rules
//   [SECTION] Syscall host
//   [SECTION] The step
#include "vm_runner.hpp"

#include <chrono>

#include "script/globals.hpp"
#include "script/interpreter.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/resources/text_steps.hpp"
#include "subsystem/save/save_vm_hooks.hpp"
#include "subsystem/world.hpp"
#include "utils/logger.hpp"

namespace velk::vm_runner {

namespace {

using namespace thread_status;

}  // namespace

// [SECTION] Event rules

void clean_up_thread(World& world, std::uint32_t id) {
  drop_suspend_resume_events(world.thread_events, id);
  release_text_waits(world, id);
}

bool apply_thread_event(ThreadManager& threads, World& world, Context& current, const ThreadEvent& event) {
  switch (event.kind) {
    case ThreadEventKind::Start:
      clean_up_thread(world, event.a);
      threads.start_thread(event.a, event.b);
      return false;
    case ThreadEventKind::Wait:
      current.wait_time = event.a;
      current.status = (current.status & 0x1C) | kWait;
      return true;
    case ThreadEventKind::WaitDissolve:
      current.status = (current.status & 0x0E) | kDissolve;
      return true;
    case ThreadEventKind::Sleep:
      current.sleep_time = event.a;
      current.status = (current.status & 0x1A) | kSleep;
      return true;
    case ThreadEventKind::Raise:
      // Sleep keeps its time in sleep_time; a thread only runs (and so only
      // sleeps) after its last wait ended, so wait_time is 0 for every
      // sleeping thread: Raise(0) wakes them all, other values none.
      for (Context& c : threads.contexts) {
        if ((c.status & kSleep) != 0 && c.wait_time == event.a) c.status = (c.status & 0x1A) + kRun;
      }
      return true;
    case ThreadEventKind::Next:
      return true;
    case ThreadEventKind::Suspend: {
      Context& c = threads.context(event.a);
      c.status = (c.status & ~std::uint32_t{0x09}) | kSuspend;
      return true;
    }
    case ThreadEventKind::Resume: {
      Context& c = threads.context(event.a);
      if ((c.status & kSuspend) != 0) c.status = (c.status & ~std::uint32_t{0x09}) + kRun;
      return false;
    }
    case ThreadEventKind::Exit: {
      bool has_id = event.a == 1;
      clean_up_thread(world, has_id ? event.b : threads.current_id);
      threads.exit_thread(has_id, event.b);
      return true;
    }
    case ThreadEventKind::HostBreak:
      threads.host_break = true;
      return true;
  }
  return true;
}

// [SECTION] Syscall host

namespace {

// The handler of each entry of the running script's syscall table, looked up
// by name once: the registry never changes after its build, so the hot path
// skips hashing the name. Each entry keeps the name it was resolved for and is
// used only when the name still matches, so another script reusing the
// thread is resolved afresh. Unknown names stay unresolved and go through
// dispatch_syscall, which logs them on every call.
struct ResolvedSyscall {
  std::string name;
  const SyscallHandler* handler = nullptr;
};

thread_local std::vector<ResolvedSyscall> t_resolved;

const SyscallHandler* resolve(std::uint16_t index, std::string_view name) {
  if (index >= t_resolved.size()) t_resolved.resize(std::size_t{index} + 1);
  ResolvedSyscall& r = t_resolved[index];
  if (r.handler == nullptr || r.name != name) {
    r.name.assign(name);
    r.handler = SyscallRegistry::instance().find(name);
  }
  return r.handler;
}

}  // namespace

Result<Variant> WorldSyscallHost::dispatch_syscall(const Context&, uint16_t index, std::string_view name,
                                                   std::vector<Variant> args) {
  const SyscallHandler* handler = resolve(index, name);
  if (handler == nullptr) return velk::dispatch_syscall(world_, name, std::move(args));
  return handler->call(world_, args);
}

bool WorldSyscallHost::drain_thread_events(Context& current) {
  bool brk = false;
  auto& queue = world_.thread_events;
  while (!queue.empty()) {
    ThreadEvent event = queue.front();
    queue.pop_front();
    brk |= apply_thread_event(threads_, world_, current, event);
  }
  return brk;
}

void WorldSyscallHost::end_thread(Context& current) {
  std::uint32_t id = current.id;
  clean_up_thread(world_, id);
  threads_.exit_thread(true, id);
}

Result<void> run_thread(ThreadManager& threads, std::uint32_t id, World& world, const Parser& parser) {
  threads.current_id = id;
  world.current_thread_id = id;
  WorldSyscallHost host(threads, world);
  return run_context(threads.context(id), parser, host);
}

// [SECTION] The step

namespace {

// Resume events apply before any thread runs; the others keep their order.
void apply_resume_events(ThreadManager& threads, World& world) {
  auto& queue = world.thread_events;
  bool has_resume = false;
  for (const ThreadEvent& e : queue) has_resume |= e.kind == ThreadEventKind::Resume;
  if (!has_resume) return;
  ThreadEventQueue kept;
  while (!queue.empty()) {
    ThreadEvent e = queue.front();
    queue.pop_front();
    if (e.kind == ThreadEventKind::Resume) {
      apply_thread_event(threads, world, threads.context(threads.current_id), e);
    } else {
      kept.push_back(e);
    }
  }
  queue = std::move(kept);
}

// Counts down the waits and sleeps by `ms`, wakes the threads waiting for a
// dissolve that is over, and runs every thread that can run, in id order.
Result<void> run_threads(ThreadManager& threads, World& world, const Parser& parser, std::uint64_t ms) {
  const std::uint8_t dissolve = world.motion_manager.dissolve.kind;
  for (std::uint32_t id = 0; id < ThreadManager::kThreadCount; ++id) {
    Context& c = threads.contexts[id];
    std::uint32_t at_start = c.status;
    if (c.status & kWait) {
      if (c.wait_time > ms) {
        c.wait_time -= ms;
      } else {
        c.wait_time = 0;
        c.status = (c.status & ~std::uint32_t{0x03}) + kRun;
      }
    }
    if (at_start & kSleep) {
      if (c.sleep_time > ms) {
        c.sleep_time -= ms;
      } else {
        c.sleep_time = 0;
        c.status = (at_start & ~std::uint32_t{0x05}) + kRun;
      }
    }
    if (dissolve < 2 && (at_start & kDissolve)) c.status = (at_start & ~std::uint32_t{0x11}) + kRun;
    if ((c.status & kMask) == kRun) {
      if (auto r = run_thread(threads, id, world, parser); !r) return r;
    }
  }
  return {};
}

void watch_exit_thread(const ThreadManager& threads, World& world) {
  if (world.exit_on_thread_end && threads.context(world.exit_watch_thread).status == 0) {
    world.exit_thread_ended = true;
  }
}

void fill_debug_view(const ThreadManager& threads, World& world) {
  if (world.env.test_mode) threads.fill_debug_view(world.hud_thread_view);
}

}  // namespace

Result<void> tick(ThreadManager& threads, World& world, const Parser& parser, std::uint64_t ms) {
  apply_resume_events(threads, world);
  capture_pending_save(threads, world);
  if (!load_requested_slot(threads, world, parser)) {  // a load runs no thread in its step
    if (auto r = run_threads(threads, world, parser, ms); !r) return r;
    watch_exit_thread(threads, world);
    capture_pending_save(threads, world);
  }
  fill_debug_view(threads, world);
  return {};
}

}  // namespace velk::vm_runner
