// velk's sound end to end: a script assembled here loads music and effects
// from a pack (sounds made with ffmpeg, packed with packtool) and plays them.
// With OpenAL Soft's wave driver the output is captured to a file and read
// back; without a device, and with missing or broken sound files, the game
// must go on. Runs the real binary with SDL's offscreen video driver.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process_log.hpp"
#include "sanitized.hpp"
#include "sound_game.hpp"
#include "wave_capture.hpp"
#include "xvfb_session.hpp"

namespace {

namespace fs = std::filesystem;
struct VelkRun {
  int status = -1;
  std::string out;

  // The game time the Debmess line "DEBUG => tag: Int(ms)" printed (the
  // script's timer, frame time in milliseconds); -1 when there is no such line.
  double game_ms(const std::string& tag) const { return velk::process_test::debug_int(out, tag); }
  bool has(const std::string& text) const { return out.find(text) != std::string::npos; }
};

using velk::process_test::have_ffmpeg;
using velk::process_test::read_wave_capture;
using velk::process_test::velk_binary;
using velk::process_test::wave_capture_env;
using velk::process_test::WaveCapture;

// The game times of the sound test's events and of the frames after them.
std::string frame_times(const VelkRun& run) {
  std::string out;
  for (const char* tag : {"bgm", "se", "vol", "pan", "fade"}) {
    out += std::string(out.empty() ? "" : ", ") + tag + " " + std::to_string(int(run.game_ms(tag))) + "-" +
           std::to_string(int(run.game_ms(std::string("after ") + tag)));
  }
  return out;
}

class AudioProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(velk_binary())) GTEST_SKIP() << "velk binary not built: " << velk_binary();
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    dir_ = velk::process_test::fresh_dir(
        "velk_audio_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
        std::to_string(::getpid()));
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  std::vector<std::uint8_t> make_sound(const std::string& name, const std::string& expr, double seconds,
                                       const std::string& codec) {
    return velk::process_test::ffmpeg_sound(dir_, name, expr, seconds, codec);
  }
  void write_pack(const std::map<std::string, std::vector<std::uint8_t>>& entries) {
    velk::process_test::write_sound_pack(dir_, entries);
  }
  void write_script(const std::string& source) { velk::process_test::write_game_script(dir_, source); }

  VelkRun run_velk(const std::string& env) {
    const auto run = velk::process_test::run_shell(velk::process_test::offscreen_velk_command(
        dir_, env, velk::process_test::kRunSeconds, "--project-dir '" + dir_.string() + "' 2>&1"));
    return {run.status, run.out};
  }

  fs::path dir_;
};

// [SECTION] Reading the captured file

double db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-9)); }

// The capture with the output's underruns taken out: each run of silence on
// both sides (2 ms or more) after sample `from` that more sound follows. A busy
// machine can keep the output thread from feeding the device in time; the
// device then plays silence, and velk's mixer goes on where it stopped, so what
// is left is the sound as mixed. `origin[i]` is the place of kept sample i in
// the capture, whose places follow the clock.
struct Compacted {
  WaveCapture sound;
  std::vector<std::size_t> origin;
  std::size_t removed = 0;  // samples of silence taken out

  double capture_ms(double sound_ms) const {
    const std::size_t i = std::min(sound.at(sound_ms), origin.size() - 1);
    return origin[i] * 1000.0 / sound.rate;
  }
};

