// The engine's mixed output, sample by sample, without an output device: the
// test pulls frames itself (Manual output) from sounds it made.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "audio_fixtures.hpp"
#include "subsystem/resources/vfs.hpp"
#include "velk_audio/audio_engine.hpp"
#include "velk_audio/audio_engine_backend.hpp"
#include "velk_audio/byte_sources.hpp"
#include "velk_audio/shared_audio_source.hpp"

namespace velk {
namespace {

using namespace audio_test;
using std::chrono::milliseconds;

constexpr std::size_t kRate = 48000;
constexpr std::uint32_t kMovieSoundId = 8192;
// The sounds that can play at once.
constexpr auto kVoices = static_cast<std::uint32_t>(Mixer::kMaxVoices);

float amp(float db) { return db <= -60.0f ? 0.0f : std::pow(10.0f, db / 20.0f); }

class Mixing : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = AudioEngineBackend::create({AudioOutputKind::Manual});
    engine = AudioEngineBackend::engine_of(*backend);
    ASSERT_NE(engine, nullptr);
  }

  // Loads `frames` frames of a 440 Hz stereo sine under the id.
  void load_sine(std::uint32_t id, std::size_t frames) {
    input = sine(440, frames);
    ASSERT_TRUE(backend->load(id, SoundSource::bytes(shared_bytes(wav_bytes(input))), vfs));
  }

  // Every voice taken: `bytes` loaded in the slots from 4096 on and looping
  // at 1 / kVoices each, mixed once.
  void loop_on_every_voice(const std::shared_ptr<const std::vector<std::uint8_t>>& bytes) {
    for (std::uint32_t i = 0; i < kVoices; ++i) {
      ASSERT_TRUE(backend->load(4096 + i, SoundSource::bytes(bytes), vfs));
      ASSERT_TRUE(backend->play(4096 + i, {1.0f / kVoices, 0.0f, true}, {}, vfs));
    }
    render(480);
  }

  // Every slot of loop_on_every_voice played again, `rounds` times.
  void play_every_voice_again(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (std::uint32_t i = 0; i < kVoices; ++i)
        ASSERT_TRUE(backend->play(4096 + i, {1.0f / kVoices, 0.0f, true}, {}, vfs))
            << "round " << round << " slot " << i;
    }
  }

  std::vector<float> render(std::size_t frames) {
    std::vector<float> out(frames * 2);
    engine->render(out);
    return out;
  }

  float in(std::size_t frame, int channel = 0) const {
    return as_float(input[(frame * 2 + channel) % input.size()]);
  }

  // Checks out[f] == in(from + f) * gain(f) on one channel.
  template <typename Gain>
  void expect_gain(const std::vector<float>& out, std::size_t from, int channel, Gain gain,
                   float tolerance = 2e-3f) {
    for (std::size_t f = 0; f < out.size() / 2; ++f) {
      float expected = in(from + f, channel) * gain(f);
      ASSERT_NEAR(out[f * 2 + channel], expected, tolerance) << "frame " << f << " channel " << channel;
    }
  }

  Vfs vfs;
  std::shared_ptr<AudioBackend> backend;
  AudioEngine* engine = nullptr;
  std::vector<std::int16_t> input;
};

TEST_F(Mixing, PlaysTheSoundUnchangedThenSilenceAndStopsPlaying) {
  load_sine(4096, 4800);
  ASSERT_TRUE(backend->play(4096, {1.0f, 0.0f, false}, {}, vfs));
  EXPECT_TRUE(backend->is_playing(4096));
  auto out = render(4800);
  expect_gain(
      out, 0, 0, [](std::size_t) { return 1.0f; }, 1e-6f);
  expect_gain(
      out, 0, 1, [](std::size_t) { return 1.0f; }, 1e-6f);
  auto after = render(480);
  for (float v : after) ASSERT_EQ(v, 0.0f);
  // A sound that ended by itself keeps its handle and reports not playing.
  EXPECT_FALSE(backend->is_playing(4096));
}

