// Mixing ahead of the mixer's position (Mixer::render_ahead): the frames are
// those the mixer then makes, a change taken at the position is heard from
// there however the frames were mixed ahead before it, a change mixes again
// the sound changed and no other, and a decoder that is behind leaves a mark
// where it is, a late start rather than a gap, and a counted gap once the
// sound was sounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "velk_audio/mixer.hpp"

namespace velk {
namespace {

// Frames mixed ahead: whole gain steps, as an output moves the position (the
// last gain step of a stretch ending inside one is interpolated over what is
// there of it).
constexpr std::size_t kAhead = 1024;

// Frame f of the test sound: a slow ramp, positive on the left and negative
// on the right.
float left_of(std::size_t f) { return static_cast<float>(f % 4096 + 1) / 8192.0f; }

struct Started {
  std::shared_ptr<VoiceFeed> feed = std::make_shared<VoiceFeed>();
  std::shared_ptr<VoiceControl> control = std::make_shared<VoiceControl>();
  std::size_t pushed = 0;

  void push(std::size_t frames) {
    std::vector<float> samples;
    for (std::size_t f = pushed; f < pushed + frames; ++f) {
      samples.push_back(left_of(f));
      samples.push_back(-left_of(f));
    }
    pushed += frames;
    EXPECT_TRUE(feed->push(samples));
  }
  std::unique_ptr<Voice> voice(VoiceStart start = {}) {
    return std::make_unique<Voice>(feed, control, start);
  }
};

std::vector<float> ahead_of(Mixer& mixer, std::size_t frames) {
  std::vector<float> out(frames * 2);
  mixer.render_ahead(out);
  return out;
}

std::vector<float> made_again(Mixer& mixer, std::size_t frames) {
  std::vector<float> out(frames * 2);
  mixer.render(out, false);
  return out;
}

// The frames mixed ahead and those made again at the position agree but for
// the order of the sums.
void expect_same_frames(const std::vector<float>& made, const std::vector<float>& ahead) {
  ASSERT_LE(made.size(), ahead.size());
  for (std::size_t k = 0; k < made.size(); ++k) ASSERT_NEAR(made[k], ahead[k], 1e-5f) << "sample " << k;
}

struct Case {
  const char* what;
  VoiceStart start;
  // Sent after 256 frames were rendered, before mixing ahead.
  std::function<void(Mixer&, VoiceControl&)> change;
  // The gain expected at frame f of the frames mixed ahead (left side).
  std::function<float(std::size_t)> gain;
};

TEST(MixerAhead, FramesMixedAheadAreTheFramesRenderedThenAndChangesTakeEffectAtThePosition) {
  const float half_db = 20.0f * std::log10(0.5f);
  const Case cases[] = {
      {"unchanged", {}, [](Mixer&, VoiceControl&) {}, [](std::size_t) { return 1.0f; }},
      {"the master level",
       {},
       [&](Mixer& m, VoiceControl&) { m.set_master(half_db, 0); },
       [](std::size_t) { return 0.5f; }},
      {"a volume change without a transition",
       {},
       [&](Mixer&, VoiceControl& c) { c.set_volume(half_db, 0); },
       [](std::size_t) { return 0.5f; }},
      {"a stop without a fade ramps down over a few milliseconds",
       {},
       [](Mixer&, VoiceControl& c) { c.stop(0); },
       [](std::size_t f) {
         const auto n = static_cast<std::size_t>(Mixer::kCutFrames);
         return f >= n ? 0.0f : db_to_amplitude(-60.0f * static_cast<float>(f) / static_cast<float>(n));
       }},
      {"a fade-in goes on",
       {0.0f, 0.0f, 1256, nullptr},
       [](Mixer&, VoiceControl&) {},
       [](std::size_t f) {
         return f >= 1000 ? 1.0f : db_to_amplitude(-60.0f + 60.0f * (256.0f + f) / 1256.0f);
       }},
  };
  for (const Case& c : cases) {
    // The change taken before anything was mixed ahead, or after the frames
    // that it changes were mixed ahead already.
    for (const bool mixed_before : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (mixed_before ? ", mixed ahead before the change" : ""));
      Mixer mixer(false);
      Started s;
      s.push(4000);
      ASSERT_TRUE(mixer.add(s.voice(c.start)));
      if (mixed_before) ahead_of(mixer, 2000);
      made_again(mixer, 256);
      if (mixed_before) ahead_of(mixer, kAhead);
      c.change(mixer, *s.control);
      mixer.take_commands();
      std::vector<float> ahead(kAhead * 2);
      EXPECT_EQ(mixer.render_ahead(ahead), std::nullopt);
      for (std::size_t f = 0; f < 1000; f += 7) {
        ASSERT_NEAR(ahead[f * 2], left_of(256 + f) * c.gain(f), 2e-3f) << "frame " << f;
      }
      // Mixed ahead again, further: the same frames, and more.
      const std::vector<float> further = ahead_of(mixer, 2 * kAhead);
      expect_same_frames(ahead, further);
      // Made again at the position: the same frames.
      expect_same_frames(made_again(mixer, kAhead), ahead);
      EXPECT_EQ(mixer.gaps(), 0u);
    }
  }
}

TEST(MixerAhead, ADecoderBehindStartsLateAndCountsOnceWhenSounding) {
  Mixer mixer(false);
  Started s;
  s.push(50);
  ASSERT_TRUE(mixer.add(s.voice()));
  // A sound not heard yet starts at the end of its block, not with a gap.
  std::vector<float> block(Mixer::kBlockFrames * 2);
  mixer.render(block);
  const std::size_t at = Mixer::kBlockFrames - 50;
  EXPECT_EQ(block[(at - 1) * 2], 0.0f);
  EXPECT_FLOAT_EQ(block[at * 2], left_of(0));
  EXPECT_FLOAT_EQ(block[(Mixer::kBlockFrames - 1) * 2], left_of(49));
  EXPECT_EQ(mixer.gaps(), 0u);
  // Sounding, then behind for two blocks: one gap.
  mixer.render(block);
  mixer.render(block);
  EXPECT_EQ(mixer.gaps(), 1u);
  // Its frames come: the sound goes on where it was.
  s.push(3000);
  mixer.render(block);
  EXPECT_FLOAT_EQ(block[0], left_of(50));
  // Finished: its end is no gap.
  s.feed->finish();
  std::vector<float> rest(4000 * 2);
  mixer.render(rest);
  EXPECT_EQ(mixer.gaps(), 1u);
  EXPECT_EQ(s.control->state(), VoiceState::Stopped);
}

TEST(MixerAhead, ADecoderBehindIsMarkedAndMixedOnFromWhereItRanOut) {
  Mixer mixer(false);
  Started s;
  s.push(50);
  ASSERT_TRUE(mixer.add(s.voice()));
  // Less than a block: a sound not heard yet waits (no gap, no sound).
  std::vector<float> ahead(kAhead * 2);
  EXPECT_EQ(mixer.render_ahead(ahead), std::optional<std::size_t>(0));
  EXPECT_EQ(mixer.behind_sounding(), std::nullopt);
  EXPECT_EQ(ahead, std::vector<float>(kAhead * 2, 0.0f));
  // Two blocks' worth: it begins at the position and runs out there.
  s.push(2 * Mixer::kBlockFrames - 50);
  EXPECT_EQ(mixer.render_ahead(ahead), std::optional<std::size_t>(256));
  EXPECT_EQ(mixer.behind_sounding(), std::optional<std::size_t>(256));
  EXPECT_FLOAT_EQ(ahead[0], left_of(0));
  EXPECT_FLOAT_EQ(ahead[255 * 2], left_of(255));
  EXPECT_EQ(ahead[256 * 2], 0.0f);
  // Its frames come (not a whole gain step's worth at the end): mixed on
  // from where they ran out, as far as whole gain steps go.
  s.push(300);
  EXPECT_EQ(mixer.render_ahead(ahead), std::optional<std::size_t>(544));
  EXPECT_FLOAT_EQ(ahead[256 * 2], left_of(256));
  EXPECT_FLOAT_EQ(ahead[543 * 2], left_of(543));
  EXPECT_EQ(ahead[544 * 2], 0.0f);
  EXPECT_EQ(mixer.gaps(), 0u);
  // Made again at the position: the same frames, and a gap where they end.
  const std::vector<float> made = made_again(mixer, kAhead);
  expect_same_frames(made, ahead);
  EXPECT_EQ(mixer.gaps(), 1u);
  // Finished: the rest goes on from where the sound was, and ends.
  s.feed->finish();
  EXPECT_EQ(mixer.render_ahead(ahead), std::nullopt);
  EXPECT_FLOAT_EQ(ahead[0], left_of(544));
  EXPECT_FLOAT_EQ(ahead[11 * 2], left_of(555));
  EXPECT_EQ(ahead[12 * 2], 0.0f);
}

// The frames mixed ahead are kept in a ring of Mixer::kMaxAheadFrames: made
// at the position across its end (a block of them running over it),
// they are still those mixed ahead.
TEST(MixerAhead, FramesMadeAcrossTheEndOfTheRingAreThoseMixedAhead) {
  Mixer mixer(false);
  Started s;
  s.push(kFeedFrames);
  ASSERT_TRUE(mixer.add(s.voice()));
  std::size_t made_frames = 0;
  while (made_frames < 2 * Mixer::kMaxAheadFrames + 1000) {
    const std::vector<float> ahead = ahead_of(mixer, 3000);
    const std::vector<float> made = made_again(mixer, 1040);
    ASSERT_NO_FATAL_FAILURE(expect_same_frames(made, ahead)) << "at frame " << made_frames;
    EXPECT_FLOAT_EQ(made[0], left_of(made_frames));
    made_frames += 1040;
    s.push(s.feed->room_frames());
  }
  EXPECT_EQ(mixer.gaps(), 0u);
}

// A change mixes again the sound changed (its frames out of the sum, then
// in as they now sound), and a start the new sound and the one it replaces:
// the work is the same with 2 sounds playing or 200, and the frames are
// those the mixer then makes.
TEST(MixerAhead, AChangeMixesAgainTheSoundsItChangesAndNoOther) {
  constexpr std::size_t kQueue = 6144;  // an output's queue
  for (const std::size_t playing : {std::size_t{2}, std::size_t{200}}) {
    SCOPED_TRACE(std::to_string(playing) + " sounds playing");
    Mixer mixer(false);
    std::vector<Started> sounds(playing);
    for (Started& s : sounds) {
      s.push(kFeedFrames);
      ASSERT_TRUE(mixer.add(s.voice({-6.0f, 0.0f, 0, nullptr})));
    }
    ahead_of(mixer, kQueue);
    made_again(mixer, 512);
    ahead_of(mixer, kQueue);  // 512 more frames of each
    const std::uint64_t before = mixer.ahead_work();
    // A stop on a fade, a volume, and a play that replaces a sound.
    sounds[0].control->stop(480);
    sounds[1].control->set_volume(-20.0f, 2000);
    ASSERT_TRUE(mixer.take_commands());
    Started next;
    next.push(kFeedFrames);
    ASSERT_TRUE(mixer.add(next.voice({0.0f, 0.0f, 0, sounds[1].control})));
    const std::vector<float> ahead = ahead_of(mixer, kQueue);
    // Out and in again: the stopped one (to its fade's end), the one whose
    // volume moved (twice: then replaced, to its cut's end), and the new one
    // in: five queues' worth and a little, never one a sound playing.
    EXPECT_LE(mixer.ahead_work() - before, 6 * kQueue) << "work";
    mixer.render({}, true);  // forgets what was mixed ahead
    expect_same_frames(ahead, ahead_of(mixer, kQueue));
    expect_same_frames(made_again(mixer, kQueue), ahead);
  }
}

// Sounds started, stopped, faded and turned up or down at random between
// stretches made at the position: every time, the frames mixed ahead after
// the changes are those mixed whole from the position, and the frames made
// then are those.
TEST(MixerAhead, FramesMadeAtThePositionAreThoseMixedAheadWhateverChanged) {
  std::mt19937 random(66);
  Mixer mixer(false);
  std::vector<Started> sounds(24);
  for (Started& s : sounds) {
    s.push(kFeedFrames);
    ASSERT_TRUE(mixer.add(s.voice({-12.0f, 0.0f, 480, nullptr})));
  }
  std::vector<float> ahead = ahead_of(mixer, 2048);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t frames = 16 * (1 + random() % 24);
    const std::vector<float> made = made_again(mixer, frames);
    expect_same_frames(made, ahead);
    for (int change = 0; change < 3; ++change) {
      Started& s = sounds[random() % sounds.size()];
      const auto fade = static_cast<std::int64_t>(random() % 3000);
      switch (random() % 4) {
        case 0:
          s.control->set_volume(-30.0f + static_cast<float>(random() % 30), fade);
          break;
        case 1:
          s.control->set_pan(static_cast<float>(random() % 200) / 100.0f - 1.0f, fade);
          break;
        case 2:
          s.control->stop(fade);
          break;
        default: {
          // Played again: a new sound replaces it with a cross-fade.
          Started again;
          again.push(kFeedFrames);
          ASSERT_TRUE(mixer.add(again.voice({-12.0f, 0.0f, fade, s.control})));
          s = std::move(again);
        }
      }
    }
    mixer.take_commands();
    ahead = ahead_of(mixer, 2048);
    // Forgotten and mixed again whole from the position: the same frames.
    mixer.render({}, true);
    expect_same_frames(ahead, ahead_of(mixer, 2048));
  }
  EXPECT_EQ(mixer.gaps(), 0u);
}

