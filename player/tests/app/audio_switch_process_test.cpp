// How a slot's sound gives way to the next, end to end in the real binary with
// OpenAL Soft's wave driver capturing the output: a play that replaces a
// sound and a stop with a fade in the same step end the replaced sound at
// once; a play whose file fails on its decode thread leaves the earlier
// sound playing; a load made while 256 effects play restores its music.
// The tones are told apart by their frequency in the capture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "sound_game.hpp"
#include "wave_capture.hpp"
#include "xvfb_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk::process_test;

class AudioSwitchProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(velk_binary())) GTEST_SKIP() << "velk binary not built: " << velk_binary();
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    dir_ = fresh_dir("velk_audio_switch_" +
                     std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                     std::to_string(::getpid()));
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  // A stereo sine of `amplitude` made by ffmpeg as 16-bit WAV.
  std::vector<std::uint8_t> tone(double hz, double amplitude, double seconds) {
    const std::string expr = std::to_string(amplitude) + "*sin(2*PI*" + std::to_string(hz) + "*t)";
    return ffmpeg_sound(dir_, "tone.wav", expr, seconds, "pcm_s16le");
  }
  void write_pack(const std::map<std::string, std::vector<std::uint8_t>>& entries) {
    write_sound_pack(dir_, entries);
  }
  void write_script(const std::string& source) { write_game_script(dir_, source); }

  // Runs velk with its sound captured into out.wav; each line of its output
  // goes to `on_line` as it comes.
  RunResult run_captured(const std::function<void(const std::string&)>& on_line = {}) {
    return run_shell(offscreen_velk_command(dir_, wave_capture_env(dir_, dir_ / "out.wav"), kRunSeconds,
                                            "--project-dir '" + dir_.string() + "' 2>&1"),
                     on_line);
  }

  WaveCapture capture() {
    auto c = read_wave_capture(dir_ / "out.wav");
    EXPECT_TRUE(c) << "no capture in " << dir_ / "out.wav";
    return c ? *c : WaveCapture{};
  }

  fs::path dir_;
};

// [SECTION] A replacement stopped in its own step

// Slot 0 of the effects, then BGM slot 1: a looping 440 Hz plays for a second,
// then one step loads and plays an 880 Hz on the slot without a fade and
// stops the slot with a fade of 2 s.
const char* kReplaceThenFadingStop = R"(
.title "audio"
.syscall AudioLoad 2
.syscall AudioPlay 2
.syscall AudioStop 2
.syscall SoundLoad 2
.syscall SoundPlay 3
.syscall SoundStop 2
.syscall ThreadWait 1
.syscall Debmess 2
.syscall ExitMode 1
main:
  push_i8 0
  push_string "sound/a440.wav"
  syscall SoundLoad
  push_i8 0
  push_true
  push_i8 0
  syscall SoundPlay
  push_i16 1000
  syscall ThreadWait
  push_i8 0
  push_string "sound/b880.wav"
  syscall SoundLoad
  push_i8 0
  push_nil
  push_i8 0
  syscall SoundPlay
  push_i8 0
  push_i16 2000
  syscall SoundStop
  push_i16 3000
  syscall ThreadWait
  push_i8 1
  push_string "sound/a440.wav"
  syscall AudioLoad
  push_i8 1
  push_true
  syscall AudioPlay
  push_i16 1000
  syscall ThreadWait
  push_i8 1
  push_string "sound/b880.wav"
  syscall AudioLoad
  push_i8 1
  push_nil
  syscall AudioPlay
  push_i8 1
  push_i16 2000
  syscall AudioStop
  push_i16 3000
  syscall ThreadWait
  push_string "end"
  push_i8 0
  syscall Debmess
  push_i8 3
  syscall ExitMode
  ret
)";