TEST_F(Mixing, VolumeAndPanRampsAreLinearInDecibelsAndPan) {
  load_sine(0, kRate);
  ASSERT_TRUE(backend->play(0, {1.0f, 0.0f, false}, {}, vfs));
  render(960);
  // Volume 0.5 (-6.02 dB) and pan full left over 100 ms (4800 frames).
  backend->set_volume_pan(0, {0.5f, -1.0f, false}, milliseconds(100));
  auto out = render(9600);
  const float target_db = 20.0f * std::log10(0.5f);
  auto db_at = [&](std::size_t f) {
    return f >= 4800 ? target_db : target_db * static_cast<float>(f) / 4800.0f;
  };
  auto pan_at = [](std::size_t f) { return f >= 4800 ? -1.0f : -static_cast<float>(f) / 4800.0f; };
  expect_gain(out, 960, 0, [&](std::size_t f) { return amp(db_at(f)); });
  expect_gain(out, 960, 1, [&](std::size_t f) { return amp(db_at(f)) * (1.0f + pan_at(f)); });
}

TEST_F(Mixing, FadeInRisesFromSilenceInDecibels) {
  load_sine(1, kRate);
  ASSERT_TRUE(backend->play(1, {1.0f, 0.0f, false}, milliseconds(200), vfs));
  auto out = render(12000);
  auto gain = [](std::size_t f) {
    return f >= 9600 ? 1.0f : amp(-60.0f + 60.0f * static_cast<float>(f) / 9600.0f);
  };
  expect_gain(out, 0, 0, gain);
  expect_gain(out, 0, 1, gain);
}

TEST_F(Mixing, StopWithFadeFallsToSilenceAndCountsAsStoppedAtOnce) {
  load_sine(2, kRate);
  ASSERT_TRUE(backend->play(2, {1.0f, 0.0f, false}, {}, vfs));
  render(480);
  backend->stop(2, milliseconds(100));
  EXPECT_FALSE(backend->is_playing(2));
  auto out = render(6000);
  auto gain = [](std::size_t f) { return f >= 4800 ? 0.0f : amp(-60.0f * static_cast<float>(f) / 4800.0f); };
  expect_gain(out, 480, 0, gain);
  // Played again, the sound starts from its beginning without a new load.
  ASSERT_TRUE(backend->play(2, {1.0f, 0.0f, false}, {}, vfs));
  expect_gain(
      render(960), 0, 0, [](std::size_t) { return 1.0f; }, 1e-6f);
}

TEST_F(Mixing, LoopedSoundRestartsAtItsFirstFrame) {
  load_sine(3, 1000);
  ASSERT_TRUE(backend->play(3, {1.0f, 0.0f, true}, {}, vfs));
  auto out = render(5500);
  expect_gain(
      out, 0, 0, [](std::size_t) { return 1.0f; }, 1e-6f);
  EXPECT_TRUE(backend->is_playing(3));
}

TEST_F(Mixing, MasterVolumeReachesItsLevelIn10ms) {
  load_sine(0, kRate);
  ASSERT_TRUE(backend->play(0, {1.0f, 0.0f, false}, {}, vfs));
  render(480);
  backend->set_master_volume(0.5f);
  auto out = render(1440);
  const float target_db = 20.0f * std::log10(0.5f);
  expect_gain(out, 480, 0, [&](std::size_t f) {
    return f >= 480 ? 0.5f : amp(target_db * static_cast<float>(f) / 480.0f);
  });
}

TEST_F(Mixing, VolumeZeroIsSilentAndVolumeTwoAmplifies) {
  struct Case {
    float volume;
    float gain;
  };
  for (Case c : {Case{0.0f, 0.0f}, Case{-1.0f, 0.0f}, Case{2.0f, 2.0f}, Case{0.25f, 0.25f}}) {
    load_sine(7, 960);
    ASSERT_TRUE(backend->play(7, {c.volume, 0.0f, false}, {}, vfs));
    expect_gain(
        render(960), 0, 0, [&](std::size_t) { return c.gain; }, 1e-5f);
    render(128);  // lets the ended sound go
  }
}