Compacted without_underruns(const WaveCapture& c, std::size_t from) {
  constexpr std::size_t kGap = 96;  // 2 ms at 48 kHz
  auto silent = [&](std::size_t i) { return std::abs(c.left[i]) < 1e-4f && std::abs(c.right[i]) < 1e-4f; };
  const std::size_t n = std::min(c.left.size(), c.right.size());
  std::size_t last_sound = n;  // the end of the sound: trailing silence is kept
  while (last_sound > from && silent(last_sound - 1)) --last_sound;
  Compacted out;
  out.sound.rate = c.rate;
  for (std::size_t i = 0; i < n;) {
    std::size_t run = 0;
    while (i + run < n && silent(i + run)) ++run;
    const bool underrun = i >= from && run >= kGap && i + run < last_sound;
    for (std::size_t k = i; k < i + std::max<std::size_t>(run, 1) && k < n; ++k) {
      if (underrun) continue;
      out.sound.left.push_back(c.left[k]);
      out.sound.right.push_back(c.right[k]);
      out.origin.push_back(k);
    }
    if (underrun) out.removed += run;
    i += std::max<std::size_t>(run, 1);
  }
  return out;
}

// [SECTION] Scripts

// Each event prints the game time of the frame whose step made it, and then
// ("after ...") that of the next frame.
const char* kShowCase = R"(
.title "audio"
.syscall AudioLoad 2
.syscall AudioPlay 2
.syscall AudioVol 3
.syscall AudioStop 2
.syscall SoundLoad 2
.syscall SoundPlay 3
.syscall SoundPan 2
.syscall SoundStop 2
.syscall ThreadWait 1
.syscall Debmess 2
.syscall ExitMode 1
.syscall TimerSet 2
.syscall TimerGet 2
.syscall ThreadNext 0
main:
  push_i8 0
  push_i32 100000
  syscall TimerSet
  push_i8 0
  push_string "sound/bgm.ogg"
  syscall AudioLoad
  push_i8 0
  push_string "sound/se.wav"
  syscall SoundLoad
  push_i8 1
  push_string "sound/tone.wav"
  syscall SoundLoad
  push_i8 0
  push_true
  syscall AudioPlay
  push_string "bgm"
  push_i8 0
  push_nil
  syscall TimerGet
  push_return
  syscall Debmess
  syscall ThreadNext
  push_string "after bgm"
  push_i8 0
  push_nil
  syscall TimerGet
  push_return
  syscall Debmess
  push_i16 800
  syscall ThreadWait
  push_i8 0
  push_nil
  push_i8 0
  syscall SoundPlay
  push_string "se"
  push_i8 0
  push_nil
  syscall TimerGet
  push_return
  syscall Debmess
  syscall ThreadNext
  push_string "after se"
  push_i8 0
  push_nil
  syscall TimerGet
  push_return
  syscall Debmess
  push_i16 700
  syscall ThreadWait
  push_i8 0
  push_i8 50
  push_i8 0
  syscall AudioVol
  push_string "vol"
  push_i8 0
  push_nil
  syscall TimerGet
  push_return
  syscall Debmess
  syscall ThreadNext
  push_string "after vol"
  push_i8 0
  push_nil
  syscall TimerGet
  push_return
  syscall Debmess
  push_i16 700
  syscall ThreadWait
  push_i8 0
  push_i8 0
  syscall AudioStop
  push_i8 1
  push_true
  push_i8 0
  syscall SoundPlay
  push_i8 1
  push_i8 -100
  syscall SoundPan
  push_string "pan"
  push_i8 0
  push_nil
  syscall TimerGet
  push_return
  syscall Debmess
  syscall ThreadNext
  push_string "after pan"
  push_i8 0
  push_nil
  syscall TimerGet
  push_return
  syscall Debmess
  push_i16 800
  syscall ThreadWait
  push_i8 1
  push_i16 1000
  syscall SoundStop
  push_string "fade"
  push_i8 0
  push_nil
  syscall TimerGet
  push_return
  syscall Debmess
  syscall ThreadNext
  push_string "after fade"
  push_i8 0
  push_nil
  syscall TimerGet
  push_return
  syscall Debmess
  push_i16 1500
  syscall ThreadWait
  push_i8 3
  syscall ExitMode
  ret
)";

