// How a sound begins and ends in the mixer, and what its feed takes: a new
// sound begins once its first frames are decoded (a late start, never a
// gap), the sound it replaces stops at the frame it begins, a sound stopped
// before anything of it was mixed goes unheard while one already heard ramps
// down from its level, and a decoder's chunk larger than the feed goes in as
// the mixer drains it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "velk_audio/mixer.hpp"

namespace velk {
namespace {

// Frame f of a test sound: a slow ramp, positive on the left and negative
// on the right, never zero.
float left_of(std::size_t f) { return static_cast<float>(f % 4096 + 1) / 8192.0f; }

struct Sound {
  std::shared_ptr<VoiceFeed> feed;
  std::shared_ptr<VoiceControl> control = std::make_shared<VoiceControl>();
  std::size_t pushed = 0;

  explicit Sound(std::size_t start_frames = 0) : feed(std::make_shared<VoiceFeed>(start_frames)) {}

  void push(std::size_t frames) {
    std::vector<float> samples;
    for (std::size_t f = pushed; f < pushed + frames; ++f) {
      samples.push_back(left_of(f));
      samples.push_back(-left_of(f));
    }
    pushed += frames;
    ASSERT_TRUE(feed->push(samples));
  }
  std::unique_ptr<Voice> voice(VoiceStart start = {}) {
    return std::make_unique<Voice>(feed, control, start);
  }
};

std::vector<float> render(Mixer& mixer, std::size_t frames) {
  std::vector<float> out(frames * 2);
  mixer.render(out);
  return out;
}

// The gain of a stop without a fade, `f` frames into it: the cut's ramp in
// decibels, interpolated linearly between the mixer's gain steps.
float cut_gain(std::size_t f) {
  const auto n = static_cast<std::size_t>(Mixer::kCutFrames);
  auto at = [&](std::size_t k) {
    return k >= n ? 0.0f : db_to_amplitude(-60.0f * static_cast<float>(k) / static_cast<float>(n));
  };
  const std::size_t k = f / Mixer::kGainStep * Mixer::kGainStep;
  const float t = static_cast<float>(f - k) / static_cast<float>(Mixer::kGainStep);
  return at(k) + (at(k + Mixer::kGainStep) - at(k)) * t;
}

bool silent(const std::vector<float>& out) {
  for (float v : out) {
    if (v != 0.0f) return false;
  }
  return true;
}

TEST(VoiceStart, ANewSoundBeginsOnceItsFirstFramesAreDecodedWithoutAGap) {
  Mixer mixer(false);
  Sound s(kStartFrames);
  s.push(kStartFrames / 2);
  ASSERT_TRUE(mixer.add(s.voice()));
  // Half its start: it waits, unheard, and that is no gap.
  EXPECT_TRUE(silent(render(mixer, 1024)));
  EXPECT_EQ(mixer.gaps(), 0u);
  EXPECT_EQ(s.feed->read_position(), 0u);
  s.push(kStartFrames / 2);
  const auto out = render(mixer, 1024);
  EXPECT_FLOAT_EQ(out[0], left_of(0));
  EXPECT_FLOAT_EQ(out[1023 * 2], left_of(1023));
  EXPECT_EQ(mixer.gaps(), 0u);
}

TEST(VoiceStart, ASoundShorterThanItsStartBeginsOnceWhole) {
  Mixer mixer(false);
  Sound s(kStartFrames);
  s.push(300);
  ASSERT_TRUE(mixer.add(s.voice()));
  EXPECT_TRUE(silent(render(mixer, 256)));
  s.feed->finish();
  const auto out = render(mixer, 512);
  EXPECT_FLOAT_EQ(out[0], left_of(0));
  EXPECT_FLOAT_EQ(out[299 * 2], left_of(299));
  EXPECT_EQ(out[300 * 2], 0.0f);
  render(mixer, 128);
  EXPECT_EQ(s.control->state(), VoiceState::Stopped);
}

TEST(VoiceStart, MixedAheadANewSoundWaitingIsNoGapButASoundingOneBehindIs) {
  Mixer mixer(false);
  Sound waiting(kStartFrames);
  waiting.push(100);
  ASSERT_TRUE(mixer.add(waiting.voice()));
  std::vector<float> ahead(1000 * 2);
  EXPECT_EQ(mixer.render_ahead(ahead), std::optional<std::size_t>(0));
  EXPECT_EQ(mixer.behind_sounding(), std::nullopt);

  Sound sounding;
  sounding.push(300);
  ASSERT_TRUE(mixer.add(sounding.voice()));
  render(mixer, 128);  // it sounds; 172 frames are left
  EXPECT_EQ(mixer.render_ahead(ahead), std::optional<std::size_t>(0));
  // Its frames mixed ahead end on the last whole gain step it has.
  EXPECT_EQ(mixer.behind_sounding(), std::optional<std::size_t>(172 / Mixer::kGainStep * Mixer::kGainStep));
}

TEST(VoiceStart, ASoundStoppedBeforeAnythingOfItWasMixedIsNeverHeard) {
  Mixer mixer(false);
  for (int n = 0; n < 10; ++n) {
    Sound s;
    s.push(4800);
    s.control->stop(0);
    ASSERT_TRUE(mixer.add(s.voice()));
    EXPECT_TRUE(silent(render(mixer, 512))) << "start " << n;
    EXPECT_EQ(s.control->state(), VoiceState::Stopped);
    std::vector<std::unique_ptr<Voice>> gone;
    mixer.take_finished(gone);
  }
  EXPECT_EQ(mixer.voice_count(), 0u);
}

TEST(VoiceStart, ASoundHeardThenStoppedRampsDownFromItsLevel) {
  Mixer mixer(false);
  Sound s;
  s.push(4800);
  const float half_db = 20.0f * std::log10(0.5f);
  ASSERT_TRUE(mixer.add(s.voice({half_db, 0.0f, 0, nullptr})));
  render(mixer, 256);
  s.control->stop(0);
  const auto out = render(mixer, 512);
  for (std::size_t f = 0; f < 512; ++f) {
    ASSERT_NEAR(out[f * 2], left_of(256 + f) * 0.5f * cut_gain(f), 1e-5f) << "frame " << f;
  }
  // The first frame after the stop is at the level last mixed: no step.
  EXPECT_NEAR(out[0], left_of(256) * 0.5f, 1e-4f);
}

TEST(VoiceStart, TheSoundReplacedStopsWhereTheNewOneBegins) {
  Mixer mixer(false);
  Sound old_sound;
  old_sound.push(8000);
  ASSERT_TRUE(mixer.add(old_sound.voice()));
  render(mixer, 256);
  Sound replacement(kStartFrames);
  ASSERT_TRUE(mixer.add(replacement.voice({0.0f, 0.0f, 0, old_sound.control})));
  // Not decoded yet: the old sound plays on (no hole).
  auto out = render(mixer, 512);
  EXPECT_FLOAT_EQ(out[511 * 2], left_of(256 + 511));
  EXPECT_NE(old_sound.control->state(), VoiceState::Stopped);
  // Decoded: in the same block the new one begins and the old one ramps
  // down over the cut (it was heard), then ends.
  replacement.push(kStartFrames);
  out = render(mixer, Mixer::kBlockFrames * 3);
  for (std::size_t f = 0; f < Mixer::kBlockFrames * 3; ++f) {
    ASSERT_NEAR(out[f * 2], left_of(f) + left_of(768 + f) * cut_gain(f), 1e-5f) << "frame " << f;
  }
  render(mixer, 128);
  EXPECT_EQ(old_sound.control->state(), VoiceState::Stopped);
  EXPECT_EQ(mixer.voice_count(), 1u);
}

// The switch is the play's: a later stop of the new sound, with a fade of
// its own, changes nothing of how the old one ends.
TEST(VoiceStart, ASoundStoppedBeforeItBeganEndsTheOneItReplacesWithThePlaysFade) {
  struct Case {
    std::int64_t play_fade;
    const char* what;
  };
  for (const Case& c : {Case{0, "no fade: cut"}, Case{4800, "the play's 100 ms"}}) {
    SCOPED_TRACE(c.what);
    Mixer mixer(false);
    Sound old_sound;
    old_sound.push(kFeedFrames);
    ASSERT_TRUE(mixer.add(old_sound.voice()));
    render(mixer, 256);
    Sound replacement(kStartFrames);
    ASSERT_TRUE(mixer.add(replacement.voice({0.0f, 0.0f, c.play_fade, old_sound.control})));
    replacement.control->stop(96000);  // 2 s
    mixer.take_commands();
    const auto out = render(mixer, 4800);
    // Only the old sound, ending as the play said.
    for (std::size_t f = 0; f < 4800; f += 7) {
      const float gain =
          c.play_fade == 0
              ? cut_gain(f)
              : db_to_amplitude(-60.0f * static_cast<float>(f) / static_cast<float>(c.play_fade));
      ASSERT_NEAR(out[f * 2], left_of(256 + f) * gain, 2e-3f) << "frame " << f;
    }
    render(mixer, 256);
    EXPECT_EQ(old_sound.control->state(), VoiceState::Stopped);
    // The new one goes too once its decoding ends (here with nothing).
    replacement.feed->finish();
    render(mixer, 128);
    EXPECT_EQ(replacement.control->state(), VoiceState::Stopped);
  }
}

TEST(VoiceStart, AReplacementWithoutFramesStopsTheSoundItReplacesButAFailedOneLeavesItPlaying) {
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "failed" : "an empty sound");
    Mixer mixer(false);
    Sound old_sound;
    old_sound.push(kFeedFrames);
    ASSERT_TRUE(mixer.add(old_sound.voice()));
    render(mixer, 256);
    Sound replacement(kStartFrames);  // nothing comes
    ASSERT_TRUE(mixer.add(replacement.voice({0.0f, 0.0f, 0, old_sound.control})));
    if (failed) {
      replacement.feed->fail();
    } else {
      replacement.feed->finish();
    }
    const auto out = render(mixer, 512);
    render(mixer, 128);
    if (failed) {
      // It plays on as if the play had never been.
      for (std::size_t f = 0; f < 512; ++f) ASSERT_FLOAT_EQ(out[f * 2], left_of(256 + f)) << "frame " << f;
      EXPECT_EQ(old_sound.control->state(), VoiceState::Playing);
      EXPECT_EQ(replacement.control->state(), VoiceState::Dropped);
      EXPECT_EQ(mixer.voice_count(), 1u);
    } else {
      EXPECT_EQ(old_sound.control->state(), VoiceState::Stopped);
      EXPECT_EQ(replacement.control->state(), VoiceState::Stopped);
      EXPECT_EQ(mixer.voice_count(), 0u);
    }
  }
}

