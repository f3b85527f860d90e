/*
 * Keeps the script threads as a fixed row of contexts in which the index is the thread id.
 * Starting or stopping a thread replaces its whole context, so nothing of the previous run carries
 * over. Thread 0 stands for the whole script: starting or stopping it resets the others too and
 * clears or sets the host break. A restore validates the complete record first, so a refused one
 * leaves the live threads as they were.
 */
#include "subsystem/resources/thread_manager.hpp"

#include <algorithm>

namespace velk {

void drop_suspend_resume_events(ThreadEventQueue& queue, std::uint32_t id) {
  std::erase_if(queue, [id](const ThreadEvent& e) {
    // The kind is tested first because `a` is a thread id only for some kinds: with id 5, a queued
    // Wait of 5 ms also has a == 5 and must stay.
    bool suspend_or_resume = e.kind == ThreadEventKind::Suspend || e.kind == ThreadEventKind::Resume;
    return suspend_or_resume && (id == 0 || e.a == id);
  });
}

ThreadManager::ThreadManager() {
  contexts.reserve(kThreadCount);
  for (std::uint32_t i = 0; i < kThreadCount; ++i) contexts.push_back(Context::create(0, i));
}

Context ThreadManager::stopped(std::uint32_t id) {
  Context c = Context::create(0, id);
  c.status = 0;
  c.should_break = true;
  return c;
}

void ThreadManager::start_thread(std::uint32_t id, std::uint32_t offset) {
  if (id == 0) {
    host_break = false;
    // This has to come before the code below, which puts a running context back in place 0;
    // afterwards it would stop the new script as well.
    for (std::uint32_t i = 0; i < kThreadCount; ++i) contexts[i] = stopped(i);
  }
  Context& c = contexts.at(id);
  c = Context::create(offset, id);
  c.status = thread_status::kRun;
}

void ThreadManager::exit_thread(bool has_id, std::uint32_t id) {
  // Without an id the current thread is meant, so an exit called by thread 0 itself takes the
  // branch that stops every thread.
  std::uint32_t target = has_id ? id : current_id;
  if (target != 0) {
    contexts.at(target) = stopped(target);
    return;
  }
  for (std::uint32_t i = 0; i < kThreadCount; ++i) contexts[i] = stopped(i);
  host_break = true;
}

ThreadManagerSnapshotV1 ThreadManager::snapshot() const {
  ThreadManagerSnapshotV1 s;
  s.current_id = current_id;
  s.host_break = host_break;
  s.contexts.reserve(contexts.size());
  for (const Context& c : contexts) s.contexts.push_back(c.snapshot());
  return s;
}

Result<void> ThreadManager::validate(const ThreadManagerSnapshotV1& saved, std::uint64_t code_size) const {
  if (saved.contexts.size() != kThreadCount) {
    return fail(ErrorKind::InvalidData, "thread snapshot: expected {} contexts, got {}", kThreadCount,
                saved.contexts.size());
  }
  if (saved.current_id >= kThreadCount) {
    return fail(ErrorKind::InvalidData, "thread snapshot: current id {} out of range", saved.current_id);
  }
  for (std::uint32_t i = 0; i < kThreadCount; ++i) {
    const ContextSnapshotV1& c = saved.contexts[i];
    if (c.id != i) return fail(ErrorKind::InvalidData, "thread snapshot: context {} has id {}", i, c.id);
    if (c.cursor >= code_size) {
      return fail(ErrorKind::InvalidData, "thread snapshot: context {} cursor {} outside the code", i,
                  c.cursor);
    }
    // The order matters: stack_base is known to be at most kStackSize before it is subtracted, so
    // the difference cannot wrap. With 256 places and a base of 250, a position up to 6 passes.
    bool stack_ok = c.stack.size() <= Context::kStackSize && c.stack_base >= 1 &&
                    c.stack_base <= Context::kStackSize && c.stack_pos <= Context::kStackSize - c.stack_base;
    if (!stack_ok) {
      return fail(ErrorKind::InvalidData,
                  "thread snapshot: context {} stack out of range (base {}, pos {}, size {})", i,
                  c.stack_base, c.stack_pos, c.stack.size());
    }
  }
  // Restoring copies every saved value over the live ones.
  BudgetWeight added, freed;
  // Both sums run over all the contexts before the budget is asked, since a restore replaces them
  // together and the old values make room for the new.
  for (std::uint32_t i = 0; i < kThreadCount; ++i) {
    for (const Variant& v : saved.contexts[i].stack) added += v;
    added += saved.contexts[i].return_value;
    for (const Variant& v : contexts[i].stack) freed += v;
    freed += contexts[i].return_value;
  }
  if (const char* why = replace_refusal(added, freed))
    return fail(ErrorKind::InvalidData, "thread snapshot: {}", why);
  return {};
}

Result<void> ThreadManager::restore(const ThreadManagerSnapshotV1& saved, std::uint64_t code_size) {
  if (auto ok = validate(saved, code_size); !ok) return ok;
  current_id = saved.current_id;
  host_break = saved.host_break;
  for (std::uint32_t i = 0; i < kThreadCount; ++i) contexts[i].restore(saved.contexts[i]);
  return {};
}

void ThreadManager::fill_debug_view(HudThreadView& view) const {
  view.current_id = current_id;
  view.entries.clear();
  for (std::uint32_t i = 0; i < contexts.size(); ++i) {
    view.entries.push_back({contexts[i].wait_time, i, contexts[i].status});
  }
  // Goes up at each fill, even when the entries came out the same as before.
  ++view.generation;
}

}  // namespace velk
