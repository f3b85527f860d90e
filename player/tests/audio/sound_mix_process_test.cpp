// The mixer full of fading sounds, through the real program run as an
// ordinary user (nobody, when the test runs as root) with OpenAL Soft's wave
// driver capturing the output: every effect slot is stopped on a long fade
// and played again every step, so that fading sounds pile up past the
// mixer's room and some must be cut.
//
//   - A music fading out under such a storm is the last sound cut, and any
//     sound cut ends on a short ramp: the music's fade ends without a sample
//     step larger than the sine's own.
//   - A steady music keeps its sound through the storm: what it loses, its
//     longest hole and the stretches of digital silence in the capture are
//     printed (for figures before and after a change, VELK_STORM_BINARY runs
//     another build of velk).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

#include "app/sanitized.hpp"
#include "app/sound_game.hpp"
#include "app/watched_run.hpp"
#include "app/wave_capture.hpp"
#include "app/xvfb_session.hpp"
#include "audio_fixtures.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using audio_test::tone_wav;
using process_test::debmess_time;
using process_test::push_int;
using process_test::run_watched;
using process_test::velk_under_test;
using process_test::WatchedRun;

constexpr int kSlots = 256;
constexpr double kMusicHz = 440.0;
constexpr double kMusicAmplitude = 0.25;

// Music slot 0 loops sound/bgm.wav ("music" logged with the game's time),
// and 3 s later every effect slot loops
// sound/se.wav; half a second after that the music is stopped with a fade
// of `music_fade_ms` (none: it plays on), and then, for `steps` steps, every
// effect slot is stopped with a fade of `effect_fade_ms` and played again.
std::string fade_stop_storm(int steps, int effect_fade_ms, int music_fade_ms) {
  std::string s = process_test::sound_script_head("mix");
  s += "main:\n  push_i8 0\n  push_i32 100000\n  syscall TimerSet\n";
  // The music plays 3 s alone first. A music stopped before any of it was
  // heard goes unheard, and on a loaded machine (the sanitizer build beside
  // 8 busy loops) the output came up over a second into the game once, and
  // the music's start may wait for its decoder among the effects' 256.
  s += "  push_i8 0\n  push_string \"sound/bgm.wav\"\n  syscall AudioLoad\n";
  s += "  push_i8 0\n  push_true\n  syscall AudioPlay\n";
  s += debmess_time("music");
  s += "  push_i16 3000\n  syscall ThreadWait\n";
  s += "  push_i8 0\n  pop_global 1\nload_slot:\n  push_global 1\n  push_string \"sound/se.wav\"\n"
       "  syscall SoundLoad\n"
       "  push_global 1\n  push_i8 1\n  add\n  pop_global 1\n  push_global 1\n" +
       push_int(kSlots) + "  lt\n  jz loaded\n  jmp load_slot\nloaded:\n";
  s += "  push_i8 0\n  pop_global 1\nfirst_play:\n  push_global 1\n  push_true\n  push_i8 0\n"
       "  syscall SoundPlay\n"
       "  push_global 1\n  push_i8 1\n  add\n  pop_global 1\n  push_global 1\n" +
       push_int(kSlots) + "  lt\n  jz playing\n  jmp first_play\nplaying:\n";
  s += "  push_i16 500\n  syscall ThreadWait\n";
  if (music_fade_ms > 0)
    s += "  push_i8 0\n  push_i32 " + std::to_string(music_fade_ms) + "\n  syscall AudioStop\n";
  s += debmess_time("storm");
  s += "  push_i8 0\n  pop_global 0\nstep:\n  push_i8 0\n  pop_global 1\nrestart_slot:\n"
       "  push_global 1\n  push_i32 " +
       std::to_string(effect_fade_ms) +
       "\n  syscall SoundStop\n"
       "  push_global 1\n  push_true\n  push_i8 0\n  syscall SoundPlay\n"
       "  push_global 1\n  push_i8 1\n  add\n  pop_global 1\n  push_global 1\n" +
       push_int(kSlots) +
       "  lt\n  jz step_done\n  jmp restart_slot\n"
       "step_done:\n  syscall ThreadNext\n"
       "  push_global 0\n  push_i8 1\n  add\n  pop_global 0\n  push_global 0\n" +
       push_int(steps) + "  lt\n  jz storm_over\n  jmp step\nstorm_over:\n";
  s += debmess_time("over");
  s += "  push_i16 300\n  syscall ThreadWait\n  push_i8 3\n  syscall ExitMode\n  ret\n";
  return s;
}

