// A sound started in frames the output has queued already (Mixer::add_ahead):
// where its first frames land, and that the next render goes on from there.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "velk_audio/mixer.hpp"

namespace velk {
namespace {

constexpr std::size_t kAhead = 1000;  // frames the output has queued

// Frame f of the test sound: f + 1 on the left, -(f + 1) on the right, scaled
// into range.
float left_of(std::size_t f) { return static_cast<float>(f + 1) / 65536.0f; }

struct Started {
  std::unique_ptr<Voice> voice;
  std::shared_ptr<VoiceFeed> feed;
  std::shared_ptr<VoiceControl> control;
};

// Frames [from, to) of the test sound into the feed.
void push_frames(VoiceFeed& feed, std::size_t from, std::size_t to) {
  std::vector<float> samples;
  for (std::size_t f = from; f < to; ++f) {
    samples.push_back(left_of(f));
    samples.push_back(-left_of(f));
  }
  EXPECT_TRUE(feed.push(samples));
}

// A voice whose feed holds `frames` frames of the test sound, finished or not.
Started voice_with(std::size_t frames, bool finished) {
  Started s;
  s.feed = std::make_shared<VoiceFeed>();
  s.control = std::make_shared<VoiceControl>();
  push_frames(*s.feed, 0, frames);
  if (finished) s.feed->finish();
  s.voice = std::make_unique<Voice>(s.feed, s.control, VoiceStart{});
  return s;
}

struct Case {
  const char* what;
  std::size_t frames;  // queued in the feed
  bool finished;
  bool last_try;
  bool taken;      // add_ahead took the voice
  std::size_t at;  // where its first frame lands in `ahead`
  bool plays_on;   // the next render goes on with the frame after `ahead`
  float master_db = 0.0f;
};

TEST(MixerAhead, FirstFramesLandInTheQueuedFramesAndTheNextRenderGoesOn) {
  const Case cases[] = {
      {"a short sound, fully decoded, starts at once and ends there", 300, true, false, true, 0, false},
      {"a long sound with frames enough starts at once", 3000, false, false, true, 0, true},
      {"at the master level", 3000, false, false, true, 0, true, -6.0f},
      {"a sound its decoder is behind on waits", 400, false, false, false, 0, false},
      {"on its last try it starts later, without a break", 400, false, true, true, kAhead - 400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mixer mixer(false);
    mixer.set_master(c.master_db, 0);
    const float master = db_to_amplitude(c.master_db);
    Started s = voice_with(c.frames, c.finished);
    std::vector<float> ahead(kAhead * 2, 0.0f);
    ASSERT_EQ(mixer.add_ahead(s.voice, ahead, c.last_try), c.taken);
    if (!c.taken) {
      EXPECT_NE(s.voice, nullptr);
      EXPECT_EQ(mixer.voice_count(), 0u);
      EXPECT_EQ(ahead, std::vector<float>(kAhead * 2, 0.0f));
      continue;
    }
    const std::size_t landed = std::min(c.frames, kAhead - c.at);
    for (std::size_t f = 0; f < kAhead; ++f) {
      const float expected = f >= c.at && f - c.at < landed ? left_of(f - c.at) * master : 0.0f;
      ASSERT_NEAR(ahead[f * 2], expected, 1e-6f) << "frame " << f;
      ASSERT_NEAR(ahead[f * 2 + 1], -expected, 1e-6f) << "frame " << f;
    }
    // The decoder goes on meanwhile.
    if (!c.finished) push_frames(*s.feed, c.frames, c.frames + 100);
    std::vector<float> next(16 * 2);
    mixer.render(next);
    std::vector<std::unique_ptr<Voice>> finished;
    mixer.take_finished(finished);
    if (c.plays_on) {
      EXPECT_NEAR(next[0], left_of(landed) * master, 1e-6f);
      EXPECT_EQ(s.control->state(), VoiceState::Playing);
    } else {
      EXPECT_EQ(next[0], 0.0f);
      EXPECT_EQ(s.control->state(), VoiceState::Stopped);
      EXPECT_EQ(finished.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace velk