TEST_F(Mixing, PlayingAgainCrossFadesOverTheSameTime) {
  load_sine(0, kRate);
  ASSERT_TRUE(backend->play(0, {1.0f, 0.0f, false}, {}, vfs));
  render(4800);
  ASSERT_TRUE(backend->play(0, {1.0f, 0.0f, false}, milliseconds(100), vfs));
  EXPECT_TRUE(backend->is_playing(0));
  auto out = render(4800);
  for (std::size_t f = 0; f < 4800; ++f) {
    float t = static_cast<float>(f) / 4800.0f;
    float expected = in(4800 + f) * amp(-60.0f * t) + in(f)*amp(-60.0f + 60.0f * t);
    ASSERT_NEAR(out[f * 2], expected, 3e-3f) << f;
  }
  EXPECT_TRUE(backend->is_playing(0));
}

TEST_F(Mixing, PlayingASlotAgainAndAgainBeforeItIsMixedLeavesOneSound) {
  load_sine(4, kRate);
  for (int n = 0; n < 300; ++n) ASSERT_TRUE(backend->play(4, {1.0f, 0.0f, false}, {}, vfs)) << n;
  EXPECT_EQ(engine->stats().voices, 1u);
  expect_gain(
      render(960), 0, 0, [](std::size_t) { return 1.0f; }, 1e-6f);
}

TEST_F(Mixing, ASoundStartedAndStoppedBeforeAnythingWasMixedIsNeverHeard) {
  load_sine(6, kRate);
  for (int n = 0; n < 10; ++n) {
    ASSERT_TRUE(backend->play(6, {1.0f, 0.0f, false}, {}, vfs));
    backend->stop(6, {});
    for (float v : render(480)) ASSERT_EQ(v, 0.0f) << "start " << n;
    EXPECT_FALSE(backend->is_playing(6));
  }
}

// A play is taken when it is made, whichever thread makes it: a sound
// played while another is in its first frames, or by another thread (a
// movie's), is mixed from its own first frame at the next render, and a stop
// reaches it at once.
TEST_F(Mixing, EveryPlayIsMixedFromItsFirstFrameAtTheNextRender) {
  load_sine(6, kRate);
  ASSERT_TRUE(backend->load(kMovieSoundId, SoundSource::bytes(shared_bytes(wav_bytes(input))), vfs));
  ASSERT_TRUE(backend->play(6, {1.0f, 0.0f, false}, {}, vfs));
  expect_gain(
      render(480), 0, 0, [](std::size_t) { return 1.0f; }, 1e-6f);
  std::thread movie([&] { ASSERT_TRUE(backend->play(kMovieSoundId, {1.0f, 0.0f, false}, {}, vfs)); });
  movie.join();
  // The movie's sound from its first frame, beside the first one's 480th.
  const auto out = render(480);
  for (std::size_t f = 0; f < 480; ++f) ASSERT_NEAR(out[f * 2], in(480 + f) + in(f), 2e-3f) << f;
  // Past its short ramp down only the movie's sound is heard.
  backend->stop(6, {});
  EXPECT_FALSE(backend->is_playing(6));
  render(480);
  expect_gain(
      render(4800), 960, 0, [](std::size_t) { return 1.0f; }, 2e-3f);
}

// A slot played twice before the mixer took the first play: the second play
// takes the first one's place, and the sound that played goes on until the
// new one begins (then ramps down over 3 ms), with no gap between.
TEST_F(Mixing, ASlotPlayedTwiceAtOncePlaysOnUntilTheNewSoundBegins) {
  load_sine(6, kRate);
  ASSERT_TRUE(backend->play(6, {1.0f, 0.0f, false}, {}, vfs));
  render(480);
  ASSERT_TRUE(backend->play(6, {1.0f, 0.0f, false}, {}, vfs));
  ASSERT_TRUE(backend->play(6, {1.0f, 0.0f, false}, {}, vfs));
  const auto out = render(480);
  // The old sound, from 480 on, ramps down under the new one.
  EXPECT_NEAR(out[0], in(0) + in(480), 1e-3f);
  for (std::size_t f = 160; f < 480; ++f) ASSERT_NEAR(out[f * 2], in(f), 1e-6f) << f;
  EXPECT_EQ(engine->stats().voices, 1u);
  EXPECT_TRUE(backend->is_playing(6));
}