const char* kRobustness = R"(
.title "audio"
.syscall AudioLoad 2
.syscall AudioPlay 2
.syscall AudioState 1
.syscall SoundLoad 2
.syscall SoundPlay 3
.syscall ThreadWait 1
.syscall Debmess 2
.syscall ExitMode 1
main:
  push_i8 0
  push_string "sound/missing.ogg"
  syscall AudioLoad
  push_i8 1
  push_string "sound/broken.ogg"
  syscall AudioLoad
  push_i8 2
  push_string "sound/bgm.ogg"
  syscall AudioLoad
  push_i8 2
  push_true
  syscall AudioPlay
  push_i8 5
  push_string "sound/broken.ogg"
  syscall SoundLoad
  push_i8 5
  push_nil
  push_i8 0
  syscall SoundPlay
  push_i8 0
  push_nil
  syscall AudioPlay
  push_i16 300
  syscall ThreadWait
  push_string "state"
  push_i8 2
  syscall AudioState
  push_return
  syscall Debmess
  push_i8 3
  syscall ExitMode
  ret
)";

// [SECTION] Tests

TEST_F(AudioProcess, WaveCaptureShowsTheMusicTheEffectThePanAndTheFade) {
  write_pack({{"bgm.ogg", make_sound("bgm.ogg", "0.5*sin(2*PI*440*t)", 10, "libvorbis")},
              {"se.wav", make_sound("se.wav", "0.5*sin(2*PI*3000*t)", 0.3, "pcm_s16le")},
              {"tone.wav", make_sound("tone.wav", "0.5*sin(2*PI*1000*t)", 2, "pcm_s16le")}});
  write_script(kShowCase);
  const fs::path wav = dir_ / "out.wav";
  VelkRun run = run_velk(wave_capture_env(dir_, wav));
  ASSERT_EQ(run.status, 0) << run.out;
  auto capture = read_wave_capture(wav);
  ASSERT_TRUE(capture) << "no capture in " << wav;
  ASSERT_EQ(capture->rate, 48000u);

  // Each event is found in the sound by what it does to it, not by when its
  // line was read: a busy machine delays the lines, not the sound. The
  // music's onset: the first loud sample. From there on the sound is looked at
  // as mixed, without the silence of any output underrun.
  std::size_t first = 0;
  while (first < capture->left.size() && std::abs(capture->left[first]) < 0.05f) ++first;
  ASSERT_LT(first, capture->left.size()) << "the capture is silent";
  const Compacted mixed = without_underruns(*capture, first);
  const WaveCapture& c = mixed.sound;
  const double t0 = first * 1000.0 / c.rate;
  // The effect (3 kHz) rises by up to 0.2 a sample, the music (440 Hz) by 0.03.
  std::size_t onset = first;
  while (onset + 1 < c.left.size() && std::abs(c.left[onset + 1] - c.left[onset]) < 0.1f) ++onset;
  const double heard = onset * 1000.0 / c.rate;
  // The first 10 ms window from `from` on that passes `quiet`, or -1.
  const double end = c.left.size() * 1000.0 / c.rate;
  auto first_window = [&](double from, const std::function<bool(double)>& quiet) {
    for (double t = from; t + 10 <= end; t += 1) {
      if (quiet(t)) return t;
    }
    return -1.0;
  };
  // AudioVol: the music falls below three quarters of its level after the effect.
  const double music = c.rms(c.left, heard + 350, heard + 450);
  const double vol =
      first_window(heard + 450, [&](double t) { return c.rms(c.left, t, t + 10) < 0.75 * music; }) + 5;
  // AudioStop with the panned tone: the right side falls silent.
  const double pan = first_window(vol + 50, [&](double t) { return c.rms(c.right, t, t + 10) < 0.01; });
  // SoundStop's fade: the tone falls below 90 % (-0.9 dB, 15 ms into a fade of -60 dB a second).
  const double tone = c.rms(c.left, pan + 200, pan + 400);
  const double fade =
      first_window(pan + 400, [&](double t) { return c.rms(c.left, t, t + 10) < 0.9 * tone; }) + 5 - 15;
  SCOPED_TRACE(::testing::Message() << "sound times (ms): music " << t0 << ", effect " << heard << ", volume "
                                    << vol << ", pan " << pan << ", fade " << fade << "; underruns took "
                                    << mixed.removed * 1000.0 / c.rate
                                    << " ms; game times (ms) of the frames "
                                    << "that made them and the next: " << frame_times(run));
  ASSERT_GT(vol, 0.0);
  ASSERT_GT(pan, 0.0);
  ASSERT_GT(fade, 0.0);

  // The events are as far apart in the capture (whose places follow the
  // clock, underruns included) as the game's clock says; the output's buffers
  // move each one by some tens of milliseconds. The game's clock gives an
  // event's frame: it was made in that frame's step, after the frame's time
  // and before the next frame's. On a machine at its ease the two are a frame
  // apart; on a busy one the step itself can wait hundreds of milliseconds for
  // the CPU, and the first one (the music's) for FFmpeg's libraries and the
  // device's context, and the first frame's drawing for the renderer's first
  // use. That first wait makes the music come late, and the next event seem
  // early: in the sanitizer's build beside a busy loop per core it has been
  // some 240 ms.
  ASSERT_GE(run.game_ms("after fade"), 0.0) << run.out;
  const std::array<std::pair<const char*, double>, 5> events{
      {{"bgm", t0}, {"se", heard}, {"vol", vol}, {"pan", pan}, {"fade", fade}}};
  const double first_late_ms = velk::process_test::kSanitized ? 500.0 : 150.0;
  for (std::size_t i = 1; i < events.size(); ++i) {
    const std::string from = events[i - 1].first, to = events[i].first;
    const double apart = mixed.capture_ms(events[i].second) - mixed.capture_ms(events[i - 1].second);
    const double early_ms = i == 1 ? first_late_ms : 150.0;
    EXPECT_GE(apart, run.game_ms(to) - run.game_ms("after " + from) - early_ms) << from << " to " << to;
    EXPECT_LE(apart, run.game_ms("after " + to) - run.game_ms(from) + 150.0) << from << " to " << to;
  }

  // The music: 440 Hz on both sides.
  EXPECT_NEAR(c.frequency(t0 + 100, heard - 100), 440.0, 3.0);
  EXPECT_NEAR(c.rms(c.left, t0 + 100, heard - 100), c.rms(c.right, t0 + 100, heard - 100), 0.01);

  // AudioVol 50 halves the music (its level between the effect and the
  // change: a step that waited for the CPU brings the two closer in the sound).
  EXPECT_NEAR(c.rms(c.left, vol + 100, vol + 400) / music, 0.5, 0.05);

  // The tone panned full left: all of it on the left, nothing on the right,
  // until the fade.
  const double tone_end = std::min(pan + 700, fade - 50);
  EXPECT_NEAR(c.rms(c.left, pan + 200, tone_end), 0.5 / std::sqrt(2.0), 0.03);
  EXPECT_LT(c.rms(c.right, pan + 200, tone_end), 0.005);

  // A one-second fade: falling all the way, about linearly in decibels, to silence.
  const double before = c.rms(c.left, fade - 300, fade - 100);
  double last = 0.0;
  for (int k = 0; k < 9; ++k) {
    double level = db(c.rms(c.left, fade + 100 * k + 25, fade + 100 * k + 75) / before);
    double expected = -60.0 * (100 * k + 50) / 1000.0;
    EXPECT_NEAR(level, expected, 6.0) << "window " << k;
    if (k > 0) {
      EXPECT_LT(level, last + 1.0) << "window " << k;
    }
    last = level;
  }
  EXPECT_LT(c.rms(c.left, fade + 1100, fade + 1400), 0.002);
}

