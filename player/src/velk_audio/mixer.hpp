// Mixer: sums the playing voices into interleaved float stereo at
// kEngineRate, applying each voice's volume (decibels), pan (balance: the far
// side is attenuated linearly, the near side kept) and fade, then the master
// level. Gains are computed every kGainStep frames and interpolated linearly
// in between.
//
// The mixer's position is where commands and new voices take effect. An
// output that keeps a deep queue also mixes ahead of that position
// (render_ahead): those frames are what the mixer will make if nothing
// changes, and are mixed again from the position after any change, so that a
// change is heard as soon as a new sound would be, not behind the queue.
//
// The mixer has no lock of its own: the engine guards it with the engine lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "velk_audio/voice.hpp"

namespace velk {

class Mixer {
 public:
  static constexpr std::size_t kBlockFrames = 128;
  static constexpr std::size_t kGainStep = 16;

  // [SECTION] Ceilings: how many sounds the engine holds, and what happens
  // past each ceiling. Only what can be heard counts: a sound stopped,
  // replaced or cut leaves the count when its command is sent, not when the
  // mixer has passed it.
  //
  // Sounds that play (started, and neither stopped, replaced nor ended): as
  // many as a game has slots, 4 music and 256 effect slots and a movie's
  // sound, since a play that replaces its slot's sound takes that sound's
  // place at once. Every slot can play at once; a start past this, which
  // only ids of a caller's own can reach, is refused ("too many sounds
  // playing (261)").
  static constexpr std::size_t kMaxVoices = 4 + 256 + 1;
  // Starts waiting for the mixer to take them (AudioEngine): every one of
  // them plays, so they are never more than kMaxVoices. A start stopped
  // before the mixer took it goes without being mixed (its switch handed to
  // the sound it replaced) at the next start that finds them all taken.
  static constexpr std::size_t kMaxPending = kMaxVoices;
  // Sounds fading out (after a stop, the old half of a cross-fade, a cut)
  // that the mixer has room for beside those that play and the ones they
  // replace, which are heard until the new ones begin. Past it, a sound
  // added to the mixer makes its room at once by cutting the fading sound
  // nearest to silence (one never heard first): fades never keep a play or
  // a load from starting.
  static constexpr std::size_t kMaxFading = 256;
  static constexpr std::size_t kMaxMixed = 2 * kMaxVoices + kMaxFading;

  // A stop without a fade of a sound already heard still takes this long,
  // from the level last mixed: a sound cut off at full level clicks. A sound
  // of which nothing was mixed yet goes at once, unheard.
  static constexpr std::int64_t kCutFrames = 144;  // 3 ms

  // With `wait_for_data`, every voice's frames are awaited from its decode
  // thread (offline rendering: tests, benchmarks); else a voice whose frames
  // are late sounds only with what is there, and the gap is counted.
  explicit Mixer(bool wait_for_data);

  // The voice starts at the mixer's position. When kMaxMixed voices are
  // mixed already, the fading one nearest to silence is cut to make room;
  // false (nothing added) only when none is fading.
  bool add(std::unique_ptr<Voice>&& voice);
  void set_master(float db, std::int64_t frames);
  // Fills `out` (an even count of floats) with the next frames. With
  // `take_commands`, the voices' commands are taken at each block; else they
  // wait for take_commands().
  void render(std::span<float> out, bool take_commands = true);
  // Takes the commands sent to the voices since, at the mixer's position;
  // true when there were any.
  bool take_commands();
  enum class Ahead : std::uint8_t {
    Position,  // from the mixer's position
    Last,      // from where the last frames mixed ahead end
    Behind,    // from the block the last call found a decoder behind in
  };
  // Mixes frames after the mixer's position without moving it or taking
  // anything. Answers the first frame in `out` of the block where a voice's
  // decoder was behind (to be mixed again from there with Ahead::Behind
  // once its frames are there), or nothing.
  std::optional<std::size_t> render_ahead(std::span<float> out, Ahead from);
  // The first frame in `out` of the block where a voice already sounding
  // was behind (its frames mixed ahead have a gap there), from the last
  // render_ahead; nothing when only new voices waited for their first frames
  // (they begin a little later, which is no gap).
  std::optional<std::size_t> behind_sounding() const { return behind_sounding_; }
  // Voices that stopped are moved into `into` here (their feeds already
  // cancelled), so that the caller can have them freed off the output thread.
  // Allocates nothing while `into` has room for kMaxMixed more.
  void take_finished(std::vector<std::unique_ptr<Voice>>& into);
  // Stops and drops every voice at once.
  void clear();

  std::size_t voice_count() const { return voices_.size(); }
  // Voices of which some frames were mixed (they are heard).
  std::size_t sounding_count() const;
  std::uint64_t frames_rendered() const { return frames_rendered_; }
  // Times a voice that was sounding had no frames in time: each one a gap.
  std::uint64_t gaps() const { return gaps_; }

 private:
  enum class Fed : std::uint8_t { Full, Short, Ended };

  void render_block(float* out, std::size_t frames, bool take_commands);
  // Takes the commands sent to one voice, at the mixer's position.
  bool apply_commands(Voice& voice);
  // Stops the sound `voice` replaces, in the same state (now, ahead), once,
  // with the fade of voice's play.
  void hand_over(Voice& voice, VoiceMix Voice::*state);
  // A voice that ended (`fed` Ended) before it began: it stops the sound it
  // replaces, unless it failed, which leaves that sound playing and hands it
  // the volume and pan sent to the failed one.
  void ended_unbegun(Voice& voice, VoiceMix Voice::*state);
  // A failed voice, just dropped: the commands it was sent and the mixer
  // had not taken go to the sound that plays on.
  void pass_on_late_commands(Voice& voice);
  // Cuts the fading voice nearest to silence; false when none is fading.
  bool cut_one_fading();
  // Takes voice i out of the mix and into finished_, its feed cancelled.
  void retire(std::size_t i);
  // Adds one voice's frames to out, from its position (`ahead`: from where
  // its frames mixed ahead end, left in its feed).
  Fed mix_voice(Voice& voice, VoiceMix& mix, bool ahead, float* out, std::size_t frames);

  bool wait_for_data_;
  std::vector<std::unique_ptr<Voice>> voices_;
  std::vector<std::unique_ptr<Voice>> finished_;
  Ramp master_db_;
  Ramp master_ahead_;
  Ramp master_behind_;
  std::vector<float> scratch_;
  std::uint64_t frames_rendered_ = 0;
  std::uint64_t gaps_ = 0;
  std::optional<std::size_t> behind_sounding_;
};

}  // namespace velk
