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

VoiceFeed::VoiceFeed(std::size_t start_frames, std::function<void()> on_ready)
    : start_samples_(std::min(start_frames, kFeedFrames) * 2), on_ready_(std::move(on_ready)) {}

bool VoiceFeed::wait_for_room(std::size_t frames) {
  const std::size_t samples = std::min(frames * 2, kSamples);
  auto ready = [&] {
    return cancelled_.load(std::memory_order_seq_cst) || kSamples - queued_frames() * 2 >= samples;
  };
  for (;;) {
    const std::uint32_t seen = room_.seen();
    if (ready()) break;
    room_wanted_.store(samples, std::memory_order_seq_cst);
    // After saying what it waits for, a last look: the mixer, which moved on
    // before it could read that, wakes nobody.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (ready()) break;
    // The timeout is a safety net only: the mixer wakes this thread when the
    // room is there or the feed is cancelled.
    room_.sleep(seen, std::chrono::milliseconds(200));
  }
  room_wanted_.store(0, std::memory_order_relaxed);
  return !cancelled();
}

std::size_t VoiceFeed::queued_frames() const {
  const std::uint64_t r = read_.load(std::memory_order_acquire);
  const std::uint64_t w = written_.load(std::memory_order_acquire);
  return static_cast<std::size_t>(w - r) / 2;
}

std::size_t VoiceFeed::room_frames() const { return kFeedFrames - queued_frames(); }

bool VoiceFeed::push(std::span<const float> samples) {
  while (!samples.empty()) {
    // Room for the whole chunk, or for half the ring when the chunk is larger
    // than that: a full ring does not wake the decoder at every pull of the
    // mixer, and a chunk larger than the ring goes in as the mixer drains it
    // without the ring running dry in between.
    if (!wait_for_room(std::min(samples.size(), kSamples / 2) / 2)) return false;
    samples = samples.subspan(offer(samples));
  }
  return true;
}

std::size_t VoiceFeed::offer(std::span<const float> samples) {
  const std::uint64_t w = written_.load(std::memory_order_relaxed);  // this side's own
  const std::uint64_t r = read_.load(std::memory_order_acquire);
  const std::size_t n =
      std::min(samples.size(), kSamples - static_cast<std::size_t>(w - r)) & ~std::size_t{1};
  if (n == 0) return 0;
  if (ring_ == nullptr) ring_ = std::make_unique_for_overwrite<float[]>(kSamples);
  ring_write(std::span<float>(ring_.get(), kSamples), static_cast<std::size_t>(w % kSamples),
             samples.first(n));
  written_.store(w + n, std::memory_order_release);
  { std::lock_guard lock(wait_mutex_); }  // an offline mixer between its check and its wait
  data_.notify_all();
  tell_ready();
  return n;
}

bool VoiceFeed::park(FeedWaiter* waiter, std::size_t frames) {
  const std::size_t samples = std::min(frames * 2, kSamples / 2);
  auto ready = [&] {
    return cancelled_.load(std::memory_order_seq_cst) || kSamples - queued_frames() * 2 >= samples;
  };
  if (ready()) return false;
  waiter_.store(waiter, std::memory_order_seq_cst);
  room_wanted_.store(samples, std::memory_order_seq_cst);
  // After saying what it waits for, a last look: the mixer (or a cancel),
  // which moved on before it could read that, calls nobody. If the waiter is
  // still there, it is taken back; if not, its call is on the way.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!ready()) return true;
  if (waiter_.exchange(nullptr, std::memory_order_seq_cst) != waiter) return true;
  room_wanted_.store(0, std::memory_order_relaxed);
  return false;
}

void VoiceFeed::fail() {
  failed_.store(true, std::memory_order_release);
  finish();
}

void VoiceFeed::finish() {
  finished_.store(true, std::memory_order_release);
  { std::lock_guard lock(wait_mutex_); }
  data_.notify_all();
  tell_ready();
}

void VoiceFeed::tell_ready() {
  if (told_ready_ || !ready()) return;
  told_ready_ = true;
  if (on_ready_) on_ready_();
}

bool VoiceFeed::ready() const {
  return finished_.load(std::memory_order_acquire) ||
         written_.load(std::memory_order_acquire) >= start_samples_;
}