// Every slot played again, twice, before the mixer took the plays: none is
// refused, the waiting starts take the places of the sounds they replace.
TEST_F(Mixing, EverySlotPlayedAgainTwiceAtOnceReplacesItsSound) {
  input = sine(440, kRate);
  auto bytes = shared_bytes(wav_bytes(input));
  ASSERT_NO_FATAL_FAILURE(loop_on_every_voice(bytes));
  ASSERT_NO_FATAL_FAILURE(play_every_voice_again(2));
  render(480);
  EXPECT_EQ(engine->stats().voices, Mixer::kMaxVoices);
  expect_gain(
      render(960), 480, 0, [](std::size_t) { return 1.0f; }, 1e-4f);
}

TEST_F(Mixing, MoreThan128SoundsPlayTogether) {
  input = sine(440, 960);
  auto bytes = shared_bytes(wav_bytes(input));
  constexpr std::uint32_t kSounds = 160;
  for (std::uint32_t i = 0; i < kSounds; ++i) {
    ASSERT_TRUE(backend->load(4096 + i, SoundSource::bytes(bytes), vfs));
    ASSERT_TRUE(backend->play(4096 + i, {1.0f / kSounds, 0.0f, false}, {}, vfs));
  }
  EXPECT_EQ(engine->stats().voices, kSounds);
  expect_gain(
      render(960), 0, 0, [](std::size_t) { return 1.0f; }, 1e-4f);
}

// The new sound's file fails on its decode thread (a stream is not tried at
// load): the earlier sound plays on as if the play had never been, with or
// without a fade, and stays the id's sound (it is playing, and a stop reaches
// it). A volume sent to the id after the play reaches it too.
TEST_F(Mixing, APlayThatFailsOnTheDecodeThreadLeavesTheEarlierSoundPlaying) {
  struct Case {
    milliseconds fade;
    std::optional<float> volume;  // sent after the play
    float gain;                   // of the earlier sound then
  };
  for (const Case& c :
       {Case{milliseconds(0), std::nullopt, 1.0f}, Case{milliseconds(100), std::nullopt, 1.0f},
        Case{milliseconds(0), 0.5f, 0.5f}, Case{milliseconds(100), 0.25f, 0.25f}}) {
    SCOPED_TRACE(::testing::Message()
                 << "fade " << c.fade.count() << " ms, volume " << c.volume.value_or(-1));
    load_sine(4100, kRate);
    ASSERT_TRUE(backend->play(4100, {1.0f, 0.0f, true}, {}, vfs));
    render(960);
    auto garbage = std::make_unique<MemoryAudioSource>(shared_bytes(std::vector<std::uint8_t>(5000, 0x33)));
    ASSERT_TRUE(backend->load_sound_data(4100, SharedAudioSource::make(std::move(garbage)), vfs));
    ASSERT_TRUE(backend->play(4100, {1.0f, 0.0f, false}, c.fade, vfs));
    if (c.volume) backend->set_volume_pan(4100, {*c.volume, 0.0f, false}, {});
    expect_gain(
        render(4800), 960, 0, [&](std::size_t) { return c.gain; }, 1e-6f);
    EXPECT_TRUE(backend->is_playing(4100));
    EXPECT_EQ(engine->stats().voices, 1u);
    backend->stop(4100, {});
    EXPECT_FALSE(backend->is_playing(4100));
    render(480);
    for (float v : render(480)) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(engine->stats().voices, 0u);
  }
}

