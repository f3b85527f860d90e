// The frame's wait for the VM step. The worker holds the World write lock for
// the whole step, so the wait touches nothing of the World: it reads the window
// system's events into SDL's queue (they stay there for the frame's own event
// handling) and looks in the queue for a close request. A script thread in an
// endless loop without a yield never ends its step: a close request once the
// step has run for kStuckStepLimit ends the wait as stuck.
#pragma once

#include <SDL.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>

namespace velk {

inline constexpr std::chrono::seconds kStuckStepLimit{3};

enum class StepWait { Done, WorkerGone, Stuck };

// True when SDL's queue holds a quit event or a close of window `window_id`;
// the events stay queued.
bool close_request_queued(Uint32 window_id);

// Waits for `reply`, polling every 20 ms: `between` runs (the scripted input),
// window events are read, and a queued close request ends the wait as Stuck
// once the step has run for `limit`. `ran` receives how long the step ran.
template <typename T>
StepWait wait_for_vm_step(std::optional<std::future<T>> reply, Uint32 window_id,
                          const std::function<void()>& between, std::chrono::steady_clock::duration& ran,
                          std::chrono::steady_clock::duration limit = kStuckStepLimit) {
  using Clock = std::chrono::steady_clock;
  if (!reply) return StepWait::WorkerGone;
  const Clock::time_point start = Clock::now();
  while (reply->wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    ran = Clock::now() - start;
    between();
    SDL_PumpEvents();
    if (ran >= limit && close_request_queued(window_id)) return StepWait::Stuck;
  }
  ran = Clock::now() - start;
  try {
    reply->get();
    return StepWait::Done;
  } catch (const std::future_error&) {
    return StepWait::WorkerGone;  // the worker ended without replying
  }
}

}  // namespace velk