// [SECTION] The work of a wake
// An output's wake: the position moves on (the frames are made again),
// changes come (volumes, or stops on a long fade with the slots played
// again: a fade-stop storm), they are taken, and the queue is mixed ahead.
// Over a grid of changes per wake and voices held, up to the mixer's room
// and past it (fading sounds cut to make room), the frames mixed ahead are
// those mixed whole from the position, and the work stays within the bound
// stated with the ceilings: each voice changed mixed again once (out and in
// again, at most two queues), never more than mixing every voice once, plus
// the new frames; the rest of the take a few looks at each voice.
struct Wake {
  std::size_t mixing = 0;  // frames mixed into or out of the sum
  std::size_t taking = 0;  // voices looked at
};

enum class Storm : std::uint8_t { Volumes, FadeStops };

TEST(MixerAhead, AWakeMixesEachChangedSoundAgainOnceWhateverTheChanges) {
  constexpr std::size_t kQueue = 1024;  // frames mixed ahead
  constexpr std::size_t kMove = 256;    // frames the position moves each wake
  constexpr int kWakes = 3;
  constexpr std::size_t kSound = 4096;  // frames each sound has: more than the wakes reach
  struct GridCase {
    Storm storm;
    std::size_t slots;    // sounds playing
    std::size_t changes;  // per wake
  };
  std::vector<GridCase> grid;
  for (const std::size_t slots : {std::size_t{16}, Mixer::kMaxVoices}) {
    for (const std::size_t changes : {std::size_t{1}, std::size_t{24}, slots, std::size_t{1024}})
      grid.push_back({Storm::Volumes, slots, changes});
    for (const std::size_t changes : {std::size_t{1}, std::size_t{24}, slots})
      grid.push_back({Storm::FadeStops, slots, changes});
  }
  std::mt19937 random(71);
  for (const GridCase& g : grid) {
    SCOPED_TRACE((g.storm == Storm::Volumes ? "volumes, " : "fade-stops, ") + std::to_string(g.slots) +
                 " slots, " + std::to_string(g.changes) + " changes a wake");
    Mixer mixer(false);
    std::vector<Started> slots(g.slots);
    for (Started& s : slots) {
      s.push(kSound);
      ASSERT_TRUE(mixer.add(s.voice({-30.0f, 0.0f, 0, nullptr})));
    }
    std::vector<std::unique_ptr<Voice>> finished;
    ahead_of(mixer, kQueue);
    std::size_t cuts_seen = 0;
    for (int wake = 0; wake < kWakes; ++wake) {
      SCOPED_TRACE("wake " + std::to_string(wake));
      made_again(mixer, kMove);
      mixer.take_finished(finished);
      finished.clear();
      const std::size_t held_before = mixer.voice_count();
      std::vector<bool> touched(g.slots, false);
      std::size_t starts = 0;
      for (std::size_t k = 0; k < g.changes; ++k) {
        const std::size_t slot = g.changes >= g.slots ? k % g.slots : random() % g.slots;
        Started& s = slots[slot];
        touched[slot] = true;
        if (g.storm == Storm::Volumes) {
          s.control->set_volume(-30.0f + static_cast<float>(random() % 24),
                                static_cast<std::int64_t>(random() % 4000));
          continue;
        }
        // Stopped on a 10 s fade and played again.
        s.control->stop(480000);
        Started again;
        again.push(kSound);
        ASSERT_TRUE(mixer.add(again.voice({-30.0f, 0.0f, 0, s.control})));
        s = std::move(again);
        ++starts;
      }
      const std::uint64_t mixing = mixer.ahead_work();
      const std::uint64_t taking = mixer.take_work();
      mixer.take_commands();
      const std::vector<float> ahead = ahead_of(mixer, kQueue);
      const Wake w{static_cast<std::size_t>(mixer.ahead_work() - mixing),
                   static_cast<std::size_t>(mixer.take_work() - taking)};
      // The reference: each voice changed (a slot's sound, the one it
      // replaced, and a fading one cut) out and in again, or, if less, every
      // voice held now mixed once over the queue; and the new frames.
      const std::size_t held = mixer.voice_count() + starts;  // the cuts ramping down too
      const std::size_t changed = static_cast<std::size_t>(std::count(touched.begin(), touched.end(), true)) *
                                  (1 + (starts > 0 ? 2 : 0));
      // A cut voice leaving at once (past the cuts' ceiling) is taken out
      // over what is left of its ramp.
      const std::size_t bound = std::min(2 * kQueue * changed, held * kQueue) + held * kMove +
                                starts * static_cast<std::size_t>(Mixer::kCutFrames);
      EXPECT_LE(w.mixing, bound) << "held " << held << ", changed " << changed;
      EXPECT_LE(w.taking, 4 * (held_before + starts) + 2 * starts);
      cuts_seen += held_before + starts > Mixer::kMaxMixed ? 1 : 0;
      // Mixed whole from the position instead: the same frames, but for
      // the rounding of a float sum of hundreds of sounds added and taken
      // out in another order.
      mixer.render({}, true);
      const std::vector<float> whole = ahead_of(mixer, kQueue);
      for (std::size_t k = 0; k < whole.size(); ++k)
        ASSERT_NEAR(ahead[k], whole[k], 4e-5f * std::max(1.0f, std::abs(whole[k]))) << "sample " << k;
    }
    if (g.storm == Storm::FadeStops && g.changes == Mixer::kMaxVoices) {
      EXPECT_GT(cuts_seen, 0u) << "never full";
    }
    EXPECT_EQ(mixer.gaps(), 0u);
  }
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// How far changes are deferred: a gain step, a cut's ramp, about an update
// of the device, and on to past the frames mixed ahead.
constexpr std::size_t kDeferrals[] = {16, 144, 1024, 1088, 3008, 5008};

// `take` makes a change in a run (its `mixer` at the position, `span` frames
// mixed ahead): taken by `deferred`'s mixer and deferred `late` frames, it
// sounds as taken by `reference`'s `late` frames on. The frames before it are
// those mixed ahead before, the frames from there the reference's; the
// frames made at the position across it are those mixed ahead; past it the
// two mixers go on alike, and so they do when every sound is mixed again
// from its state at the position (which went through the change's frame).
template <class Run, class Take>
void expect_deferred_as_taken_later(Run& deferred, Run& reference, std::size_t late, std::size_t span,
                                    Take take) {
  Mixer& deferred_mixer = deferred.mixer;
  Mixer& reference_mixer = reference.mixer;
  const std::vector<float> before = ahead_of(deferred_mixer, span);
  take(deferred);
  ahead_of(deferred_mixer, span);
  ASSERT_TRUE(deferred_mixer.defer_changes(late));
  const std::vector<float> after = ahead_of(deferred_mixer, span);

  made_again(reference_mixer, late);
  take(reference);
  const std::vector<float> expected = ahead_of(reference_mixer, span);
  for (std::size_t k = 0; k < span * 2; ++k) {
    const float want = k / 2 < late ? before[k] : expected[k - late * 2];
    ASSERT_NEAR(after[k], want, 1e-5f) << "frame " << k / 2;
  }
  expect_same_frames(made_again(deferred_mixer, span), after);
  if (late < span) made_again(reference_mixer, span - late);
  if (late > span) made_again(deferred_mixer, late - span);
  expect_same_frames(ahead_of(deferred_mixer, span), ahead_of(reference_mixer, span));
  deferred_mixer.render({}, true);
  reference_mixer.render({}, true);
  expect_same_frames(ahead_of(deferred_mixer, span), ahead_of(reference_mixer, span));
}

// A change deferred (Mixer::defer_changes) is mixed as if it had been taken
// that many frames later: the frames before are those mixed ahead before it,
// the frames from there those of a mixer that took it there, and the frames
// made at the position across it are those mixed ahead. Every kind of
// command, deferred by a gain step up to past the frames mixed ahead, with
// another sound beside it that is left as it was.
TEST(MixerDefer, AChangeDeferredSoundsAsIfTakenThatFarOn) {
  constexpr std::size_t kAt = 256;  // the position when the change is taken
  constexpr std::size_t kSpan = 4096;
  const float quarter_db = 20.0f * std::log10(0.25f);
  struct Command {
    const char* what;
    std::function<void(VoiceControl&)> send;
  };
  const Command commands[] = {
      {"a stop without a fade", [](VoiceControl& c) { c.stop(0); }},
      {"a stop on a fade", [](VoiceControl& c) { c.stop(2400); }},
      {"a volume at once", [&](VoiceControl& c) { c.set_volume(quarter_db, 0); }},
      {"a volume over a while", [&](VoiceControl& c) { c.set_volume(quarter_db, 480); }},
      {"a pan", [](VoiceControl& c) { c.set_pan(0.7f, 960); }},
      {"a later play's switch", [](VoiceControl& c) { c.supersede(1200); }},
      {"a volume and a stop",
       [&](VoiceControl& c) {
         c.set_volume(quarter_db, 300);
         c.stop(1000);
       }},
  };
  for (const Command& command : commands) {
    for (const std::size_t late : kDeferrals) {
      SCOPED_TRACE(std::string(command.what) + ", " + std::to_string(late) + " frames late");
      // `deferred` takes the command at kAt and defers it; `reference` takes
      // it `late` frames on.
      struct Run {
        Mixer mixer{false};
        Started changed;
        Started beside;
        Run() {
          changed.push(12000);
          beside.push(12000);
          EXPECT_TRUE(mixer.add(changed.voice({-3.0f, -0.5f, 0, nullptr})));
          EXPECT_TRUE(mixer.add(beside.voice({-9.0f, 0.4f, 0, nullptr})));
          ahead_of(mixer, kSpan);
          made_again(mixer, kAt);
        }
      };
      Run deferred;
      Run reference;
      expect_deferred_as_taken_later(deferred, reference, late, kSpan, [&](Run& run) {
        command.send(*run.changed.control);
        run.mixer.take_commands();
      });
    }
  }
}

// A start deferred begins as if it had been added that many frames later:
// a lone one, one fading in, a music change (the old music stopped on a
// fade and the new one replacing it, taken in one go and deferred
// together), and a play over a sound still playing (which it stops where it
// begins, with its fade), by a gain step up to past the frames mixed ahead,
// with another sound beside them left as it was.
TEST(MixerDefer, AStartDeferredBeginsAsIfAddedThatFarOn) {
  constexpr std::size_t kAt = 256;  // the position when the start is taken
  constexpr std::size_t kSpan = 4096;
  enum class Replaces { Nothing, AFadingSound, APlayingSound };
  struct Kind {
    const char* what;
    std::int64_t fade_in;
    Replaces replaces;
  };
  const Kind kinds[] = {{"a start", 0, Replaces::Nothing},
                        {"a start fading in", 960, Replaces::Nothing},
                        {"a music change", 0, Replaces::AFadingSound},
                        {"a play over a sound that plays, cross-faded", 1200, Replaces::APlayingSound},
                        {"a play over a sound that plays, at once", 0, Replaces::APlayingSound}};
  for (const Kind& kind : kinds) {
    for (const std::size_t late : kDeferrals) {
      SCOPED_TRACE(std::string(kind.what) + ", " + std::to_string(late) + " frames late");
      struct Run {
        Mixer mixer{false};
        Started old;
        Started beside;
        Started started;
        Run() {
          old.push(12000);
          beside.push(12000);
          started.push(12000);
          VoiceStart music;
          music.volume_db = -3.0f;
          music.pan = -0.6f;
          music.music = true;
          EXPECT_TRUE(mixer.add(old.voice(music)));
          EXPECT_TRUE(mixer.add(beside.voice({-9.0f, 0.4f, 0, nullptr})));
          ahead_of(mixer, kSpan);
          made_again(mixer, kAt);
        }
        // The start, and with it the old music's stop.
        void take(const Kind& kind) {
          VoiceStart start{-6.0f, 0.3f, kind.fade_in, nullptr};
          if (kind.replaces != Replaces::Nothing) {
            start.replaces = old.control;
            start.music = true;
          }
          if (kind.replaces == Replaces::AFadingSound) old.control->stop(2400);
          EXPECT_TRUE(mixer.add(started.voice(start)));
          mixer.take_commands();
        }
      };
      Run deferred;
      Run reference;
      expect_deferred_as_taken_later(deferred, reference, late, kSpan, [&](Run& run) { run.take(kind); });
      made_again(deferred.mixer, Mixer::kBlockFrames);
      EXPECT_TRUE(deferred.started.control->begun());
    }
  }
}

// What cannot be deferred is left as it was: a start whose beginning stops
// a sound that had a command of its own in the take, a start deferred once
// already, a second
// change before the first deferred one came (both are taken there, in their
// order), and past kMaxDeferred sounds, the rest (music first).
TEST(MixerDefer, OnlyHeardSoundsChangedByTheirCommandsAloneAreDeferredMusicFirst) {
  constexpr std::size_t kSpan = 4096;
  {
    SCOPED_TRACE("a start stopping a sound that took a command of its own in the take");
    Mixer mixer(false);
    Started old;
    old.push(12000);
    ASSERT_TRUE(mixer.add(old.voice()));
    ahead_of(mixer, kSpan);
    made_again(mixer, 256);
    Started s;
    s.push(12000);
    ASSERT_TRUE(mixer.add(s.voice({0.0f, 0.0f, 480, old.control})));
    old.control->set_volume(-6.0f, 0);
    mixer.take_commands();
    ahead_of(mixer, kSpan);
    EXPECT_FALSE(mixer.defer_changes(512));
  }
  {
    SCOPED_TRACE("a start deferred once, late again");
    Mixer mixer(false);
    Started s;
    s.push(12000);
    ahead_of(mixer, kSpan);
    ASSERT_TRUE(mixer.add(s.voice()));
    mixer.take_commands();
    ahead_of(mixer, kSpan);
    ASSERT_TRUE(mixer.defer_changes(512));
    const std::vector<float> once = ahead_of(mixer, kSpan);
    EXPECT_FALSE(mixer.defer_changes(512)) << "its frames from the deferred one on were given out";
    expect_same_frames(ahead_of(mixer, kSpan), once);
  }
  {
    SCOPED_TRACE("a second change before the deferred one");
    Mixer mixer(false);
    Started s;
    s.push(12000);
    ASSERT_TRUE(mixer.add(s.voice()));
    ahead_of(mixer, kSpan);
    made_again(mixer, 256);
    s.control->set_volume(-6.0f, 0);
    mixer.take_commands();
    ahead_of(mixer, kSpan);
    ASSERT_TRUE(mixer.defer_changes(2048));
    ahead_of(mixer, kSpan);
    made_again(mixer, 512);  // before the deferred change
    s.control->set_volume(-12.0f, 0);
    mixer.take_commands();
    const std::vector<float> out = ahead_of(mixer, kSpan);
    // The later volume holds from the position on, the earlier one never
    // comes back at its frame.
    for (std::size_t f = 0; f < kSpan; f += 97)
      ASSERT_NEAR(out[f * 2], left_of(768 + f) * db_to_amplitude(-12.0f), 1e-5f) << "frame " << f;
    EXPECT_FALSE(mixer.defer_changes(512)) << "a deferred change was still to come";
  }
  {
    SCOPED_TRACE("more sounds than kMaxDeferred, one a music");
    // The music alone on the left, the rest alone on the right; all alike.
    constexpr std::size_t kEffects = Mixer::kMaxDeferred + 1;
    Mixer mixer(false);
    std::vector<Started> sounds(kEffects + 1);
    for (std::size_t i = 0; i < sounds.size(); ++i) {
      sounds[i].push(12000);
      VoiceStart start;
      start.pan = i == kEffects ? -1.0f : 1.0f;
      start.music = i == kEffects;
      ASSERT_TRUE(mixer.add(sounds[i].voice(start)));
    }
    ahead_of(mixer, kSpan);
    made_again(mixer, 256);
    const std::vector<float> before = ahead_of(mixer, kSpan);
    for (auto& s : sounds) s.control->stop(0);
    mixer.take_commands();
    ahead_of(mixer, kSpan);
    constexpr std::size_t kLate = 1024;
    ASSERT_TRUE(mixer.defer_changes(kLate));
    const std::vector<float> after = ahead_of(mixer, kSpan);
    // Past the cuts of those left, before the deferred ones': the music as
    // it was, and the effects deferred after it.
    const float share = static_cast<float>(Mixer::kMaxDeferred - 1) / static_cast<float>(kEffects);
    for (std::size_t f = Mixer::kCutFrames; f < kLate; f += 31) {
      ASSERT_NEAR(after[f * 2], before[f * 2], 1e-5f) << "music, frame " << f;
      ASSERT_NEAR(after[f * 2 + 1], before[f * 2 + 1] * share, 1e-4f) << "effects, frame " << f;
    }
  }
}

}  // namespace
}  // namespace velk