TEST_F(AudioProcess, MissingAndBrokenSoundsKeepTheGameRunning) {
  std::vector<std::uint8_t> broken(3000, 0x4F);
  write_pack(
      {{"bgm.ogg", make_sound("bgm.ogg", "0.5*sin(2*PI*440*t)", 2, "libvorbis")}, {"broken.ogg", broken}});
  write_script(kRobustness);
  VelkRun run = run_velk("ALSOFT_DRIVERS=null");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(run.has("audio_load: open audio stream from vfs")) << run.out;
  // The broken sound named with its pack, and that pack reported damaged once.
  const std::string broken_in_pack = "load sound broken.ogg from pack " + (dir_ / "sound.bin").string();
  EXPECT_TRUE(run.has("audio_load: " + broken_in_pack + ": decode audio from vfs stream")) << run.out;
  EXPECT_TRUE(run.has("sound_load: " + broken_in_pack + ": decode audio from vfs stream")) << run.out;
  EXPECT_TRUE(run.has("the pack is damaged; copy it again")) << run.out;
  EXPECT_TRUE(run.has("Tried to play SE slot 5, but nothing was loaded")) << run.out;
  EXPECT_TRUE(run.has("Tried to play BGM slot 0, but nothing was loaded")) << run.out;
  // The good music plays on through all of it.
  EXPECT_TRUE(run.has("DEBUG => state: True")) << run.out;
}

