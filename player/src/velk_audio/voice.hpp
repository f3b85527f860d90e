// One playing sound of the engine, in three parts:
//   VoiceFeed     decoded frames from the sound's decode thread to the mixer
//   VoiceControl  the handle the backend keeps: commands in, playback state out
//   Voice         the mixer's side: the volume, pan and fade ramps
// Frames are interleaved float stereo at kEngineRate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "velk_audio/wake_word.hpp"

namespace velk {

// Frames of decoded audio buffered ahead of each sound (about 0.5 s).
inline constexpr std::size_t kFeedFrames = 24576;
// Frames a new sound has decoded before the mixer begins it (unless it is
// shorter): enough to outlast a decode thread that a busy machine keeps from
// the CPU for a while, so that it begins a little late rather than with a gap.
inline constexpr std::size_t kStartFrames = 4800;  // 100 ms

// What a decoder that left a full feed is woken through (see VoiceFeed::park).
class FeedWaiter {
 public:
  // The room asked for is there, or the feed was cancelled. Called once per
  // park, on the mixer's thread or a canceller's: takes no lock, never waits.
  virtual void room() = 0;

 protected:
  ~FeedWaiter() = default;
};

// A single-producer, single-consumer ring: the mixer's side never waits for a
// lock the decode side may hold (a decode thread preempted on a busy machine
// would otherwise hold up the output). The decode side's wait for room takes
// no lock either: a decode job parks and the mixer resumes it (park), or a
// decode thread sleeps and the mixer wakes it through a WakeWord (push); only
// an offline mixer's wait for data uses a lock.
//
// A decoder's chunk of any size goes in: what does not fit waits for the
// mixer to take frames, in parts of at most half the ring, so the mixer is
// never left with an empty ring while the rest of a large chunk waits.
class VoiceFeed {
 public:
  // `start_frames`: frames queued (or the whole sound) before the mixer
  // begins the sound (ready()); `on_ready` is called on the decode thread
  // once that is so.
  explicit VoiceFeed(std::size_t start_frames = 0, std::function<void()> on_ready = {});

  // Decode side: appends frames, waiting for room as the mixer drains the
  // ring; false once cancelled.
  bool push(std::span<const float> samples);
  // Decode side: appends what fits now of `samples` (whole frames) without
  // waiting; answers the samples taken.
  std::size_t offer(std::span<const float> samples);
  // Decode side: asks for `waiter->room()` once `frames` frames are free (at
  // most half the ring) or the feed is cancelled. False when that is so
  // already: no call comes, the caller goes on. True: the call comes (maybe
  // on another thread before this returns).
  bool park(FeedWaiter* waiter, std::size_t frames);
  // Decode side: no more frames will come.
  void finish();
  // Decode side: the sound could not be opened or decoded: what was queued
  // (maybe nothing) is all there is, and failed() says so.
  void fail();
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
  // Mixer side: enough is decoded for the sound to begin (see start_frames).
  bool ready() const;
  // Mixer side: the sound's start failed (see fail). A sound that fails
  // before anything of it was mixed never takes the place of the sound it was
  // to replace.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Mixer side: the sound is dropped; the decode side stops (a parked
  // decoder is woken to see it).
  void cancel();
  bool cancelled() const;

 private:
  // Decode side: calls on_ready_ the first time the feed is ready.
  void tell_ready();

