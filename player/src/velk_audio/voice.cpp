#include "velk_audio/voice.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "velk_audio/ring.hpp"

namespace velk {

namespace {
constexpr float kSilentDb = -60.0f;
}

// [SECTION] VoiceFeed

VoiceFeed::VoiceFeed() : ring_(kFeedFrames * 2) {}

bool VoiceFeed::wait_for_room(std::size_t frames) {
  const std::size_t samples = std::min(frames * 2, ring_.size());
  auto ready = [&] {
    return cancelled_.load(std::memory_order_acquire) || ring_.size() - queued_frames() * 2 >= samples;
  };
  if (ready()) return !cancelled();
  std::unique_lock lock(wait_mutex_);
  room_wanted_.store(samples, std::memory_order_release);
  // The mixer never waits for this lock, so it can miss a wake-up; it wakes
  // this thread again at its next pull, and the timeout makes up for a missed
  // cancel (after which nothing pulls).
  while (!ready()) room_.wait_for(lock, std::chrono::milliseconds(200));
  room_wanted_.store(0, std::memory_order_relaxed);
  return !cancelled();
}

std::size_t VoiceFeed::queued_frames() const {
  const std::uint64_t r = read_.load(std::memory_order_acquire);
  const std::uint64_t w = written_.load(std::memory_order_acquire);
  return static_cast<std::size_t>(w - r) / 2;
}

std::size_t VoiceFeed::room_frames() const { return ring_.size() / 2 - queued_frames(); }

bool VoiceFeed::push(std::span<const float> samples) {
  const std::size_t size = ring_.size();
  while (!samples.empty()) {
    // Room for the whole chunk (or as much as the ring holds), so that a full
    // ring does not wake the decoder at every pull of the mixer.
    if (!wait_for_room(std::min(samples.size(), size) / 2)) return false;
    const std::uint64_t w = written_.load(std::memory_order_relaxed);  // this thread's own
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::size_t n = std::min(samples.size(), size - static_cast<std::size_t>(w - r));
    ring_write(std::span(ring_), static_cast<std::size_t>(w % size), samples.first(n));
    written_.store(w + n, std::memory_order_release);
    samples = samples.subspan(n);
    { std::lock_guard lock(wait_mutex_); }  // an offline mixer between its check and its wait
    data_.notify_all();
  }
  return true;
}

void VoiceFeed::finish() {
  finished_.store(true, std::memory_order_release);
  { std::lock_guard lock(wait_mutex_); }
  data_.notify_all();
}

std::size_t VoiceFeed::pull(std::span<float> out, bool wait) {
  const std::size_t want = out.size() & ~std::size_t{1};
  if (wait) {
    std::unique_lock lock(wait_mutex_);
    data_.wait(lock, [&] { return finished_.load() || cancelled_.load() || queued_frames() * 2 >= want; });
  }
  const std::size_t size = ring_.size();
  const std::uint64_t r = read_.load(std::memory_order_relaxed);  // this thread's own
  const std::uint64_t w = written_.load(std::memory_order_acquire);
  const std::size_t n = std::min(want, static_cast<std::size_t>(w - r));
  ring_read(std::span<const float>(ring_), static_cast<std::size_t>(r % size), out.first(n));
  read_.store(r + n, std::memory_order_release);
  const std::size_t wanted = room_wanted_.load(std::memory_order_acquire);
  if (wanted != 0 && size - static_cast<std::size_t>(w - r - n) >= wanted) wake_writer();
  return n / 2;
}

void VoiceFeed::wake_writer() {
  // Holding the lock for a moment orders this wake-up after a waiter's check;
  // a decode thread that holds it now is about to look again anyway.
  if (!wait_mutex_.try_lock()) return;
  wait_mutex_.unlock();
  room_.notify_all();
}

std::size_t VoiceFeed::peek(std::uint64_t from, std::span<float> out) const {
  const std::size_t size = ring_.size();
  const std::uint64_t w = written_.load(std::memory_order_acquire);
  if (from >= w) return 0;
  // The decode thread writes only past what pull has taken, so the samples
  // from `from` on stay put until pull passes them.
  const std::size_t n = std::min(out.size() & ~std::size_t{1}, static_cast<std::size_t>(w - from));
  ring_read(std::span<const float>(ring_), static_cast<std::size_t>(from % size), out.first(n));
  return n / 2;
}

bool VoiceFeed::drained_at(std::uint64_t from) const {
  return finished_.load(std::memory_order_acquire) && written_.load(std::memory_order_acquire) <= from;
}

bool VoiceFeed::drained() const {
  // finished_ is set after the last push, so the count read after it is final.
  return finished_.load(std::memory_order_acquire) && queued_frames() == 0;
}

bool VoiceFeed::finished() const { return finished_.load(std::memory_order_acquire); }

void VoiceFeed::cancel() {
  cancelled_.store(true, std::memory_order_release);
  wake_writer();
}

bool VoiceFeed::cancelled() const { return cancelled_.load(std::memory_order_acquire); }

// [SECTION] Ramp

void Ramp::set(float to, std::int64_t frames) {
  target = to;
  if (frames <= 0) {
    value = to;
    remaining = 0;
    step = 0.0f;
    return;
  }
  remaining = frames;
  step = (to - value) / static_cast<float>(frames);
}

void Ramp::advance(std::int64_t frames) {
  if (remaining <= 0) return;
  if (frames >= remaining) {
    value = target;
    remaining = 0;
    return;
  }
  value += step * static_cast<float>(frames);
  remaining -= frames;
}

float db_to_amplitude(float db) {
  if (!(db > kSilentDb)) return 0.0f;  // NaN too
  return std::pow(10.0f, db / 20.0f);
}

float clamp_pan(float pan) { return std::isnan(pan) ? 0.0f : std::clamp(pan, -1.0f, 1.0f); }

// [SECTION] VoiceControl

void VoiceControl::set_volume(float db, std::int64_t frames) {
  std::lock_guard lock(mutex_);
  pending_.volume_db = {db, frames};
}

void VoiceControl::set_pan(float pan, std::int64_t frames) {
  std::lock_guard lock(mutex_);
  pending_.pan = {pan, frames};
}

void VoiceControl::stop(std::int64_t fade_frames) {
  std::lock_guard lock(mutex_);
  pending_.stop = fade_frames;
  if (state() == VoiceState::Playing) set_state(VoiceState::Stopping);
}

VoiceControl::Commands VoiceControl::take_commands() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  return std::exchange(pending_, Commands{});
}

// [SECTION] Voice

Voice::Voice(std::shared_ptr<VoiceFeed> feed_in, std::shared_ptr<VoiceControl> control_in, VoiceStart start)
    : feed(std::move(feed_in)), control(std::move(control_in)) {
  now.volume_db.set(start.volume_db, 0);
  now.pan.set(clamp_pan(start.pan), 0);
  now.fade_db.value = kSilentDb;
  now.fade_db.set(0.0f, start.fade_in_frames);
  ahead = now;
}

}  // namespace velk
