#include "subsystem/world.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

namespace velk {

World::World()
    : audio(std::make_shared<NullAudioBackend>()),
      se_player(audio),
      bgm_player(audio),
      frame_start(Clock::now()),
      env(EnvSwitches::from_env()) {}

World::~World() = default;

WindowSize scaled_window_size(const World& world) {
  double whole = std::trunc(world.scale_factor);
  // The window system reports factors of 1 and above; anything smaller (or NaN)
  // would divide by zero, so it counts as 1.
  std::uint32_t s = 1;
  if (whole >= 1.0) {
    s = whole >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(whole);
  }
  return {world.window_size.width / s, world.window_size.height / s};
}

SharedWorld::SharedWorld(std::unique_ptr<World> world) : state_(std::make_shared<State>()) {
  state_->world = std::move(world);
}

WorldWriteGuard SharedWorld::write() const {
  return WorldWriteGuard(std::unique_lock(state_->mutex), *state_->world);
}

WorldReadGuard SharedWorld::read() const {
  return WorldReadGuard(std::shared_lock(state_->mutex), *state_->world);
}

std::optional<WorldReadGuard> SharedWorld::try_read_for(std::chrono::steady_clock::duration wait) const {
  // std::shared_mutex has no timed lock: tried again every few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::shared_lock lock(state_->mutex, std::try_to_lock);
    if (lock.owns_lock()) return WorldReadGuard(std::move(lock), *state_->world);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace velk
