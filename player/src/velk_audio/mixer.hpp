// Mixer: sums the playing voices into interleaved float stereo at
// kEngineRate, applying each voice's volume (decibels), pan (balance: the far
// side is attenuated linearly, the near side kept) and fade, then the master
// level. Gains are computed every kGainStep frames and interpolated linearly
// in between.
//
// The mixer's position is where commands and new voices take effect. An
// output that keeps a deep queue also mixes ahead of that position
// (render_ahead): those frames are what the mixer will make if nothing
// changes. They are kept as a sum of every voice's frames, and each voice
// knows how far its own frames in that sum reach: a change to one voice (a
// start, a stop, a fade, a volume) takes that voice's frames out of the sum
// from the position on and mixes them again as they now sound, so that the
// change is heard as soon as a new sound would be, not behind the queue, and
// costs the same however many other voices play. A voice whose decoder is
// behind is mixed on from where its frames ran out once they come.
//
// The mixer has no lock of its own: only the output thread uses it. Sounds
// started reach it through the engine (under the engine's lock), commands
// through each voice's VoiceControl.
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
  // Sounds fading out (after a stop, the old half of a cross-fade) that the
  // mixer has room for beside those that play and the ones they replace,
  // which are heard until the new ones begin: none more. Each sound mixed
  // costs the output every frame, and a storm that stops every slot on a
  // fade and plays it again each step keeps the room full: with room for
  // 256 more, the output was silent for over half of such a storm as an
  // ordinary user on a loaded machine, with none about a tenth. Past it, a
  // sound added to the mixer makes its room at once by cutting a fading
  // sound: one never heard first, else the one nearest to silence, a music
  // slot's sound only when no other fades. Fades never keep a play or a
  // load from starting.
  static constexpr std::size_t kMaxFading = 0;
  static constexpr std::size_t kMaxMixed = 2 * kMaxVoices + kMaxFading;
  // A sound cut to make room ramps down over kCutFrames, like a stop
  // without a fade: it leaves the count at once but is mixed until its ramp
  // ends. Each start cuts at most one, so one take of starts cuts at most
  // kMaxPending; past that many still ramping down, the one furthest down
  // its ramp goes at once.
  static constexpr std::size_t kMaxCutting = kMaxPending;
  static constexpr std::size_t kMaxHeld = kMaxMixed + kMaxCutting;

  // [SECTION] The output thread's work per wake
  // With v voices held (at most kMaxHeld, 783), f frames mixed ahead (the
  // output's queue: at most 12288 as an ordinary user, 6144 with real time),
  // n sounds started and c voices changed (their commands, cuts and the
  // sounds they replace) since the last wake, and m frames new to the queue:
  //   - taking the starts and changes costs O(n + c) beside two scans of the
  //     voices at most: a sound to cut comes from a heap of the fading ones
  //     made at the first cut of a take (O(v), then O(log v) a cut), the cut
  //     furthest down its ramp from a heap of the cuts (O(log kMaxCutting)),
  //     the sound a start replaces from a table by its control (2048 slots
  //     for at most 783 voices): never a scan of the voices for each start;
  //   - the frames mixed ahead are brought up to date once, after the whole
  //     take: each voice changed (however many changes it took) is taken out
  //     of the sum and mixed in again as it now sounds, at most 2f frames of
  //     it, unless that costs more than mixing every voice from the position
  //     (v·f), which is done instead. A cut voice ramps down over
  //     kCutFrames, so one leaving at once costs at most that many frames;
  //   - the m new frames cost v·m.
  // A voice changed by the mixing itself (the sound a start replaces, when
  // the start begins) is mixed again once more, at most 2f frames. Wakes
  // come at most one a millisecond while changes keep coming (see the
  // output). ahead_work() and take_work() count this work.

  // A stop without a fade of a sound already heard still takes this long,
  // from the level last mixed: a sound cut off at full level clicks. A sound
  // of which nothing was mixed yet goes at once, unheard.
  static constexpr std::int64_t kCutFrames = 144;  // 3 ms

  // The most frames render_ahead mixes past the position (340 ms).
  static constexpr std::size_t kMaxAheadFrames = 16384;

  // With `wait_for_data`, every voice's frames are awaited from its decode
  // thread (offline rendering: tests, benchmarks); else a voice whose frames
  // are late sounds only with what is there, and the gap is counted.
  explicit Mixer(bool wait_for_data);

  // The voice starts at the mixer's position. When kMaxMixed voices are
  // mixed already, a fading one is cut to make room (see kMaxFading); false
  // (nothing added) only when none is fading.
  bool add(std::unique_ptr<Voice>&& voice);
  void set_master(float db, std::int64_t frames);
  // Fills `out` (an even count of floats) with the next frames. With
  // `take_commands`, the voices' commands are taken at each block (and the
  // frames mixed ahead are mixed again whole at the next render_ahead); else
  // they wait for take_commands(), and the frames are those mixed ahead,
  // made again.
  void render(std::span<float> out, bool take_commands = true);
  // Takes the commands sent to the voices since, at the mixer's position;
  // true when there were any. Only the voices changed are mixed ahead again.
  bool take_commands();
  // The frames from the mixer's position on (out.size() / 2, at most
  // kMaxAheadFrames), mixed ahead without moving the position or taking
  // anything: only what was not mixed ahead yet is mixed. Answers the first
  // frame in `out` where a voice waits for its decoder (its first frames, or
  // more of a sound already sounding), to be asked again once they are
  // there; nothing when none waits.
  std::optional<std::size_t> render_ahead(std::span<float> out);
  // The commands taken by the last take_commands() reached the device
  // `frames` past the position (rounded up to a gain step): the output was
  // kept from the CPU while it mixed them, and the frames before that were
  // heard without them. Each sound they changed is mixed again as if they
  // were taken there instead, so that a fade, a stop or a volume is heard
  // from its own first frame rather than partway down its ramp; the next
  // render_ahead gives the frames. Only sounds already heard whose one
  // change since the last render_ahead was those commands are mixed again (a
  // sound cut there is not). A sound that began in the last render_ahead
  // begins that far on instead, and the sound it replaces stops there, when
  // that stop was its one change. Music first, kMaxDeferred of them at most
  // (a start and the sound it stops count two). Answers whether any was.
  bool defer_changes(std::size_t frames);
  // Mixing a sound again costs its frames mixed ahead twice (out and in):
  // a late service that changed a whole storm's sounds leaves the rest as
  // they were.
  static constexpr std::size_t kMaxDeferred = 8;
  // The first frame in `out` of the last render_ahead where a voice already
  // sounding ran out of frames (its frames mixed ahead have a gap there);
  // nothing when only new voices waited for their first frames (they begin a
  // little later, which is no gap).
  std::optional<std::size_t> behind_sounding() const { return behind_sounding_; }
  // Voices that stopped are moved into `into` here (their feeds already
  // cancelled), so that the caller can have them freed off the output thread.
  // Allocates nothing while `into` has room for kMaxHeld more.
  void take_finished(std::vector<std::unique_ptr<Voice>>& into);
  // Stops and drops every voice at once.
  void clear();

  std::size_t voice_count() const { return voices_.size() - cutting_; }
  // Voices of which some frames were mixed (they are heard).
  std::size_t sounding_count() const;
  std::uint64_t frames_rendered() const { return frames_rendered_; }
  // Times a voice that was sounding had no frames in time: each one a gap.
  std::uint64_t gaps() const { return gaps_; }
  // The work of mixing ahead: a voice's frame mixed into the frames mixed
  // ahead (or taken out of them) counts one.
  std::uint64_t ahead_work() const { return ahead_work_; }
  // The work of taking starts and changes that is not mixing: a voice
  // looked at to find the sounds to cut counts one.
  std::uint64_t take_work() const { return take_work_; }

 private:
  enum class Fed : std::uint8_t { Full, Short, Ended };
  struct Mixed {
    Fed fed = Fed::Full;
    std::size_t frames = 0;  // mixed from the start of the block (up to the voice's end)
  };

  void render_block(float* out, std::size_t frames, bool take_commands);
  // Takes the commands sent to one voice, at the mixer's position.
  bool apply_commands(Voice& voice);
  void apply(Voice& voice, const VoiceControl::Commands& c);
  // Stops the sound `voice` replaces, once, with the fade of voice's play.
  void hand_over(Voice& voice);
  // A voice that ended before it began: it stops the sound it replaces,
  // unless it failed, which leaves that sound playing and hands it the
  // volume and pan sent to the failed one.
  void ended_unbegun(Voice& voice);
  // A failed voice, just dropped: the commands it was sent and the mixer
  // had not taken go to the sound that plays on.
  void pass_on_late_commands(Voice& voice);
  // Cuts a fading voice (see kMaxFading); false when none is fading.
  bool cut_one_fading();
  // Whether the voice is fading (its stop was mixed, or sent and not taken
  // yet) and not cut.
  static bool fading(const Voice& voice);
  // Whether the voice is among those mixed (not retired).
  bool held(const Voice* voice) const {
    return voice->at < voices_.size() && voices_[voice->at].get() == voice;
  }
  // The fading voice to cut next: one never heard first, else the one
  // nearest to silence, a music slot's last; nothing when none fades.
  Voice* next_fading();
  // The lists next_fading() takes from, made from the voices now.
  void find_fading();
  // The lists are made again at the next cut (the voices moved or changed).
  void forget_fading();
  // The cuts, a heap by the frame where their ramps end.
  void cut_push(Voice& voice);
  void cut_erase(Voice& voice);
  void cut_sift(std::size_t i);
  // The table of voices by their control.
  std::size_t control_home(const VoiceControl* control) const;
  void control_insert(Voice& voice);
  void control_erase(const Voice& voice);
  // Takes voice i out of the mix and into finished_, its feed cancelled.
  void retire(std::size_t i);
  // Retires voice i, which ended; a failed one first hands its slot back to
  // the sound it was to replace.
  void end_voice(std::size_t i);
  // The voice that `voice` replaces, among those mixed.
  Voice* replaced_by(const Voice& voice) const;
  // Whether a voice that has no more frames now has ended (its feed is
  // drained at its position, or at `ahead_read` mixed ahead).
  bool ran_out(const Voice& voice, std::optional<std::uint64_t> ahead_read) const;
  // Adds one voice's frames to out, from its position (`ahead`: from where
  // its frames mixed ahead end, left in its feed), times `sign`.
  Mixed mix_voice(Voice& voice, VoiceMix& mix, bool ahead, float* out, std::size_t frames, float sign = 1.0f);
  // mix_voice of the voice at the position, taking its deferred change
  // where it falls within the frames.
  Mixed mix_now(Voice& voice, float* out, std::size_t frames);
  // The voice's deferred change taken in `m`, if it is still to come there.
  static void take_deferred(const Voice& voice, VoiceMix& m);
  // Whether the voice can be mixed again with the commands `c` taken later
  // (see defer_changes).
  bool deferrable(const Voice& voice, const VoiceControl::Commands& c) const;
  // Whether the voice is a start that can begin later instead (see
  // defer_changes).
  bool start_deferrable(const Voice& voice) const;
  // The start begins at `at` instead, and stops the sound it replaces there.
  void defer_start(Voice& voice, std::uint64_t at);

  // [SECTION] The frames mixed ahead
  // Changes `voice` at the position through `change` (of its `now`): its
  // frames mixed ahead are taken out and mixed again as it now sounds.
  template <typename F>
  void change_at_position(Voice& voice, F&& change);
  // Mixes voice's frames into the sum from where its frames mixed ahead
  // end to `to` (or its end, or where its decoder is behind).
  void mix_on(Voice& voice, std::uint64_t to);
  // Adds `m`'s frames over [from, to) into the sum times `sign`; answers the
  // frame where they end, and whether the voice ended there. With `events`,
  // `m` is the voice's own state mixed ahead: beginning, or ending before it
  // began, it stops the sound it replaces (at the position).
  std::pair<std::uint64_t, bool> mix_into_sum(Voice& voice, VoiceMix& m, std::uint64_t from, std::uint64_t to,
                                              float sign, bool events);
  // The sum mixed ahead to `end` (at most kMaxAheadFrames past the position).
  void mix_ahead_to(std::uint64_t end);
  void mix_sum_to(std::uint64_t end);
  // Takes the voice's frames out of the sum.
  void take_out_of_sum(Voice& voice);
  // The voice's frames mixed ahead start again at the position, from its
  // state there.
  void ahead_from_now(Voice& voice);
  // The frames mixed ahead, restarted from the position: every voice's
  // frames are mixed again at the next render_ahead.
  void restart_ahead();
  // Brings the frames mixed ahead up to date with the voices changed since:
  // each taken out of the sum and mixed in again once, or, when that costs
  // more, every voice mixed again from the position.
  void settle_changes();
  // The voices changed are no longer marked (the sum is mixed again whole).
  void forget_changes();
  // The sum's frames [from, from + frames) into `out` (no master level).
  void copy_from_sum(std::uint64_t from, float* out, std::size_t frames);
  float* sum_at(std::uint64_t frame) { return sum_.data() + (frame % kMaxAheadFrames) * 2; }

  bool wait_for_data_;
  std::vector<std::unique_ptr<Voice>> voices_;
  std::vector<std::unique_ptr<Voice>> finished_;
  std::size_t cutting_ = 0;  // voices ramping down after a cut
  Ramp master_db_;
  std::vector<float> scratch_;
  std::uint64_t frames_rendered_ = 0;  // the position
  std::uint64_t gaps_ = 0;
  std::uint64_t ahead_work_ = 0;
  std::optional<std::size_t> behind_sounding_;
  // The sum of the voices' frames from the position to sum_end_ (without the
  // master level), frame f at (f % kMaxAheadFrames); kept while `keeping_`
  // (render_ahead mixes all of it again otherwise).
  std::vector<float> sum_;
  std::uint64_t sum_end_ = 0;
  bool keeping_ = false;
  // Voice frames mixed into the sum again since the last render_ahead.
  std::uint64_t work_since_ahead_ = 0;
  // render_ahead calls so far (see Voice::in_sum_of).
  std::uint64_t aheads_ = 0;
  // take_commands()'s: the commands taken, by voice.
  std::vector<std::pair<Voice*, VoiceControl::Commands>> taken_;
  bool in_render_ = false;  // inside render(): voices change in their block
  // Voices changed since the frames mixed ahead were brought up to date
  // (see Voice::changed); while mixing ahead, a change is mixed in at once.
  std::vector<Voice*> changed_;
  bool mixing_ahead_ = false;
  std::uint64_t take_work_ = 0;
  // next_fading()'s lists, while fading_known_: those never heard (the next
  // at the back), and the others a heap by (music, level, place), the lowest
  // at its front. Made at most twice between two moves of the position: a
  // stop sent while they are taken is seen by the second.
  struct Fading {
    bool music;
    float db;
    std::size_t at;
    Voice* voice;
  };
  static bool cut_later(const Fading& a, const Fading& b);
  std::vector<Voice*> unheard_;
  std::vector<Fading> fading_;
  bool fading_known_ = false;
  int fading_made_ = 0;
  // The cuts, a heap with the one whose ramp ends first at the front.
  std::vector<Voice*> cuts_;
  // Voices by their control: open addressing, linear probing.
  static constexpr std::size_t kControlSlots = 2048;
  static_assert(kControlSlots >= 2 * kMaxHeld && (kControlSlots & (kControlSlots - 1)) == 0);
  std::vector<Voice*> by_control_;
};

}  // namespace velk