TEST_F(AudioSwitchProcess, AReplacedSoundIsCutAtTheSwitchWhateverALaterStopSays) {
  write_pack({{"a440.wav", tone(440, 0.5, 5)}, {"b880.wav", tone(880, 0.5, 5)}});
  write_script(kReplaceThenFadingStop);
  const RunResult run = run_captured();
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_NE(run.out.find("DEBUG => end"), std::string::npos) << run.out;
  const WaveCapture c = capture();
  // Each switch is where the 880 Hz is first heard; the 440 Hz's level is
  // taken before it and looked for after it (50 ms windows: 22 and 44 whole
  // periods of the two tones, which do not see each other).
  double after_switch = 0.0;
  for (const char* what : {"SoundPlay + SoundStop", "AudioPlay + AudioStop"}) {
    SCOPED_TRACE(what);
    const auto at = c.tone_onset(880, 0.1, after_switch);
    ASSERT_TRUE(at) << "the 880 Hz was not heard";
    const double before = c.tone(440, *at - 300, *at - 100);
    ASSERT_GT(before, 0.3) << "the 440 Hz did not play before the switch";
    // From 60 ms on (the switch lies in the onset's window, the cut takes
    // 3 ms) to 1.5 s after it.
    double kept = 0.0;
    for (double t = *at + 60; t < *at + 1500; t += 10) kept = std::max(kept, c.tone(440, t, t + 50));
    std::printf("measured: %s: the replaced 440 Hz keeps %.2f %% of its level after the switch\n", what,
                100.0 * kept / before);
    EXPECT_LT(kept / before, 0.01) << "the replaced sound was not cut at the switch";
    // The 880 Hz itself is heard, fading out over the stop's 2 s.
    double new_sound = 0.0;
    for (double t = *at + 60; t < *at + 300; t += 10) new_sound = std::max(new_sound, c.tone(880, t, t + 50));
    EXPECT_GT(new_sound, 0.2);
    after_switch = *at + 2500;
  }
}

// [SECTION] A play that fails on its decode thread

// BGM slot 0 plays a looping 440 Hz; bgm/b.wav (a loose file) is loaded on
// the slot, then spoilt by the test while the script waits; the play that
// follows fails when its decode thread opens it.
const char* kFailedPlay = R"(
.title "audio"
.syscall AudioLoad 2
.syscall AudioPlay 2
.syscall AudioStop 2
.syscall AudioState 1
.syscall ThreadWait 1
.syscall Debmess 2
.syscall ExitMode 1
main:
  push_i8 0
  push_string "bgm/a440.wav"
  syscall AudioLoad
  push_i8 0
  push_true
  syscall AudioPlay
  push_i8 0
  push_string "bgm/b.wav"
  syscall AudioLoad
  push_string "loaded"
  push_i8 0
  syscall Debmess
  push_i16 3000
  syscall ThreadWait
  push_i8 0
  push_nil
  syscall AudioPlay
  push_string "played"
  push_i8 0
  syscall Debmess
  push_i16 300
  syscall ThreadWait
  push_string "state"
  push_i8 0
  syscall AudioState
  push_return
  syscall Debmess
  push_i16 1500
  syscall ThreadWait
  push_i8 0
  push_i8 0
  syscall AudioStop
  push_i16 300
  syscall ThreadWait
  push_i8 3
  syscall ExitMode
  ret
)";

