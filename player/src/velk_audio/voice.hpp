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
  // Decode side: free frames now.
  std::size_t room_frames();

  // Mixer side: up to out.size() / 2 frames; with `wait`, blocks until that
  // many are there or the feed is finished. Answers the frames copied.
  std::size_t pull(std::span<float> out, bool wait);
  // Mixer side: the feed is finished and drained.
  bool drained();
  // Mixer side: the sound is dropped; the decode thread stops.
  void cancel();
  bool cancelled();

 private:
  // Waits (lock held) until `samples` samples are free or the feed is cancelled.
  void wait_room(std::unique_lock<std::mutex>& lock, std::size_t samples);

  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable data_;
  std::vector<float> ring_;  // kFeedFrames * 2
  std::size_t head_ = 0;     // first queued sample
  std::size_t queued_ = 0;   // samples
  // Free samples the decode thread waits for (0: it does not wait); the
  // mixer wakes it only once that much room is there, not at every pull.
  std::size_t room_wanted_ = 0;
  bool finished_ = false;
  bool cancelled_ = false;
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

// Decibels to amplitude; -60 dB and below is silence.
float db_to_amplitude(float db);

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

  // Mixer side.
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

struct Voice {
  Voice(std::shared_ptr<VoiceFeed> feed, std::shared_ptr<VoiceControl> control, VoiceStart start);

  std::shared_ptr<VoiceFeed> feed;
  std::shared_ptr<VoiceControl> control;
  Ramp volume_db;
  Ramp pan;
  Ramp fade_db;  // fade-in and stop fade: -60 (silent) to 0
  bool stopping = false;
};

}  // namespace velk