// Only the sounds that play count: those stopped and still fading out do
// not, so a load stops every sound and starts its own in the same step, and
// rounds of plays whose sounds are stopped on long fades never fill the
// mixer: the fading sounds nearest to silence are cut to make room.
TEST_F(Mixing, SoundsFadingOutNeverKeepAPlayFromStarting) {
  input = sine(440, kRate);
  auto bytes = shared_bytes(wav_bytes(input));
  ASSERT_NO_FATAL_FAILURE(loop_on_every_voice(bytes));
  ASSERT_TRUE(backend->load(9000, SoundSource::bytes(bytes), vfs));
  auto full = backend->play(9000, {1.0f, 0.0f, true}, {}, vfs);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().alternate().find("too many sounds playing (261)"), std::string::npos);
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t i = 0; i < kVoices; ++i) backend->stop(4096 + i, std::chrono::seconds(60));
    for (std::uint32_t i = 0; i < kVoices; ++i)
      ASSERT_TRUE(backend->play(4096 + i, {1.0f / kVoices, 0.0f, true}, {}, vfs))
          << "round " << round << " " << i;
    EXPECT_FALSE(backend->play(9000, {1.0f, 0.0f, true}, {}, vfs));
    render(480);
    EXPECT_LE(engine->stats().voices, Mixer::kMaxMixed);
  }
  for (std::uint32_t i = 0; i < kVoices; ++i) ASSERT_TRUE(backend->is_playing(4096 + i)) << i;
}

// A play that replaces a playing sound takes its place: every slot played
// again in one step needs no room of its own, and leaves one sound a slot.
TEST_F(Mixing, EverySlotPlayedAgainAtOnceReplacesItsSound) {
  input = sine(440, kRate);
  auto bytes = shared_bytes(wav_bytes(input));
  ASSERT_NO_FATAL_FAILURE(loop_on_every_voice(bytes));
  ASSERT_NO_FATAL_FAILURE(play_every_voice_again(2));
  render(480);
  EXPECT_EQ(engine->stats().voices, Mixer::kMaxVoices);
  expect_gain(
      render(960), 480, 0, [](std::size_t) { return 1.0f; }, 1e-4f);
}

// Every slot of the game plays at once: the 4 music slots, the 256 effect
// slots and a movie's sound.
TEST_F(Mixing, EverySlotOfTheGamePlaysAtOnce) {
  input = sine(440, 960);
  auto bytes = shared_bytes(wav_bytes(input));
  std::vector<std::uint32_t> ids = {0, 1, 2, 3, kMovieSoundId};
  for (std::uint32_t i = 0; i < 256; ++i) ids.push_back(4096 + i);
  for (std::uint32_t id : ids) {
    ASSERT_TRUE(backend->load(id, SoundSource::bytes(bytes), vfs));
    ASSERT_TRUE(backend->play(id, {1.0f / 261, 0.0f, false}, {}, vfs)) << id;
  }
  expect_gain(
      render(960), 0, 0, [](std::size_t) { return 1.0f; }, 1e-4f);
}

// A replaced sound leaves the count when the play is sent, not once the
// mixer has passed it: 200 slots played again at every block, the replaced
// sounds still being cut, never have a play refused; nor has a slot played
// and stopped again and again before the mixer takes anything, whose stops
// end what played with the first play's switch.
TEST_F(Mixing, RestartsNeverFillTheEngine) {
  input = sine(440, kRate);
  auto bytes = shared_bytes(wav_bytes(input));
  for (std::uint32_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(backend->load(4096 + i, SoundSource::bytes(bytes), vfs));
    ASSERT_TRUE(backend->play(4096 + i, {1.0f / 200, 0.0f, true}, {}, vfs));
  }
  for (int round = 0; round < 10; ++round) {
    render(128);
    for (std::uint32_t i = 0; i < 200; ++i)
      ASSERT_TRUE(backend->play(4096 + i, {1.0f / 200, 0.0f, true}, {}, vfs))
          << "round " << round << " " << i;
  }
  for (std::uint32_t i = 0; i < 200; ++i) backend->stop(4096 + i, {});
  render(480);

  load_sine(6, kRate);
  ASSERT_TRUE(backend->play(6, {1.0f, 0.0f, true}, {}, vfs));
  render(480);
  for (int n = 0; n < 2000; ++n) {
    ASSERT_TRUE(backend->play(6, {1.0f, 0.0f, true}, milliseconds(5), vfs)) << n;
    backend->stop(6, {});
  }
  EXPECT_LE(engine->stats().voices, Mixer::kMaxPending + 1);
  // The first play's switch: the sound that played fades out over its 5 ms
  // (240 frames), and nothing else is heard.
  const auto out = render(480);
  EXPECT_NEAR(out[0], in(480), 1e-3f);
  for (std::size_t f = 256; f < 480; ++f) ASSERT_EQ(out[f * 2], 0.0f) << f;
  EXPECT_FALSE(backend->is_playing(6));
}