TEST_F(AudioProcess, NoOutputDeviceGivesOneWarningAndTheSameBehaviour) {
  write_pack({{"bgm.ogg", make_sound("bgm.ogg", "0.5*sin(2*PI*440*t)", 2, "libvorbis")}});
  write_script(kRobustness);
  VelkRun run = run_velk("ALSOFT_DRIVERS=nosuchdriver");
  EXPECT_EQ(run.status, 0) << run.out;
  std::size_t warnings = 0;
  for (std::size_t at = run.out.find("no audio output device"); at != std::string::npos;
       at = run.out.find("no audio output device", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << run.out;
  EXPECT_TRUE(run.has("DEBUG => state: True")) << run.out;
}

// [SECTION] Starts that never block the script

// Each play and the step after it print the game time, so that the test sees
// the script (and the frames) go on past every play. The looped effect comes
// 3 s after the first, so that the 1.5 s effect ends before it even when it
// began late (the first sound of the run may wait for the output to be made:
// on a loaded machine, in the sanitizer build, over 400 ms).
const char* kLargeChunks = R"(
.title "audio"
.syscall AudioLoad 2
.syscall AudioPlay 2
.syscall AudioState 1
.syscall SoundLoad 2
.syscall SoundPlay 3
.syscall SoundStop 2
.syscall ThreadWait 1
.syscall Debmess 2
.syscall ExitMode 1
.syscall TimerSet 2
.syscall TimerGet 2
main:
  push_i8 0
  push_i32 100000
  syscall TimerSet
  push_i8 0
  push_string "sound/big"
  syscall SoundLoad
  push_i8 1
  push_string "sound/big"
  syscall SoundLoad
  push_i8 0
  push_string "sound/big"
  syscall AudioLoad
  push_i8 0
  push_nil
  push_i8 0
  syscall SoundPlay
  push_string "se"
  push_i8 0
  push_nil
  syscall TimerGet
  push_return
  syscall Debmess
  push_i16 3000
  syscall ThreadWait
  push_i8 1
  push_true
  push_i8 0
  syscall SoundPlay
  push_string "se loop"
  push_i8 0
  push_nil
  syscall TimerGet
  push_return
  syscall Debmess
  push_i16 2500
  syscall ThreadWait
  push_i8 1
  push_i8 0
  syscall SoundStop
  push_i16 500
  syscall ThreadWait
  push_i8 0
  push_nil
  syscall AudioPlay
  push_string "bgm"
  push_i8 0
  push_nil
  syscall TimerGet
  push_return
  syscall Debmess
  push_i16 300
  syscall ThreadWait
  push_string "bgm state"
  push_i8 0
  syscall AudioState
  push_return
  syscall Debmess
  push_i16 4500
  syscall ThreadWait
  push_string "bgm state at the end"
  push_i8 0
  syscall AudioState
  push_return
  syscall Debmess
  push_string "end"
  push_i8 0
  push_nil
  syscall TimerGet
  push_return
  syscall Debmess
  push_i8 3
  syscall ExitMode
  ret
)";

// Ten sounds started and stopped in the steps that started them, 300 ms
// apart, then one stopped after 300 ms of it were heard.
std::string stopped_in_their_step() {
  std::string s = R"(
.title "audio"
.syscall SoundLoad 2
.syscall SoundPlay 3
.syscall SoundStop 2
.syscall ThreadWait 1
.syscall Debmess 2
.syscall ExitMode 1
main:
  push_i8 0
  push_string "sound/tone.wav"
  syscall SoundLoad
  push_i16 500
  syscall ThreadWait
)";
  for (int n = 0; n < 10; ++n) {
    s += "  push_i8 0\n  push_nil\n  push_i8 0\n  syscall SoundPlay\n"
         "  push_i8 0\n  push_i8 0\n  syscall SoundStop\n"
         "  push_i16 300\n  syscall ThreadWait\n";
  }
  s += R"(  push_string "heard"
  push_i8 0
  syscall Debmess
  push_i8 0
  push_nil
  push_i8 0
  syscall SoundPlay
  push_i16 300
  syscall ThreadWait
  push_i8 0
  push_i8 0
  syscall SoundStop
  push_i16 500
  syscall ThreadWait
  push_string "end"
  push_i8 0
  syscall Debmess
  push_i8 3
  syscall ExitMode
  ret
)";
  return s;
}