  static constexpr std::size_t kSamples = kFeedFrames * 2;
  // Allocated by the first push, on the decode thread (the starting thread
  // pays nothing for it); the mixer reads it only once frames were written.
  std::unique_ptr<float[]> ring_;
  std::size_t start_samples_;
  std::function<void()> on_ready_;  // the decode thread's
  bool told_ready_ = false;         // the decode thread's
  // Samples ever pushed (written by the decode thread) and ever pulled
  // (written by the mixer); their difference is what is queued.
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> read_{0};
  // Free samples the decode thread waits for (0: it does not wait); the mixer
  // wakes it only once that much room is there, not at every pull.
  std::atomic<std::size_t> room_wanted_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> cancelled_{false};
  WakeWord room_;  // a decode thread sleeps on it while the ring is full
  // A parked decoder, until the room it waits for is there; whoever takes it
  // out calls its room().
  std::atomic<FeedWaiter*> waiter_{nullptr};
  // An offline mixer's wait for data.
  std::mutex wait_mutex_;
  std::condition_variable data_;
};

// Dropped: the sound ended before anything of it was mixed without taking
// the place of the sound it was to replace (its file failed, or a later play
// replaced it first); the one it was to replace is still the id's sound.
enum class VoiceState : std::uint8_t { Playing, Stopping, Stopped, Dropped };

// A linear transition of one value over a count of frames.
struct Ramp {
  float value = 0.0f;
  float target = 0.0f;
  float step = 0.0f;
  std::int64_t remaining = 0;

  void set(float to, std::int64_t frames);
  void advance(std::int64_t frames);
  bool moving() const { return remaining > 0; }
  bool operator==(const Ramp&) const = default;
};

// Decibels to amplitude; -60 dB and below (and NaN) is silence.
float db_to_amplitude(float db);
// A pan within -1 ... +1; NaN (which only a damaged save can bring) is centre.
float clamp_pan(float pan);

class VoiceControl {
 public:
  // `playing`: a count of the sounds that play, which this one joins now
  // and leaves once it is stopped or ends (none: not counted). A sound that
  // replaces another (`takes_place_of`, counted by the same count) takes
  // that one's place in the count instead: the two are one slot's sound.
  explicit VoiceControl(std::shared_ptr<std::atomic<std::size_t>> playing = nullptr,
                        VoiceControl* takes_place_of = nullptr);
  ~VoiceControl();
  VoiceControl(const VoiceControl&) = delete;
  VoiceControl& operator=(const VoiceControl&) = delete;

  struct Commands {
    std::optional<std::pair<float, std::int64_t>> volume_db;  // target, frames
    std::optional<std::pair<float, std::int64_t>> pan;
    std::optional<std::int64_t> stop;        // fade frames
    std::optional<std::int64_t> superseded;  // the fade of the switch (see supersede)
  };

  void set_volume(float db, std::int64_t frames);
  void set_pan(float pan, std::int64_t frames);
  void stop(std::int64_t fade_frames);
  // A later play took this sound's place and was stopped before anything of
  // it was mixed: this sound ends as that play's switch would have ended it,
  // stopped with `fade_frames`, or, if nothing of it was mixed either, unheard,
  // stopping in its turn the sound it replaces with that fade.
  void supersede(std::int64_t fade_frames);
  VoiceState state() const { return state_.load(std::memory_order_acquire); }
  bool is_playing() const { return state() == VoiceState::Playing || state() == VoiceState::Stopping; }
  // Whether some of the sound was mixed (set by the mixer).
  bool begun() const { return begun_.load(std::memory_order_acquire); }
  void set_begun() { begun_.store(true, std::memory_order_release); }

  // Mixer side: the commands sent since the last call; none while a sender
  // holds the lock (they are taken at the next block instead of waiting).
  Commands take_commands();
  void set_state(VoiceState s);
  // Ends the sound Dropped; its place in the count of playing sounds goes
  // back to `to`, the sound that is the id's again.
  void drop(VoiceControl* to);
  // Whether the sound holds a place in the count of playing sounds.
  bool counted() const { return counted_.load(); }

  // The backend's: the sound that is the id's again if this one is
  // Dropped. Guarded by the backend's lock, never read by the mixer.
  std::shared_ptr<VoiceControl> fallback;

 private:
  // Leaves the count of playing sounds, once.
  void left_playing();

