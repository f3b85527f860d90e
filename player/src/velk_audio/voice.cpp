#include "velk_audio/voice.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace velk {

namespace {
constexpr float kSilentDb = -60.0f;
}

// [SECTION] VoiceFeed

VoiceFeed::VoiceFeed() : ring_(kFeedFrames * 2) {}

void VoiceFeed::wait_room(std::unique_lock<std::mutex>& lock, std::size_t samples) {
  room_wanted_ = samples;
  room_.wait(lock, [&] { return cancelled_ || ring_.size() - queued_ >= samples; });
  room_wanted_ = 0;
}

bool VoiceFeed::wait_for_room(std::size_t frames) {
  std::unique_lock lock(mutex_);
  wait_room(lock, std::min(frames * 2, ring_.size()));
  return !cancelled_;
}

std::size_t VoiceFeed::room_frames() {
  std::lock_guard lock(mutex_);
  return (ring_.size() - queued_) / 2;
}

bool VoiceFeed::push(std::span<const float> samples) {
  std::unique_lock lock(mutex_);
  while (!samples.empty()) {
    // Room for the whole chunk (or as much as the ring holds), so that a full
    // ring does not wake the decoder at every pull of the mixer.
    wait_room(lock, std::min(samples.size(), ring_.size()));
    if (cancelled_) return false;
    std::size_t n = std::min(samples.size(), ring_.size() - queued_);
    std::size_t tail = (head_ + queued_) % ring_.size();
    std::size_t first = std::min(n, ring_.size() - tail);
    std::memcpy(ring_.data() + tail, samples.data(), first * sizeof(float));
    std::memcpy(ring_.data(), samples.data() + first, (n - first) * sizeof(float));
    queued_ += n;
    samples = samples.subspan(n);
    data_.notify_all();
  }
  return true;
}

void VoiceFeed::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  data_.notify_all();
}

std::size_t VoiceFeed::pull(std::span<float> out, bool wait) {
  std::unique_lock lock(mutex_);
  std::size_t want = out.size() & ~std::size_t{1};
  if (wait) data_.wait(lock, [&] { return finished_ || cancelled_ || queued_ >= want; });
  std::size_t n = std::min(want, queued_);
  std::size_t first = std::min(n, ring_.size() - head_);
  std::memcpy(out.data(), ring_.data() + head_, first * sizeof(float));
  std::memcpy(out.data() + first, ring_.data(), (n - first) * sizeof(float));
  head_ = (head_ + n) % ring_.size();
  queued_ -= n;
  if (room_wanted_ != 0 && ring_.size() - queued_ >= room_wanted_) room_.notify_all();
  return n / 2;
}

bool VoiceFeed::drained() {
  std::lock_guard lock(mutex_);
  return finished_ && queued_ == 0;
}

void VoiceFeed::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  room_.notify_all();
  data_.notify_all();
}

bool VoiceFeed::cancelled() {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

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
  if (db <= kSilentDb) return 0.0f;
  return std::pow(10.0f, db / 20.0f);
}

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
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, Commands{});
}

// [SECTION] Voice

Voice::Voice(std::shared_ptr<VoiceFeed> feed_in, std::shared_ptr<VoiceControl> control_in, VoiceStart start)
    : feed(std::move(feed_in)), control(std::move(control_in)) {
  volume_db.set(start.volume_db, 0);
  pan.set(std::clamp(start.pan, -1.0f, 1.0f), 0);
  fade_db.value = kSilentDb;
  fade_db.set(0.0f, start.fade_in_frames);
}

}  // namespace velk