// The stretches of sound in a capture: 1 ms windows louder than `level`,
// joined across quieter runs shorter than `join_ms` (an output underrun).
struct Stretch {
  double from_ms = 0.0;
  double to_ms = 0.0;
  double length() const { return to_ms - from_ms; }
};

std::vector<Stretch> stretches(const WaveCapture& c, float level, double join_ms) {
  std::vector<Stretch> out;
  const std::size_t window = c.rate / 1000;
  std::optional<Stretch> open;
  double quiet_since = -1.0;
  for (std::size_t at = 0; at + window <= c.left.size(); at += window) {
    float peak = 0.0f;
    for (std::size_t i = at; i < at + window; ++i) peak = std::max(peak, std::abs(c.left[i]));
    const double ms = at * 1000.0 / c.rate;
    if (peak > level) {
      if (!open) open = Stretch{ms, ms + 1.0};
      open->to_ms = ms + 1.0;
      quiet_since = -1.0;
    } else if (open) {
      if (quiet_since < 0.0) quiet_since = ms;
      if (ms - quiet_since >= join_ms) {
        out.push_back(*open);
        open.reset();
      }
    }
  }
  if (open) out.push_back(*open);
  return out;
}

std::string fmt_ms(double ms) { return std::to_string(static_cast<int>(ms)); }

// The stretches as "from-to " in ms, for a failure's message.
std::string spans_ms(const std::vector<Stretch>& heard) {
  std::string all;
  for (const Stretch& s : heard) all += fmt_ms(s.from_ms) + "-" + fmt_ms(s.to_ms) + " ";
  return all;
}

std::optional<std::vector<std::uint8_t>> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The variables that have OpenAL Soft's wave driver capture the run's sound
// into `wav` (16-bit samples: the dither is one step).
std::string capture_env(const fs::path& dir, const fs::path& wav) {
  return wave_capture_env(dir, wav, "int16");
}