TEST_F(AudioSwitchProcess, APlayWhoseFileFailsAtPlayTimeLeavesTheEarlierSoundPlaying) {
  fs::create_directories(dir_ / "bgm");
  for (const auto& [name, bytes] :
       {std::pair{"a440.wav", tone(440, 0.5, 5)}, std::pair{"b.wav", tone(880, 0.5, 2)}}) {
    std::ofstream(dir_ / "bgm" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  write_script(kFailedPlay);
  bool spoilt = false;
  const RunResult run = run_captured([&](const std::string& line) {
    if (spoilt || line.find("DEBUG => loaded") == std::string::npos) return;
    // The same size, nothing a decoder knows.
    const auto size = fs::file_size(dir_ / "bgm" / "b.wav");
    std::ofstream(dir_ / "bgm" / "b.wav", std::ios::binary | std::ios::trunc) << std::string(size, '\x33');
    spoilt = true;
  });
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_TRUE(spoilt) << run.out;
  // It failed on the decode thread (the play itself was accepted).
  EXPECT_NE(run.out.find("play audio stream 0 (bgm/b.wav)"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("audio_play:"), std::string::npos) << run.out;
  // The earlier music is still the slot's, and plays on until AudioStop.
  EXPECT_NE(run.out.find("DEBUG => state: True"), std::string::npos) << run.out;
  const WaveCapture c = capture();
  const auto onset = c.tone_onset(440, 0.3);
  ASSERT_TRUE(onset) << "the music was not heard";
  // Its time heard: 3 s before the play, 1.8 s after it (the output's
  // underruns on a busy machine take some).
  const double heard_ms = c.tone_heard_ms(440, 0.3, *onset);
  std::printf("measured: the earlier music was heard for %.0f ms (a failed play at 3000 ms)\n", heard_ms);
  EXPECT_GT(heard_ms, 4200.0);
  EXPECT_LT(c.tone(880, *onset, c.length_ms()), 0.01);
}

// [SECTION] A load while every voice is taken

// The first run plays a looping 440 Hz as BGM, saves in slot 7 and exits.
// The second finds slot 7: it starts 256 quiet looping effects and loads the
// save in the same step. After the load (in both runs) the script says
// whether the BGM plays, a second later.
const char* kLoadWithEveryVoice = R"(
.title "audio"
.syscall AudioLoad 2
.syscall AudioPlay 2
.syscall AudioState 1
.syscall SoundLoad 2
.syscall SoundPlay 3
.syscall SaveCreate 2
.syscall SaveData 3
.syscall Load 1
.syscall ThreadWait 1
.syscall ThreadNext 0
.syscall Debmess 2
.syscall ExitMode 1
main:
  init_stack 0 1
  push_i8 1
  push_i8 7
  push_nil
  syscall SaveData
  push_return
  jz first_run
  push_i8 0
  pop_stack 0
effects:
  push_stack 0
  push_string "sound/se.wav"
  syscall SoundLoad
  push_stack 0
  push_true
  push_i8 0
  syscall SoundPlay
  push_stack 0
  push_i8 1
  add
  pop_stack 0
  push_stack 0
  push_i16 256
  ne
  jz all_started
  jmp effects
all_started:
  push_i8 7
  syscall Load
  push_i16 3000
  syscall ThreadWait
  push_string "not restored"
  push_i8 0
  syscall Debmess
  push_i8 3
  syscall ExitMode
  ret
first_run:
  push_i8 0
  push_string "sound/bgm.wav"
  syscall AudioLoad
  push_i8 0
  push_true
  syscall AudioPlay
  push_i8 3
  push_i8 7
  syscall SaveCreate
  syscall ThreadNext
  push_i16 1000
  syscall ThreadWait
  push_string "bgm"
  push_i8 0
  syscall AudioState
  push_return
  syscall Debmess
  push_i8 3
  syscall ExitMode
  ret
)";

TEST_F(AudioSwitchProcess, ALoadWithEveryVoiceInUseRestoresItsMusic) {
  write_pack({{"bgm.wav", tone(440, 0.5, 3)}, {"se.wav", tone(3000, 0.001, 1)}});
  write_script(kLoadWithEveryVoice);
  const RunResult saved = run_captured();
  ASSERT_EQ(saved.status, 0) << saved.out;
  ASSERT_NE(saved.out.find("DEBUG => bgm: True"), std::string::npos) << saved.out;

  const RunResult loaded = run_captured();
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  EXPECT_EQ(loaded.out.find("too many sounds playing"), std::string::npos) << loaded.out;
  EXPECT_EQ(loaded.out.find("not restored"), std::string::npos) << loaded.out;
  EXPECT_NE(loaded.out.find("DEBUG => bgm: True"), std::string::npos) << loaded.out;
  // The music is heard after the load, and the effects are gone with it.
  const WaveCapture c = capture();
  const auto onset = c.tone_onset(440, 0.3);
  ASSERT_TRUE(onset) << "the music was not heard after the load";
  EXPECT_LT(c.tone(3000, *onset + 100, *onset + 600), 0.01);
  const double heard_ms = c.tone_heard_ms(440, 0.3, *onset);
  std::printf("measured: after the load with 256 voices in use the music was heard for %.0f ms\n", heard_ms);
  EXPECT_GT(heard_ms, 600.0);
}

// [SECTION] Files the engine cannot take as they are

// A WAV with the given format fields and data.
std::vector<std::uint8_t> wav_file(std::uint16_t format, std::uint16_t channels, std::uint32_t rate,
                                   std::uint16_t bits, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out(44 + data.size());
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(out.data() + at, &v, 2); };
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  std::memcpy(out.data(), "RIFF", 4);
  put32(4, static_cast<std::uint32_t>(36 + data.size()));
  std::memcpy(out.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, format);
  put16(22, channels);
  put32(24, rate);
  put32(28, rate * align);
  put16(32, align);
  put16(34, bits);
  std::memcpy(out.data() + 36, "data", 4);
  put32(40, static_cast<std::uint32_t>(data.size()));
  if (!data.empty()) std::memcpy(out.data() + 44, data.data(), data.size());
  return out;
}

// A float stereo WAV at 48 kHz: a quiet 1 kHz sine with a damaged sample
// (1e30, inf, -inf, NaN in turn) every 100 ms.
std::vector<std::uint8_t> damaged_float_wav(double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * 48000);
  std::vector<float> samples(frames * 2);
  const float damage[] = {1e30f, std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  for (std::size_t f = 0; f < frames; ++f) {
    const auto v =
        static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(f) / 48000));
    samples[f * 2] = samples[f * 2 + 1] = v;
    if (f % 4800 == 2400) samples[f * 2] = samples[f * 2 + 1] = damage[(f / 4800) % 4];
  }
  std::vector<std::uint8_t> data(samples.size() * 4);
  std::memcpy(data.data(), samples.data(), data.size());
  return wav_file(3, 2, 48000, 32, data);
}