TEST_F(Mixing, PlayWithoutSourceFailsAndUnknownIdsAreLeftAlone) {
  auto r = backend->play(5, {}, {}, vfs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nothing is loaded on audio stream 5");
  load_sine(5, 960);
  backend->unload(5);
  ASSERT_FALSE(backend->play(5, {}, {}, vfs));
  backend->stop(77, {});
  backend->set_volume_pan(77, {}, {});
  EXPECT_FALSE(backend->is_playing(77));
}

TEST_F(Mixing, BrokenLoadKeepsThePreviousSourceAndSound) {
  load_sine(9, kRate);
  ASSERT_TRUE(backend->play(9, {1.0f, 0.0f, false}, {}, vfs));
  std::vector<std::uint8_t> garbage(4000, 0x5A);
  auto r = backend->load(9, SoundSource::bytes(shared_bytes(garbage)), vfs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(backend->is_playing(9));
  expect_gain(
      render(960), 0, 0, [](std::size_t) { return 1.0f; }, 1e-6f);
  ASSERT_TRUE(backend->play(9, {1.0f, 0.0f, false}, {}, vfs));  // still the sine
}

// Whether a thread of this process has the name.
bool has_thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// A live stream is read from its play on, whole and in order, whether its
// reads may wait on the writer for as long as it pleases (the sound gets a
// thread of its own) or only briefly (the decode threads read it). The
// writer is held three quarters in (a sound begins once 100 ms of it are
// decoded) until the first quarter has been heard.
TEST_F(Mixing, LiveStreamIsReadFromPlayOnwards) {
  for (const auto reads : {SharedAudioSource::Reads::MayWait, SharedAudioSource::Reads::Brief}) {
    const bool own_thread = reads == SharedAudioSource::Reads::MayWait;
    SCOPED_TRACE(own_thread ? "reads may wait" : "reads are brief");
    auto [reader, writer] = PcmStream::create(48000, 2);
    auto source = SharedAudioSource::make(std::make_unique<PcmStreamReader>(std::move(reader)), reads);
    ASSERT_TRUE(backend->load_sound_data(kMovieSoundId, source, vfs));
    input = sine(1000, 9600);
    std::promise<void> go_on;
    std::thread feeder([&, w = std::move(writer), held = go_on.get_future()]() mutable {
      w.push_samples(std::span(input).first(input.size() / 4 * 3));
      held.wait();
      w.push_samples(std::span(input).subspan(input.size() / 4 * 3));
      w.end();
    });
    ASSERT_TRUE(backend->play(kMovieSoundId, {1.0f, 0.0f, false}, {}, vfs));
    auto out = render(2400);
    // The sound's decoding waits on the writer now.
    EXPECT_EQ(has_thread_named("velk-audio-strm"), own_thread);
    go_on.set_value();
    const auto rest = render(7200);
    out.insert(out.end(), rest.begin(), rest.end());
    feeder.join();
    expect_gain(
        out, 0, 0, [](std::size_t) { return 1.0f; }, 1e-6f);
    render(256);
    EXPECT_FALSE(backend->is_playing(kMovieSoundId));
  }
}

}  // namespace
}  // namespace velk