// A FLAC file whose frames hold 32,768 samples, more than a sound's feed
// holds: the sound effect (plain and looped) and the BGM play it whole, and
// the script goes on past each play.
TEST_F(AudioProcess, AFlacOfLargeFramesPlaysWholeAndTheScriptGoesOn) {
  // 1.5 s of a 1 kHz tone at 48 kHz: frames of 32768, 32768 and 6464 samples.
  write_pack({{"big", make_sound("big.flac", "0.5*sin(2*PI*1000*t)", 1.5, "flac -frame_size 32768")}});
  write_script(kLargeChunks);
  const fs::path wav = dir_ / "out.wav";
  VelkRun run = run_velk(capture_env(dir_, wav));
  ASSERT_EQ(run.status, 0) << run.out;
  // The script went on past every play, its clock with it.
  for (const char* tag : {"se", "se loop", "bgm", "end"})
    ASSERT_GE(run.game_ms(tag), 0.0) << tag << "\n" << run.out;
  EXPECT_GE(run.game_ms("se loop") - run.game_ms("se"), 2900.0) << run.out;
  EXPECT_GE(run.game_ms("end") - run.game_ms("bgm"), 4700.0) << run.out;
  EXPECT_TRUE(run.has("DEBUG => bgm state: True")) << run.out;
  EXPECT_TRUE(run.has("DEBUG => bgm state at the end: Nil")) << run.out;

  auto capture = read_wave_capture(wav);
  ASSERT_TRUE(capture) << "no capture in " << wav;
  // Three stretches of the tone: the effect's 1.5 s, the loop's 2.5 s (past
  // the file's end: it looped), the music's 1.5 s.
  const std::vector<Stretch> heard = stretches(*capture, 0.2f, 30.0);
  const std::string all = spans_ms(heard) + "(game time: se " + fmt_ms(run.game_ms("se")) + ", se loop " +
                          fmt_ms(run.game_ms("se loop")) + ", bgm " + fmt_ms(run.game_ms("bgm")) + ")";
  ASSERT_EQ(heard.size(), 3u) << "stretches of sound (ms): " << all;
  EXPECT_NEAR(heard[0].length(), 1500.0, 60.0) << all;
  EXPECT_GT(heard[1].length(), 2000.0) << all;
  EXPECT_NEAR(heard[2].length(), 1500.0, 60.0) << all;
  for (const Stretch& s : heard) {
    // The decoded samples: the tone at its level and pitch.
    EXPECT_NEAR(capture->frequency(s.from_ms + 100, s.from_ms + 1000), 1000.0, 5.0) << all;
    EXPECT_NEAR(capture->rms(capture->left, s.from_ms + 100, s.from_ms + 1000), 0.5 / std::sqrt(2.0), 0.03)
        << all;
  }
}

// The shared media's WMA Pro file: one media object decodes to about 81,000
// frames. Played as an effect (plain and looped) and as music, every play
// returns and the music ends by itself at the file's end (3.7 s).
TEST_F(AudioProcess, AWmaProOfLargeObjectsPlaysAndTheScriptGoesOn) {
  const fs::path wma = fs::path(VELK_SHARED_DIR) / "media/asf/silence-2.wma";
  const auto bytes = read_bytes(wma);
  if (!bytes) GTEST_SKIP() << "no shared media: " << wma;
  write_pack({{"big", *bytes}});
  write_script(kLargeChunks);
  const fs::path wav = dir_ / "out.wav";
  VelkRun run = run_velk(capture_env(dir_, wav));
  ASSERT_EQ(run.status, 0) << run.out;
  for (const char* tag : {"se", "se loop", "bgm", "end"})
    ASSERT_GE(run.game_ms(tag), 0.0) << tag << "\n" << run.out;
  EXPECT_GE(run.game_ms("se loop") - run.game_ms("se"), 2900.0) << run.out;
  EXPECT_TRUE(run.has("DEBUG => bgm state: True")) << run.out;
  EXPECT_TRUE(run.has("DEBUG => bgm state at the end: Nil")) << run.out;
  EXPECT_FALSE(run.has("decode audio")) << run.out;
  // The file is digital silence: so is what was captured (but for the
  // output's dither).
  auto capture = read_wave_capture(wav);
  ASSERT_TRUE(capture) << "no capture in " << wav;
  ASSERT_GT(capture->left.size(), std::size_t{capture->rate} * 8);
  float loudest = 0.0f;
  for (std::size_t i = 0; i < capture->left.size(); ++i)
    loudest = std::max({loudest, std::abs(capture->left[i]), std::abs(capture->right[i])});
  EXPECT_LE(loudest, 2.0f / 32768.0f);
}

