// Mixing ahead of the mixer's position (Mixer::render_ahead): the frames are
// those the mixer then makes, a change taken at the position is heard from
// there when they are mixed again, and a decoder that is behind leaves a mark
// where it is, a late start rather than a gap, and a counted gap once the
// sound was sounding.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "velk_audio/mixer.hpp"

namespace velk {
namespace {

constexpr std::size_t kAhead = 1000;  // frames mixed ahead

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
    SCOPED_TRACE(c.what);
    Mixer mixer(false);
    Started s;
    s.push(4000);
    ASSERT_TRUE(mixer.add(s.voice(c.start)));
    std::vector<float> first(256 * 2);
    mixer.render(first, false);
    c.change(mixer, *s.control);
    mixer.take_commands();
    std::vector<float> ahead(kAhead * 2);
    EXPECT_EQ(mixer.render_ahead(ahead, Mixer::Ahead::Position), std::nullopt);
    for (std::size_t f = 0; f < kAhead; f += 7) {
      ASSERT_NEAR(ahead[f * 2], left_of(256 + f) * c.gain(f), 2e-3f) << "frame " << f;
    }
    // Mixed ahead in two parts, the same.
    std::vector<float> parts(kAhead * 2);
    mixer.render_ahead(std::span(parts).first(300 * 2), Mixer::Ahead::Position);
    mixer.render_ahead(std::span(parts).subspan(300 * 2), Mixer::Ahead::Last);
    // Rendered then: the same frames again (a gain moving along a curve is
    // interpolated between other points when the blocks fall elsewhere: a
    // difference of a fraction of a percent).
    std::vector<float> rendered(kAhead * 2);
    mixer.render(rendered, false);
    for (std::size_t k = 0; k < ahead.size(); ++k) {
      const float close = 1e-5f + 2e-3f * std::abs(ahead[k]);
      ASSERT_NEAR(parts[k], ahead[k], close) << "sample " << k;
      ASSERT_NEAR(rendered[k], ahead[k], close) << "sample " << k;
    }
    EXPECT_EQ(mixer.gaps(), 0u);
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

TEST(MixerAhead, ADecoderBehindIsMarkedAndMixedAgainFromThereWhenItCatchesUp) {
  Mixer mixer(false);
  Started s;
  s.push(50);
  ASSERT_TRUE(mixer.add(s.voice()));
  std::vector<float> ahead(kAhead * 2);
  EXPECT_EQ(mixer.render_ahead(ahead, Mixer::Ahead::Position), std::optional<std::size_t>(0));
  // Two blocks' worth now: mixed again from the mark, behind from the third.
  s.push(2 * Mixer::kBlockFrames - 50);
  EXPECT_EQ(mixer.render_ahead(ahead, Mixer::Ahead::Behind), std::optional<std::size_t>(256));
  // The same as mixed from the position, whole or in two parts.
  std::vector<float> whole(kAhead * 2);
  EXPECT_EQ(mixer.render_ahead(whole, Mixer::Ahead::Position), std::optional<std::size_t>(256));
  EXPECT_EQ(ahead, whole);
  std::vector<float> parts(kAhead * 2);
  EXPECT_EQ(mixer.render_ahead(std::span(parts).first(256 * 2), Mixer::Ahead::Position), std::nullopt);
  EXPECT_EQ(mixer.render_ahead(std::span(parts).subspan(256 * 2), Mixer::Ahead::Last),
            std::optional<std::size_t>(0));
  EXPECT_EQ(parts, whole);
  EXPECT_FLOAT_EQ(whole[0], left_of(0));
  EXPECT_FLOAT_EQ(whole[255 * 2], left_of(255));
  EXPECT_EQ(whole[256 * 2], 0.0f);
  EXPECT_EQ(mixer.gaps(), 0u);
}

}  // namespace
}  // namespace velk
