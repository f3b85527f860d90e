// One playing sound of the engine, in three parts:
//   VoiceFeed     decoded frames from the sound's decode thread to the mixer
//   VoiceControl  the handle the backend keeps: commands in, playback state out
//   Voice         the mixer's side: the volume, pan and fade ramps
// Frames are interleaved float stereo at kEngineRate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace velk {

// Frames of decoded audio buffered ahead of each sound (about 0.5 s).
inline constexpr std::size_t kFeedFrames = 24576;

// A single-producer, single-consumer ring: the mixer's side never waits for a
// lock the decode thread may hold (a decode thread preempted on a busy
// machine would otherwise hold up the output). Only waiting uses a lock: the
// decode thread's wait for room, and an offline mixer's wait for data.
class VoiceFeed {
 public:
  VoiceFeed();

  // Decode side: appends frames, waiting for room; false once cancelled.
  bool push(std::span<const float> samples);
  // Decode side: no more frames will come.
  void finish();
  // Decode side: waits until `frames` frames fit or the feed is cancelled;
  // false once cancelled.
  bool wait_for_room(std::size_t frames);
  // Free frames now.
  std::size_t room_frames() const;
  // Queued frames now.
  std::size_t queued_frames() const;

  // Mixer side: up to out.size() / 2 frames; with `wait`, blocks until that
  // many are there or the feed is finished. Answers the frames copied.
  std::size_t pull(std::span<float> out, bool wait);
  // Mixer side: up to out.size() / 2 frames from sample `from` on (at or
  // past what pull has taken), left in the feed for pull. Answers the frames
  // copied.
  std::size_t peek(std::uint64_t from, std::span<float> out) const;
  // Mixer side: samples pull has taken.
  std::uint64_t read_position() const { return read_.load(std::memory_order_relaxed); }
  // Mixer side: the feed is finished and drained.
  bool drained() const;
  // Mixer side: the feed is finished and holds nothing from sample `from` on.
  bool drained_at(std::uint64_t from) const;
  // Mixer side: every frame of the sound is queued (or was pulled).
  bool finished() const;
  // Mixer side: the sound is dropped; the decode thread stops.
  void cancel();
  bool cancelled() const;

 private:
  // Wakes a decode thread waiting for room, if the lock is free at once; a
  // wake-up missed here is made up by the next pull or the waiter's timeout.
  void wake_writer();

  std::vector<float> ring_;  // kFeedFrames * 2
  // Samples ever pushed (written by the decode thread) and ever pulled
  // (written by the mixer); their difference is what is queued.
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> read_{0};
  // Free samples the decode thread waits for (0: it does not wait); the mixer
  // wakes it only once that much room is there, not at every pull.
  std::atomic<std::size_t> room_wanted_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> cancelled_{false};
  std::mutex wait_mutex_;
  std::condition_variable room_;
  std::condition_variable data_;
};

enum class VoiceState : std::uint8_t { Playing, Stopping, Stopped };

// A linear transition of one value over a count of frames.
struct Ramp {
  float value = 0.0f;
  float target = 0.0f;
  float step = 0.0f;
  std::int64_t remaining = 0;

  void set(float to, std::int64_t frames);
  void advance(std::int64_t frames);
  bool moving() const { return remaining > 0; }
};

// Decibels to amplitude; -60 dB and below (and NaN) is silence.
float db_to_amplitude(float db);
// A pan within -1 ... +1; NaN (which only a damaged save can bring) is centre.
float clamp_pan(float pan);

class VoiceControl {
 public:
  struct Commands {
    std::optional<std::pair<float, std::int64_t>> volume_db;  // target, frames
    std::optional<std::pair<float, std::int64_t>> pan;
    std::optional<std::int64_t> stop;  // fade frames
  };

  void set_volume(float db, std::int64_t frames);
  void set_pan(float pan, std::int64_t frames);
  void stop(std::int64_t fade_frames);
  VoiceState state() const { return state_.load(std::memory_order_acquire); }
  bool is_playing() const { return state() != VoiceState::Stopped; }

  // Mixer side: the commands sent since the last call; none while a sender
  // holds the lock (they are taken at the next block instead of waiting).
  Commands take_commands();
  void set_state(VoiceState s) { state_.store(s, std::memory_order_release); }

 private:
  std::mutex mutex_;
  Commands pending_;
  std::atomic<VoiceState> state_{VoiceState::Playing};
};

struct VoiceStart {
  float volume_db = 0.0f;
  float pan = 0.0f;
  std::int64_t fade_in_frames = 0;
};

// Where a voice is in its sound and how it sounds there.
struct VoiceMix {
  Ramp volume_db;
  Ramp pan;
  Ramp fade_db;  // fade-in and stop fade: -60 (silent) to 0
  bool stopping = false;
  bool begun = false;      // some of its frames were mixed
  bool ended = false;      // mixed to its end (the mixer's ahead state only)
  std::uint64_t read = 0;  // samples of its feed mixed (the mixer's ahead state only)
};

struct Voice {
  Voice(std::shared_ptr<VoiceFeed> feed, std::shared_ptr<VoiceControl> control, VoiceStart start);

  std::shared_ptr<VoiceFeed> feed;
  std::shared_ptr<VoiceControl> control;
  VoiceMix now;          // at the mixer's position
  VoiceMix ahead;        // where the mixer's frames mixed ahead end
  VoiceMix behind;       // where its decoder was found behind in frames mixed ahead
  bool starved = false;  // its decoder fell behind in the last block (a gap, counted once)
};

}  // namespace velk