// A game that cancels a sound in the step that started it (skipping text)
// makes no sound; a sound stopped after it was heard ramps down, no click.
TEST_F(AudioProcess, SoundsStoppedInTheStepThatStartedThemAreNeverHeard) {
  write_pack({{"tone.wav", make_sound("tone.wav", "0.5*sin(2*PI*1000*t)", 2, "pcm_s16le")}});
  write_script(stopped_in_their_step());
  const fs::path wav = dir_ / "out.wav";
  VelkRun run = run_velk(capture_env(dir_, wav));
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_TRUE(run.has("DEBUG => end")) << run.out;
  auto capture = read_wave_capture(wav);
  ASSERT_TRUE(capture) << "no capture in " << wav;
  const WaveCapture& c = *capture;
  // The first sample beyond the dither is the last sound's: the ten before
  // it left nothing.
  constexpr float kDither = 2.0f / 32768.0f;
  std::size_t first = 0;
  while (first < c.left.size() && std::abs(c.left[first]) <= kDither && std::abs(c.right[first]) <= kDither)
    ++first;
  ASSERT_LT(first, c.left.size()) << "nothing was heard";
  const std::vector<Stretch> heard = stretches(c, 0.2f, 30.0);
  const std::string all = spans_ms(heard);
  ASSERT_EQ(heard.size(), 1u) << "heard from " << first * 1000.0 / c.rate << " ms; stretches (ms): " << all
                              << "\n"
                              << run.out;
  EXPECT_NEAR(heard[0].from_ms, first * 1000.0 / c.rate, 2.0) << "something before the last sound";
  // It sounds until its stop, 300 ms of script time after its play. The
  // sanitizer's build beside a busy loop per core starts a sound some 50 ms
  // late while its stop comes on time, so there it need only be most of it.
  EXPECT_GT(heard[0].length(), velk::process_test::kSanitized ? 150.0 : 250.0);
  // Its end: a ramp over about 3 ms from its level, not a cut. From the
  // last sample near full level to the last one beyond -40 dB...
  const std::size_t end = c.at(heard[0].to_ms + 20.0);
  std::size_t last_loud = 0, last_heard = 0;
  for (std::size_t i = first; i < std::min(end, c.left.size()); ++i) {
    if (std::abs(c.left[i]) > 0.4f) last_loud = i;
    if (std::abs(c.left[i]) > 0.005f) last_heard = i;
  }
  const double ramp_ms = (last_heard - last_loud) * 1000.0 / c.rate;
  EXPECT_GE(ramp_ms, 1.0);
  EXPECT_LE(ramp_ms, 6.0);
  // ...and no step larger than the tone's own (a 1 kHz sine of 0.5 moves by
  // at most 0.066 a sample).
  float step = 0.0f;
  for (std::size_t i = last_loud; i < last_heard + 48 && i + 1 < c.left.size(); ++i)
    step = std::max(step, std::abs(c.left[i + 1] - c.left[i]));
  EXPECT_LT(step, 0.08f);
  // Nothing after it once its ramp (3 ms to -60 dB) is through.
  for (std::size_t i = last_heard + c.at(3.0); i < c.left.size(); ++i)
    ASSERT_LE(std::abs(c.left[i]), kDither) << i;
}

}  // namespace
