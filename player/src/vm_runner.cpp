// The VM step and the thread-event rules (see vm_runner.hpp).
//
// Index:
//   [SECTION] Event rules
//   [SECTION] Syscall host
//   [SECTION] Save hooks and slot load
//   [SECTION] The step
#include "vm_runner.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "perf.hpp"
#include "script/globals.hpp"
#include "script/interpreter.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/save/save_game.hpp"
#include "subsystem/world.hpp"
#include "utils/logger.hpp"

namespace velk::vm_runner {

namespace {

constexpr const char* kTarget = "velk::vm_runner";

using namespace thread_status;

constexpr std::uint32_t kSaveCapturePerfCounter = 21;

}  // namespace

// [SECTION] Event rules

void clean_up_thread(World& world, std::uint32_t id) {
  drop_suspend_resume_events(world.thread_events, id);
  // FIXME-TEXT: the text slots waiting for thread `id` (every slot for thread 0)
  // stop waiting and drop their pending completion.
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

// [SECTION] Save hooks and slot load

namespace {

bool save_waits_for_snapshot(const SaveManager& save) { return save.save_pending(); }

void capture_thread_snapshot(const ThreadManager& threads, SaveManager& save) {
  PerfRegion region(kSaveCapturePerfCounter);
  save.vm_snapshot = threads.snapshot();
}

}  // namespace

// [SECTION] The step

Result<void> tick(ThreadManager& threads, World& world, const Parser& parser, std::uint64_t ms) {
  // 1. Resume pass: Resume events apply now; the others keep their order.
  auto& queue = world.thread_events;
  bool has_resume = false;
  for (const ThreadEvent& e : queue) has_resume |= e.kind == ThreadEventKind::Resume;
  if (has_resume) {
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

  SaveManager& save = world.save_manager;
  // 2. Save hook, first capture.
  if (save_waits_for_snapshot(save) && !save.vm_snapshot) capture_thread_snapshot(threads, save);

  bool loaded = false;
  // 3. Load request: no thread runs in this step.
  if (save.load_requested) {
    save.load_requested = false;
    load_save_slot(threads, world, parser.size(), save.load_slot);
    loaded = true;
  }

  if (!loaded) {
    // 4. Thread pass.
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

    // 5. Exit watch.
    if (world.exit_on_thread_end && threads.context(world.exit_watch_thread).status == 0) {
      world.exit_thread_ended = true;
    }

    // 6. Save hook, second capture: the state after the last step before the save.
    if (save_waits_for_snapshot(save)) capture_thread_snapshot(threads, save);
  }

  // 7. Debug view.
  const char* test_mode = std::getenv("JXT_TEST");
  if (test_mode != nullptr && std::strcmp(test_mode, "1") == 0)
    threads.fill_debug_view(world.hud_thread_view);
  return {};
}

}  // namespace velk::vm_runner