  std::mutex mutex_;
  Commands pending_;
  std::atomic<VoiceState> state_{VoiceState::Playing};
  std::atomic<bool> begun_{false};
  std::shared_ptr<std::atomic<std::size_t>> playing_;
  std::atomic<bool> counted_{false};  // holds a place in *playing_
};

struct VoiceStart {
  float volume_db = 0.0f;
  float pan = 0.0f;
  std::int64_t fade_in_frames = 0;
  // The sound this one replaces (the id's earlier sound): it is stopped with
  // a fade of fade_in_frames where this one begins (unless stopped before),
  // so that without a fade the two switch at the same frame however late
  // this one's first frames are decoded. If this one ends before it began
  // (stopped, or a sound without frames), that one is stopped then; if that
  // one had not begun when this one came, it goes at once, unheard.
  //
  // The switch belongs to the play: a stop of this one before it began
  // stops that one with fade_in_frames too (not with the stop's fade). If
  // this one fails before it began (its file cannot be opened or decoded),
  // that one plays on: a failed play changes nothing.
  std::shared_ptr<VoiceControl> replaces;
  // A music slot's sound: the last a full mixer cuts to make room.
  bool music = false;
};

// Where a voice is in its sound and how it sounds there.
struct VoiceMix {
  Ramp volume_db;
  Ramp pan;
  Ramp fade_db;  // fade-in and stop fade: -60 (silent) to 0
  bool stopping = false;
  bool begun = false;        // some of its frames were mixed
  bool handed_over = false;  // the sound it replaces was stopped
  // A volume or pan was sent to it since its play (a failed play hands it on).
  bool volume_sent = false;
  bool pan_sent = false;
  bool ended = false;      // mixed to its end (the mixer's ahead state only)
  std::uint64_t read = 0;  // samples of its feed mixed (the mixer's ahead state only)
  // The voice's deferred change (Voice::deferred) was taken in this state.
  bool deferred_taken = false;

  bool operator==(const VoiceMix&) const = default;
};

struct Voice {
  Voice(std::shared_ptr<VoiceFeed> feed, std::shared_ptr<VoiceControl> control, VoiceStart start);

  std::shared_ptr<VoiceFeed> feed;
  std::shared_ptr<VoiceControl> control;
  std::shared_ptr<VoiceControl> replaces;  // see VoiceStart
  std::int64_t replace_fade_frames = 0;
  VoiceMix now;    // at the mixer's position
  VoiceMix ahead;  // where its frames mixed ahead end
  // The frame (counted from the mixer's first) where its frames mixed ahead
  // end: from the mixer's position to there, the sum of frames mixed ahead
  // holds them.
  std::uint64_t ahead_at = 0;
  bool starved = false;  // its decoder fell behind in the last block (a gap, counted once)
  // Ends Dropped rather than Stopped (see VoiceState).
  bool dropped = false;
  bool music = false;  // see VoiceStart
  bool cut = false;    // ramping down to make room, out of the count
  // The mixer's scratch within a block: mixed in its second pass (it was
  // sounding at the block's start), and mixed to its end.
  bool later = false;
  bool gone = false;
  // The mixer's bookkeeping: the voice's place in its list of voices; while
  // `changed`, its state at the position before the changes taken since the
  // frames mixed ahead were last brought up to date (its frames in their sum
  // are made from that state); once cut, the frame where its ramp ends and
  // its place among the cuts.
  std::size_t at = 0;
  bool changed = false;
  VoiceMix in_sum;
  // The frames mixed ahead that in_sum was kept for: in_sum tells the state
  // before this take's changes only when it was kept since the last ones.
  std::uint64_t in_sum_of = 0;
  // Commands the mixer took at its position that reached the device too late
  // to be heard from there: the voice takes them at frame `at` instead, each
  // of its states (now, mixed ahead, in_sum) once, when it gets there (see
  // Mixer::defer_changes).
  struct Deferred {
    std::uint64_t at = 0;
    VoiceControl::Commands commands;
  };
  std::optional<Deferred> deferred;
  // A start that reached the device late, taken again further on (see
  // Mixer::defer_changes): nothing of it is mixed before this frame.
  std::uint64_t begin_at = 0;
  // The mixer's render_ahead count (one past it) in which its frames were
  // first mixed ahead: 0 before that.
  std::uint64_t first_mixed_of = 0;
  // Its beginning stopped the sound it replaces (which was heard): that
  // sound's state just before.
  std::optional<VoiceMix> replaced_was;
  std::uint64_t cut_end = 0;
  std::size_t cut_at = 0;
};

}  // namespace velk
