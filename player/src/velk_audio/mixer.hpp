// Mixer: sums the playing voices into interleaved float stereo at
// kEngineRate, applying each voice's volume (decibels), pan (balance: the far
// side is attenuated linearly, the near side kept) and fade, then the master
// level. Gains are computed every kGainStep frames and interpolated linearly
// in between. Commands reach a voice at the start of each block of
// kBlockFrames frames.
//
// The mixer has no lock of its own: the engine guards it with the engine lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "velk_audio/voice.hpp"

namespace velk {

class Mixer {
 public:
  static constexpr std::size_t kBlockFrames = 128;
  static constexpr std::size_t kGainStep = 16;
  static constexpr std::size_t kMaxVoices = 256;

  // With `wait_for_data`, every voice's frames are awaited from its decode
  // thread (offline rendering: tests, benchmarks); else a voice whose frames
  // are late is heard only with what is there.
  explicit Mixer(bool wait_for_data);

  // False (nothing added) when kMaxVoices voices already play.
  bool add(std::unique_ptr<Voice> voice);
  // Adds a voice that starts in frames mixed before: `ahead` holds frames the
  // output has queued but not played yet, in order, for the voice's share
  // only. The voice's first frames go into `ahead` at the master level from
  // its start, and the next render goes on from there without a break. While
  // its feed holds fewer frames than that and its decoder still runs, it is
  // left where it is (answers false) for a later call; with `last_try` it
  // then goes into the end of `ahead`, later but without a break. Offline
  // (waiting for data) or with an empty span, as add(). The caller checks
  // that the mixer has room.
  bool add_ahead(std::unique_ptr<Voice>& voice, std::span<float> ahead, bool last_try);
  void set_master(float db, std::int64_t frames);
  // Fills `out` (an even count of floats) with the next frames.
  void render(std::span<float> out);
  // Voices that stopped are moved into `into` here (their feeds already
  // cancelled), so that the caller can have them freed off the output thread.
  // Allocates nothing while `into` has room for kMaxVoices more.
  void take_finished(std::vector<std::unique_ptr<Voice>>& into);
  // Stops and drops every voice at once.
  void clear();

  std::size_t voice_count() const { return voices_.size(); }
  std::uint64_t frames_rendered() const { return frames_rendered_; }

 private:
  void render_block(float* out, std::size_t frames);
  // Adds one voice's frames to out; false when the voice has ended.
  bool mix_voice(Voice& voice, float* out, std::size_t frames);

  bool wait_for_data_;
  std::vector<std::unique_ptr<Voice>> voices_;
  std::vector<std::unique_ptr<Voice>> finished_;
  Ramp master_db_;
  std::vector<float> scratch_;
  std::vector<float> block_;  // one block of a voice started ahead
  std::uint64_t frames_rendered_ = 0;
};

}  // namespace velk