TEST(VoiceStart, ASoundReplacedBeforeItBeganGoesAtOnceAndItsReplacementTakesOver) {
  Mixer mixer(false);
  Sound playing;
  playing.push(kFeedFrames);
  ASSERT_TRUE(mixer.add(playing.voice()));
  render(mixer, 256);
  Sound second(kStartFrames);
  second.push(100);
  ASSERT_TRUE(mixer.add(second.voice({0.0f, 0.0f, 0, playing.control})));
  Sound third(kStartFrames);
  ASSERT_TRUE(mixer.add(third.voice({0.0f, 0.0f, 0, second.control})));
  // The second goes unheard; the first plays on until the third begins.
  auto out = render(mixer, 256);
  EXPECT_EQ(second.control->state(), VoiceState::Dropped);
  EXPECT_FLOAT_EQ(out[255 * 2], left_of(256 + 255));
  third.push(kStartFrames);
  out = render(mixer, 512);
  EXPECT_FLOAT_EQ(out[0], left_of(0) + left_of(512));
  EXPECT_EQ(playing.control->state(), VoiceState::Stopped);
  EXPECT_EQ(mixer.voice_count(), 1u);
}

// A full mixer makes room for a new sound by cutting a fading one: one never
// heard first (at once), else the one nearest to silence, but a music slot's
// sound only when no other fades; the others and every sound that plays are
// left alone. A sound heard is cut on the ramp of a stop without a fade: out
// of the count at once, stopped once its ramp has ended. With nothing
// fading, the new sound is refused.
TEST(VoiceStart, AFullMixerCutsAFadingSoundOnARampAndTheMusicLast) {
  struct Case {
    const char* what;
    bool unheard_stopped;  // one not heard yet is stopped too
    bool near_end_music;   // the fade nearest to silence is the music's
    bool loud_music;       // the other fade is the music's too
    int cut;               // 0: near_end, 1: loud, 2: the one not heard
  };
  const Case cases[] = {
      {"two heard, fading", false, false, false, 0},
      {"one stopped before it was heard", true, false, false, 2},
      {"the music nearest to silence", false, true, false, 1},
      {"only music fading", false, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mixer mixer(false);
    Sound near_end, loud;
    near_end.push(kFeedFrames);
    loud.push(kFeedFrames);
    ASSERT_TRUE(mixer.add(near_end.voice({0.0f, 0.0f, 0, nullptr, c.near_end_music})));
    ASSERT_TRUE(mixer.add(loud.voice({0.0f, 0.0f, 0, nullptr, c.loud_music})));
    // The rest play, waiting for their first frames.
    std::vector<Sound> waiting;
    waiting.reserve(Mixer::kMaxMixed - 2);
    for (std::size_t i = 0; i < Mixer::kMaxMixed - 2; ++i)
      ASSERT_TRUE(mixer.add(waiting.emplace_back(kStartFrames).voice()));
    render(mixer, 256);
    Sound extra(kStartFrames);
    EXPECT_FALSE(mixer.add(extra.voice()));  // nothing fades
    near_end.control->stop(480);
    loud.control->stop(48000);
    render(mixer, 256);  // near_end is 256 of its 480 frames down, loud hardly
    if (c.unheard_stopped) waiting[7].control->stop(0);  // not taken by the mixer yet
    ASSERT_TRUE(mixer.add(extra.voice()));
    EXPECT_EQ(mixer.voice_count(), Mixer::kMaxMixed);
    const Sound* sounds[] = {&near_end, &loud, &waiting[7]};
    const Sound& cut = *sounds[c.cut];
    for (const Sound* other : sounds) {
      if (other != &cut && other != &waiting[7]) {
        EXPECT_EQ(other->control->state(), VoiceState::Stopping);
      }
    }
    EXPECT_EQ(waiting[0].control->state(), VoiceState::Playing);
    if (c.cut == 2) {
      EXPECT_EQ(cut.control->state(), VoiceState::Stopped);
      continue;
    }
    // The ramp: from its level down to silence over kCutFrames, then gone.
    const std::vector<float> out = render(mixer, Mixer::kBlockFrames * 2);
    EXPECT_EQ(cut.control->state(), VoiceState::Stopped);
    // The sounds are slow ramps (a step of 1 / 8192 a frame): the loud one
    // (at 0.06), cut in one frame, would step by its whole level.
    float largest_step = 0.0f;
    for (std::size_t f = 1; f < out.size() / 2; ++f)
      largest_step = std::max(largest_step, std::abs(out[f * 2] - out[(f - 1) * 2]));
    EXPECT_LT(largest_step, 0.01f);
  }
}

// Sounds cut to make room ramp down beside the others up to kMaxCutting of
// them; one more cut takes the one furthest down its ramp out at once, so
// the mixer never holds more than kMaxHeld. Every start is taken and the
// count of mixed sounds stays at its ceiling.
TEST(VoiceStart, CutsPastTheirCeilingRetireTheOneFurthestDownItsRamp) {
  Mixer mixer(false);
  std::vector<Sound> fading(Mixer::kMaxMixed);
  for (Sound& s : fading) {
    s.push(2048);
    ASSERT_TRUE(mixer.add(s.voice()));
  }
  render(mixer, 128);
  for (Sound& s : fading) s.control->stop(48000);
  render(mixer, 128);
  ASSERT_EQ(mixer.sounding_count(), Mixer::kMaxMixed);
  auto stopped = [&] {
    return std::ranges::count_if(fading,
                                 [](const Sound& s) { return s.control->state() == VoiceState::Stopped; });
  };
  std::vector<Sound> starts;
  starts.reserve(Mixer::kMaxCutting + 1);
  auto start = [&] { return mixer.add(starts.emplace_back(kStartFrames).voice()); };
  // Cut first, then 64 frames down their ramps before the rest.
  constexpr std::size_t kEarly = 100;
  for (std::size_t i = 0; i < kEarly; ++i) ASSERT_TRUE(start());
  render(mixer, 64);
  for (std::size_t i = kEarly; i < Mixer::kMaxCutting; ++i) ASSERT_TRUE(start());
  // At the ceiling, every cut ramps down still.
  std::vector<std::unique_ptr<Voice>> finished;
  finished.reserve(Mixer::kMaxHeld + Mixer::kMaxPending);
  mixer.take_finished(finished);
  EXPECT_TRUE(finished.empty());
  EXPECT_EQ(stopped(), 0);
  EXPECT_EQ(mixer.voice_count(), Mixer::kMaxMixed);
  // One past it.
  ASSERT_TRUE(start());
  mixer.take_finished(finished);
  EXPECT_EQ(finished.size(), 1u);
  EXPECT_EQ(stopped(), 1);
  EXPECT_EQ(mixer.voice_count(), Mixer::kMaxMixed);
  // The early cuts end their ramps 64 frames before the others: the one
  // taken out was among them.
  render(mixer, Mixer::kBlockFrames);
  EXPECT_EQ(stopped(), static_cast<std::ptrdiff_t>(kEarly));
  render(mixer, Mixer::kBlockFrames);
  EXPECT_EQ(stopped(), static_cast<std::ptrdiff_t>(Mixer::kMaxCutting + 1));
  EXPECT_EQ(mixer.voice_count(), Mixer::kMaxMixed);
}

// The count of playing sounds the engine refuses starts by: a sound that
// replaces another takes its place (one a slot), a stop or an end leaves it,
// and a replacement that fails gives the place back to the sound that plays
// on.
TEST(VoiceControl, AReplacementTakesItsSoundsPlaceInTheCountAndAFailedOneGivesItBack) {
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  {
    auto first = std::make_shared<VoiceControl>(count);
    auto second = std::make_shared<VoiceControl>(count, first.get());
    EXPECT_EQ(count->load(), 1u);
    second->drop(first.get());  // its file failed
    EXPECT_EQ(count->load(), 1u);
    EXPECT_TRUE(first->counted());
    auto third = std::make_shared<VoiceControl>(count, first.get());
    EXPECT_EQ(count->load(), 1u);
    first->set_state(VoiceState::Stopped);  // replaced: it ended where the third began
    EXPECT_EQ(count->load(), 1u);
    third->stop(0);
    EXPECT_EQ(count->load(), 0u);
    auto other = std::make_shared<VoiceControl>(count);
    EXPECT_EQ(count->load(), 1u);
  }
  // A failed replacement of a sound that ended meanwhile leaves nothing.
  auto first = std::make_shared<VoiceControl>(count);
  auto second = std::make_shared<VoiceControl>(count, first.get());
  first->set_state(VoiceState::Stopped);
  second->drop(first.get());
  EXPECT_EQ(count->load(), 0u);
}

TEST(VoiceFeed, AChunkLargerThanTheRingGoesInAsTheMixerDrainsIt) {
  VoiceFeed feed;
  constexpr std::size_t kFrames = kFeedFrames * 3 + 1000;
  std::vector<float> chunk(kFrames * 2);
  for (std::size_t f = 0; f < kFrames; ++f) {
    chunk[f * 2] = left_of(f);
    chunk[f * 2 + 1] = -left_of(f);
  }
  std::atomic<bool> pushed{false};
  std::thread decoder([&] {
    EXPECT_TRUE(feed.push(chunk));
    pushed = true;
    feed.finish();
  });
  // The mixer's side: a block at a time, never finding the ring empty while
  // the rest of the chunk waits (the decoder refills it when half is free).
  std::vector<float> block(Mixer::kBlockFrames * 2);
  std::size_t got = 0;
  std::size_t dry = 0;
  while (!feed.drained()) {
    const std::size_t n = feed.pull(block, false);
    for (std::size_t k = 0; k < n; ++k)
      ASSERT_FLOAT_EQ(block[k * 2], left_of(got + k)) << "frame " << got + k;
    if (n == 0 && got > 0 && !pushed) ++dry;
    got += n;
    if (n == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    // Real time would give the decoder 2.7 ms a block; a little is plenty.
    if (feed.queued_frames() < kFeedFrames / 4 && !pushed)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  decoder.join();
  EXPECT_EQ(got, kFrames);
  EXPECT_EQ(dry, 0u);
}

}  // namespace
}  // namespace velk