// Stretches of digital silence (every sample of the left side exactly 0)
// of at least `min_frames`: the output had nothing to play.
struct Silences {
  std::size_t count = 0;
  double total_ms = 0.0;
  double longest_ms = 0.0;
};

Silences digital_silences(const process_test::WaveCapture& c, std::size_t from, std::size_t to,
                          std::size_t min_frames) {
  Silences s;
  to = std::min(to, c.left.size());
  for (std::size_t i = from; i < to;) {
    if (c.left[i] != 0.0f) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < to && c.left[end] == 0.0f) ++end;
    if (end - i >= min_frames) {
      ++s.count;
      s.total_ms += c.ms_of(end - i);
      s.longest_ms = std::max(s.longest_ms, c.ms_of(end - i));
    }
    i = end;
  }
  return s;
}

class SoundMixProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(velk_under_test())) GTEST_SKIP() << "velk binary not built: " << velk_under_test();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ =
        process_test::fresh_dir(std::string("velk_mix_") + info->name() + "_" + std::to_string(::getpid()));
    fs::permissions(dir_, fs::perms::all);  // nobody writes the capture here
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  // The game run as nobody with its sound captured (float samples: no dither).
  WatchedRun run_captured() {
    return run_watched(dir_,
                       process_test::wave_capture_vars(dir_ / "alsoft.conf", dir_ / "out.wav", "float32"));
  }

  fs::path dir_;
};

// The music (a 440 Hz sine) fades out over 4 s while every effect slot (a
// silent loop) is stopped on a 10 s fade and played again every step: the
// effects fading pile up past the mixer's room from the first step on, and
// the music's fade is soon the one nearest to silence. Cut last, and on a
// ramp if at all, the music ends without a step between two samples larger
// than twice the sine's own. A gap of the output (digital silence inside the
// music) is no cut: its edges are left out, and the gaps counted.
TEST_F(SoundMixProcess, AMusicFadingOutUnderAFadeStopStormEndsWithoutAClick) {
  process_test::write_sound_pack(
      dir_, {{"se.wav", tone_wav(1000, 1.0, 0.0)}, {"bgm.wav", tone_wav(kMusicHz, 3.0, kMusicAmplitude)}});
  process_test::write_game_script(dir_, fade_stop_storm(360, 10000, 4000));
  const WatchedRun run = run_captured();
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  ASSERT_GE(run.game_ms("over"), 0.0) << run.out.substr(0, 4000);
  EXPECT_EQ(run.count("too many sounds playing"), 0u) << run.out.substr(0, 4000);
  const auto c = process_test::read_wave_capture(dir_ / "out.wav");
  ASSERT_TRUE(c) << "no capture";
  const double own_step = kMusicAmplitude * 2.0 * std::sin(std::numbers::pi * kMusicHz / c->rate);
  // The music's samples: from its first to its last sound.
  std::size_t first = 0;
  while (first < c->left.size() && c->left[first] == 0.0f) ++first;
  std::size_t last = c->left.size();
  while (last > first && c->left[last - 1] == 0.0f) --last;
  ASSERT_LT(first, last) << "the music was never heard";
  // A stretch of zeros this long inside the music is the output's gap; the
  // few frames at its edges are the device's (OpenAL Soft may write a lone
  // full-scale sample there), not the music's.
  constexpr std::size_t kGapFrames = 24;
  constexpr std::size_t kEdgeFrames = 8;
  std::vector<bool> near_gap(c->left.size(), false);
  std::size_t gaps = 0;
  for (std::size_t i = first; i < last;) {
    std::size_t end = i;
    while (end < last && c->left[end] == 0.0f) ++end;
    if (end - i >= kGapFrames) {
      ++gaps;
      for (std::size_t k = i > kEdgeFrames ? i - kEdgeFrames : 0; k < std::min(last, end + kEdgeFrames); ++k)
        near_gap[k] = true;
    }
    i = std::max(end, i + 1);
  }
  double largest = 0.0;
  std::size_t largest_at = 0;
  for (std::size_t i = first; i + 1 < last; ++i) {
    if (near_gap[i] || near_gap[i + 1]) continue;
    const double step = std::abs(static_cast<double>(c->left[i + 1]) - c->left[i]);
    if (step > largest) {
      largest = step;
      largest_at = i;
    }
  }
  const double heard_ms = c->ms_of(last - first);
  std::cout << "[ figures  ] the music heard for " << heard_ms << " ms; its largest step " << largest
            << " at " << c->ms_of(largest_at) << " ms (the sine's own " << own_step
            << "); output gaps inside it " << gaps << "\n";
  // Its last sound is the end of its fade (4 s after its 3.5 s of play),
  // not a cut some hundreds of milliseconds into it.
  EXPECT_GE(heard_ms, 4000.0);
  EXPECT_LE(largest, 2.0 * own_step) << "at " << c->ms_of(largest_at) << " ms";
}