std::size_t VoiceFeed::pull(std::span<float> out, bool wait) {
  const std::size_t want = out.size() & ~std::size_t{1};
  if (wait) {
    std::unique_lock lock(wait_mutex_);
    data_.wait(lock, [&] { return finished_.load() || cancelled_.load() || queued_frames() * 2 >= want; });
  }
  const std::uint64_t r = read_.load(std::memory_order_relaxed);  // this thread's own
  const std::uint64_t w = written_.load(std::memory_order_acquire);
  const std::size_t n = std::min(want, static_cast<std::size_t>(w - r));
  if (n == 0) return 0;  // nothing written: maybe no ring yet either
  ring_read(std::span<const float>(ring_.get(), kSamples), static_cast<std::size_t>(r % kSamples),
            out.first(n));
  read_.store(r + n, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with the decode thread's in wait_for_room
  const std::size_t wanted = room_wanted_.load(std::memory_order_seq_cst);
  if (wanted != 0 && kSamples - static_cast<std::size_t>(w - r - n) >= wanted) {
    room_wanted_.store(0, std::memory_order_relaxed);  // one wake-up is enough
    if (FeedWaiter* waiter = waiter_.exchange(nullptr, std::memory_order_seq_cst)) {
      waiter->room();
    } else {
      room_.wake(1);
    }
  }
  return n / 2;
}

std::size_t VoiceFeed::peek(std::uint64_t from, std::span<float> out) const {
  const std::uint64_t w = written_.load(std::memory_order_acquire);
  if (from >= w) return 0;
  // The decode thread writes only past what pull has taken, so the samples
  // from `from` on stay put until pull passes them.
  const std::size_t n = std::min(out.size() & ~std::size_t{1}, static_cast<std::size_t>(w - from));
  ring_read(std::span<const float>(ring_.get(), kSamples), static_cast<std::size_t>(from % kSamples),
            out.first(n));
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
  cancelled_.store(true, std::memory_order_seq_cst);
  room_.wake(1);  // once in a voice's life: no need to look whether it sleeps
  if (FeedWaiter* waiter = waiter_.exchange(nullptr, std::memory_order_seq_cst)) waiter->room();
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

VoiceControl::VoiceControl(std::shared_ptr<std::atomic<std::size_t>> playing, VoiceControl* takes_place_of)
    : playing_(std::move(playing)) {
  if (playing_ == nullptr) return;
  if (takes_place_of == nullptr || !takes_place_of->counted_.exchange(false)) playing_->fetch_add(1);
  counted_.store(true);
}

VoiceControl::~VoiceControl() { left_playing(); }

void VoiceControl::left_playing() {
  if (playing_ != nullptr && counted_.exchange(false)) playing_->fetch_sub(1);
}

void VoiceControl::set_state(VoiceState s) {
  state_.store(s);
  if (s != VoiceState::Playing) left_playing();
}

void VoiceControl::drop(VoiceControl* to) {
  if (playing_ != nullptr && to != nullptr && counted_.exchange(false)) {
    // The place goes to `to`, unless it holds one already or stops playing
    // meanwhile (it then leaves the count itself, or here).
    if (to->counted_.exchange(true)) playing_->fetch_sub(1);
    if (to->state() != VoiceState::Playing && to->counted_.exchange(false)) playing_->fetch_sub(1);
  }
  set_state(VoiceState::Dropped);
}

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
  VoiceState was = VoiceState::Playing;
  if (state_.compare_exchange_strong(was, VoiceState::Stopping)) left_playing();
}

void VoiceControl::supersede(std::int64_t fade_frames) {
  std::lock_guard lock(mutex_);
  pending_.superseded = fade_frames;
  VoiceState was = VoiceState::Playing;
  if (state_.compare_exchange_strong(was, VoiceState::Stopping)) left_playing();
}

VoiceControl::Commands VoiceControl::take_commands() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  return std::exchange(pending_, Commands{});
}

// [SECTION] Voice

Voice::Voice(std::shared_ptr<VoiceFeed> feed_in, std::shared_ptr<VoiceControl> control_in, VoiceStart start)
    : feed(std::move(feed_in)),
      control(std::move(control_in)),
      replaces(std::move(start.replaces)),
      replace_fade_frames(start.fade_in_frames),
      music(start.music) {
  now.volume_db.set(start.volume_db, 0);
  now.pan.set(clamp_pan(start.pan), 0);
  now.fade_db.value = kSilentDb;
  now.fade_db.set(0.0f, start.fade_in_frames);
  ahead = now;
}

}  // namespace velk
