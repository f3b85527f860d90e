// HeadlessVm: a game directory run without a window, for tests.
//
// It does what the application's start-up does for the script, and nothing
// else: finds the compiled script (*.bch first, then *.hcb, first in sorted
// path order), loads it, builds a World whose Vfs holds the directory's packs,
// sets the script globals to Nil, starts thread 0 at the entry point and spawns
// the real "velk-vm" worker. Each `tick(ms)` is one frame's TickWithReply with
// the elapsed time you choose, so scheduling is deterministic.
//
//   auto vm = HeadlessVm::open(dir);          // dir holds game.hcb (+ *.bin)
//   vm->tick(16);                             // one VM step of 16 ms
//   vm->with_world([](World& w) { w.vm_halted = true; });
//   EXPECT_EQ(vm->with_world([](World& w) { return w.flags.size(); }), 1u);
//
// Nothing of the frame loop runs between ticks (no timers, input or scene
// update) unless the test does it in `with_world`. Destroying the driver closes
// the channel and waits until the worker has ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "script/nls.hpp"
#include "subsystem/world.hpp"
#include "utils/error.hpp"
#include "vm_worker/vm_worker.hpp"

namespace velk {

struct HeadlessOptions {
  Nls nls = Nls::ShiftJIS;
  // Also advance the World's timers by the tick's milliseconds before the
  // step, as the frame loop does.
  bool tick_timers = true;
};

// The compiled script of a game directory: "*.bch" first, then "*.hcb"; the
// first in sorted path order. Error: "No hcb/bch file found in the game
// directory: {}".
Result<std::filesystem::path> find_script_file(const std::filesystem::path& game_dir);

class HeadlessVm {
 public:
  static Result<std::unique_ptr<HeadlessVm>> open(const std::filesystem::path& game_dir,
                                                  HeadlessOptions options = {});
  ~HeadlessVm();
  HeadlessVm(const HeadlessVm&) = delete;
  HeadlessVm& operator=(const HeadlessVm&) = delete;

  // One frame's step: TickWithReply(ms), blocking until the worker replies.
  // False when the worker is gone.
  bool tick(std::uint64_t ms);
  // DissolveDoneWithReply, blocking for the reply.
  bool dissolve_done();

  // Runs f(World&) under the World write lock (between steps).
  template <typename F>
  decltype(auto) with_world(F&& f) {
    return world_.with_write(std::forward<F>(f));
  }
  const SharedWorld& world() const { return world_; }

 private:
  HeadlessVm(SharedWorld world, VmWorker worker, HeadlessOptions options)
      : world_(std::move(world)), worker_(std::move(worker)), options_(options) {}

  SharedWorld world_;
  std::optional<VmWorker> worker_;
  HeadlessOptions options_;
};

}  // namespace velk