// A steady music (a 440 Hz sine) while every effect slot (a 1 kHz loop so
// quiet that even all the mixer's sounds at once stay far under the music)
// is stopped on a 2 s fade and played again every step, for
// VELK_FADE_STORM_STEPS steps (300 by default). Through the storm: the
// share of the music lost (1 ms windows under a fifth of its level) and its
// longest hole, and the output's digital silence (nothing at all to play),
// printed for figures side by side with another build. Checked: the storm
// runs to its end with no play refused. The figures depend on the machine's
// load, so they are not checked: as an ordinary user beside other work at a
// load of 31 to 35 the music lost nothing in 6 runs of 6, but at 39 to 43 it
// lost 1.0 % and 1.9 % in 2 runs of 7 (holes of 63 and 170 ms, the whole
// output silent), where the build whose decode threads all ran at a lower
// priority lost 8.3 % (holes up to 177 ms) at 42.
TEST_F(SoundMixProcess, AFadeStopStormKeepsTheMusicAndTheOutputSounding) {
  const char* steps_var = std::getenv("VELK_FADE_STORM_STEPS");
  const int steps = steps_var != nullptr && *steps_var != '\0' ? std::atoi(steps_var) : 300;
  constexpr float kHoleLevel = 0.1f;
  process_test::write_sound_pack(
      dir_, {{"se.wav", tone_wav(1000, 1.0, 0.0005)}, {"bgm.wav", tone_wav(kMusicHz, 3.0, 0.5)}});
  process_test::write_game_script(dir_, fade_stop_storm(steps, 2000, 0));
  const WatchedRun run = run_captured();
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  ASSERT_GE(run.game_ms("over"), 0.0) << run.out.substr(0, 4000);
  EXPECT_EQ(run.count("too many sounds playing"), 0u) << run.out.substr(0, 4000);
  const auto c = process_test::read_wave_capture(dir_ / "out.wav");
  ASSERT_TRUE(c) << "no capture";
  // The music's first sound is its play on the capture's clock.
  std::size_t first = 0;
  while (first < c->left.size() && std::abs(c->left[first]) < kHoleLevel) ++first;
  ASSERT_LT(first, c->left.size()) << "the music was never heard";
  const double storm_at = c->ms_of(first) + run.game_ms("storm") - run.game_ms("music");
  const double storm_ms = run.game_ms("over") - run.game_ms("storm");
  const process_test::Holes h = process_test::holes_in(*c, storm_at, storm_ms, kHoleLevel);
  const Silences s = digital_silences(*c, c->at(storm_at), c->at(storm_at + storm_ms), c->rate / 1000);
  std::cout << "[ figures  ] " << storm_ms / 1000.0 << " s of fade-stop storm (" << steps
            << " steps): the music lost " << 100.0 * h.silent_ms / storm_ms << " % (" << h.silent_ms
            << " ms), the longest hole " << h.longest_ms << " ms; the output silent " << s.total_ms / 1000.0
            << " s in " << s.count << " stretches, the longest " << s.longest_ms << " ms; "
            << run.underrun_line() << "\n";
}

}  // namespace
}  // namespace velk