const char* kDamagedFiles = R"(
.title "audio"
.syscall SoundLoad 2
.syscall SoundPlay 3
.syscall ThreadWait 1
.syscall Debmess 2
.syscall ExitMode 1
main:
  push_i8 0
  push_string "sound/wide.wav"
  syscall SoundLoad
  push_i8 0
  push_nil
  push_i8 0
  syscall SoundPlay
  push_i8 1
  push_string "sound/a440.wav"
  syscall SoundLoad
  push_i8 1
  push_true
  push_i8 0
  syscall SoundPlay
  push_i8 2
  push_string "sound/damaged.wav"
  syscall SoundLoad
  push_i8 2
  push_nil
  push_i8 0
  syscall SoundPlay
  push_i16 1500
  syscall ThreadWait
  push_string "end"
  push_i8 0
  syscall Debmess
  push_i8 3
  syscall ExitMode
  ret
)";

// A 32-channel 768 kHz WAV, which the converter cannot take, is refused by
// SoundLoad with the reason (not loaded and then silent at each play); a
// float WAV with damaged samples plays as silence where they are, and the
// mix with another sound stays at its level.
TEST_F(AudioSwitchProcess, AFileTheConverterCannotTakeIsRefusedAndDamagedSamplesAreSilent) {
  write_pack({{"wide.wav", wav_file(1, 32, 768000, 16, std::vector<std::uint8_t>(768 * 64, 0))},
              {"a440.wav", tone(440, 0.5, 3)},
              {"damaged.wav", damaged_float_wav(1.0)}});
  write_script(kDamagedFiles);
  const RunResult run = run_captured();
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_NE(run.out.find("DEBUG => end"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("sound_load: load sound wide.wav from pack"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("audio resampler"), std::string::npos) << run.out;
  if (const auto at = run.out.find("sound_load: "); at != std::string::npos)
    std::printf("measured: %s\n", run.out.substr(at, run.out.find('\n', at) - at).c_str());
  EXPECT_NE(run.out.find("Tried to play SE slot 0, but nothing was loaded"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("decode audio:"), std::string::npos) << run.out;
  const WaveCapture c = capture();
  ASSERT_GT(c.left.size(), 0u);
  float peak = 0.0f;
  bool finite = true;
  for (std::size_t i = 0; i < c.left.size(); ++i) {
    finite = finite && std::isfinite(c.left[i]) && std::isfinite(c.right[i]);
    peak = std::max({peak, std::abs(c.left[i]), std::abs(c.right[i])});
  }
  std::printf("measured: the mix with the damaged file peaks at %.3f of full scale\n", peak);
  EXPECT_TRUE(finite);
  // The two sounds add up to 0.6 at most.
  EXPECT_LT(peak, 0.7f);
  const auto onset = c.tone_onset(1000, 0.05);
  ASSERT_TRUE(onset) << "the damaged file's sound was not heard";
  EXPECT_NEAR(c.tone(1000, *onset + 100, *onset + 600), 0.1, 0.02);
}

}  // namespace
