// Scripts that restart sounds every step, as games and hostile scripts do,
// through the real program: its threads and resident memory stay under a
// ceiling whatever the script does, the output thread is never in the batch
// class, a BGM started after the storm is heard at once, and what is heard
// stays finite. velk runs as an ordinary user (nobody, when the test runs as
// root), so that the output thread's raise to real time is refused as it is
// for a player; its threads and memory are read from /proc while it runs.
//
// VELK_STORM_BINARY runs the storms on another build of velk (for figures
// before and after a change); the figures are printed either way.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/sanitized.hpp"
#include "app/sound_game.hpp"
#include "app/watched_run.hpp"
#include "app/wave_capture.hpp"
#include "app/xvfb_session.hpp"
#include "audio_fixtures.hpp"
#include "velk_audio/decode_pool.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using audio_test::tone_wav;
using process_test::debmess_time;
using process_test::push_int;
using process_test::run_watched;
using process_test::velk_under_test;
using process_test::WatchedRun;

// [SECTION] Ceilings

// velk's own threads besides the decode pool's: main, VM, SDL, OpenAL Soft's
// mixer, two of llvmpipe's (LP_NUM_THREADS below), FFmpeg's loader, the
// movie and save helpers, with room to spare. The build before the fixed
// pool had thousands in the 32-slot storm.
constexpr std::size_t kOtherThreads = 40;
std::size_t thread_ceiling() {
  return kOtherThreads + DecodePool::max_threads() + DecodePool::kMaxBlockingThreads + 1;  // + launcher
}

// Resident memory: 256 feeds of half a second and their decoders, on top of
// the program at rest (about 100 MB with the software renderer), and what the
// allocator keeps of the feeds freed: 180 to 310 MB seen. The build before
// the fixed pool reached 1 to 1.7 GB in the 32-slot storm. AddressSanitizer's
// shadow and quarantine need several times more.
constexpr std::uint64_t kRssCeilingKb = 500 * 1024;
std::uint64_t rss_ceiling_kb() { return process_test::kSanitized ? 4 * kRssCeilingKb : kRssCeilingKb; }

// [SECTION] The captured sound

// The first time (ms) from `from_ms` on where the left side is louder than
// `level` for a whole millisecond window's peak, or -1.
double onset_ms(const process_test::WaveCapture& c, double from_ms, float level) {
  const std::size_t window = c.rate / 1000;
  for (std::size_t at = static_cast<std::size_t>(from_ms * c.rate / 1000.0); at + window <= c.left.size();
       at += window) {
    float peak = 0.0f;
    for (std::size_t i = at; i < at + window; ++i) peak = std::max(peak, std::abs(c.left[i]));
    if (peak > level) return at * 1000.0 / c.rate;
  }
  return -1.0;
}

// [SECTION] The game

class AudioStorm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(velk_under_test())) GTEST_SKIP() << "velk binary not built: " << velk_under_test();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ =
        process_test::fresh_dir(std::string("velk_storm_") + info->name() + "_" + std::to_string(::getpid()));
    // nobody writes the capture, the saves and its caches here.
    fs::permissions(dir_, fs::perms::all);
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  void write_pack(const std::map<std::string, std::vector<std::uint8_t>>& entries) {
    process_test::write_sound_pack(dir_, entries);
  }
  void write_script(const std::string& source) { process_test::write_game_script(dir_, source); }

  // Figures every storm gives, and the ceilings they must stay under.
  void expect_bounded(const WatchedRun& run) {
    std::cout << "[ figures  ] threads at most " << run.most_threads << " (ceiling " << thread_ceiling()
              << "), resident at most " << run.most_rss_kb / 1024 << " MB (ceiling "
              << rss_ceiling_kb() / 1024 << " MB)\n";
    EXPECT_LE(run.most_threads, thread_ceiling());
    EXPECT_LE(run.most_rss_kb, rss_ceiling_kb());
    // Run as an ordinary user the raise to real time is refused: the output
    // thread is then in the ordinary class, never in a decode thread's batch.
    const auto output = run.policies_seen.find("velk-audio-out");
    ASSERT_NE(output, run.policies_seen.end()) << "no velk-audio-out thread seen";
    EXPECT_EQ(output->second.count(SCHED_BATCH), 0u);
    EXPECT_EQ(output->second.count(SCHED_IDLE), 0u);
    EXPECT_TRUE(run.has("audio output thread: ")) << run.out.substr(0, 4000);
    EXPECT_FALSE(run.has("audio output thread: batch")) << run.out.substr(0, 4000);
    EXPECT_FALSE(run.has("still wait for data at shutdown")) << run.out.substr(0, 4000);
  }

  fs::path dir_;
};

// A marker heard before the storm, `steps` steps of 32 plays (a silent WAV of
// one second on slots 0 to 31, each play replacing the one before), then a
// BGM: how long after its play it is first heard shows what the storm left
// behind.
std::string storm32_script(int steps) {
  std::string s = process_test::sound_script_head("storm");
  s += "main:\n  push_i8 0\n  push_i32 100000\n  syscall TimerSet\n";
  s += "  push_i8 0\n  push_string \"sound/bgm.wav\"\n  syscall AudioLoad\n";
  s += "  push_i8 1\n  push_string \"sound/mark.wav\"\n  syscall AudioLoad\n";
  // Slots 0 to 31 loaded (global 1 counts them).
  s += R"(  push_i8 0
  pop_global 1
load_slot:
  push_global 1
  push_string "sound/se.wav"
  syscall SoundLoad
  push_global 1
  push_i8 1
  add
  pop_global 1
  push_global 1
  push_i8 32
  lt
  jz loaded
  jmp load_slot
loaded:
  push_i16 500
  syscall ThreadWait
  push_i8 1
  push_nil
  syscall AudioPlay
)";
  s += debmess_time("mark");
  s += "  push_i16 700\n  syscall ThreadWait\n";
  // The storm: global 0 counts the steps, global 1 the slots.
  s += "  push_i8 0\n  pop_global 0\nstep:\n  push_i8 0\n  pop_global 1\nplay_slot:\n"
       "  push_global 1\n  push_nil\n  push_i8 0\n  syscall SoundPlay\n"
       "  push_global 1\n  push_i8 1\n  add\n  pop_global 1\n"
       "  push_global 1\n  push_i8 32\n  lt\n  jz step_done\n  jmp play_slot\n"
       "step_done:\n  syscall ThreadNext\n"
       "  push_global 0\n  push_i8 1\n  add\n  pop_global 0\n"
       "  push_global 0\n" +
       push_int(steps) + "  lt\n  jz storm_over\n  jmp step\nstorm_over:\n";
  s += "  push_i8 0\n  push_nil\n  syscall AudioPlay\n";
  s += debmess_time("bgm");
  s += "  push_i16 6000\n  syscall ThreadWait\n  push_i8 3\n  syscall ExitMode\n  ret\n";
  return s;
}

// A seeded random storm on all 256 slots and the 4 BGM slots: plays (some
// looped, some fading in), stops with and without fades, volume fades,
// loads, reloads and unloads, `per_step` of them a step for `steps` steps.
std::string random_storm_script(std::uint32_t seed, int steps, int per_step) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  const char* files[] = {"sound/a.wav", "sound/b.wav", "sound/c.wav", "sound/long.wav"};
  std::string s = process_test::sound_script_head("storm");
  s += "main:\n";
  for (int b = 0; b < 4; ++b)
    s += push_int(b) + "  push_string \"" + files[(b + 1) % 4] + "\"\n  syscall AudioLoad\n";
  for (int slot = 0; slot < 256; ++slot)
    s += push_int(slot) + "  push_string \"" + files[slot % 4] + "\"\n  syscall SoundLoad\n";
  s += "  syscall ThreadNext\n";
  auto fade = [&] { return pick(3) == 0 ? pick(1500) : 0; };
  for (int step = 0; step < steps; ++step) {
    for (int k = 0; k < per_step; ++k) {
      const int r = pick(100);
      const int slot = pick(256);
      const int bgm = pick(4);
      if (r < 40) {
        s += push_int(slot) + (pick(4) == 0 ? "  push_true\n" : "  push_nil\n") + push_int(fade()) +
             "  syscall SoundPlay\n";
      } else if (r < 55) {
        s += push_int(slot) + push_int(fade()) + "  syscall SoundStop\n";
      } else if (r < 65) {
        s += push_int(slot) + push_int(pick(101)) + push_int(fade()) + "  syscall SoundVol\n";
      } else if (r < 73) {
        s += push_int(slot) + "  push_string \"" + files[pick(4)] + "\"\n  syscall SoundLoad\n";
      } else if (r < 80) {
        s += push_int(slot) + "  push_nil\n  syscall SoundLoad\n";
      } else if (r < 88) {
        s += push_int(bgm) + (pick(2) == 0 ? "  push_true\n" : "  push_nil\n") + "  syscall AudioPlay\n";
      } else if (r < 94) {
        s += push_int(bgm) + push_int(fade()) + "  syscall AudioStop\n";
      } else {
        s += push_int(bgm) + push_int(pick(101)) + push_int(fade()) + "  syscall AudioVol\n";
      }
    }
    s += "  syscall ThreadNext\n";
  }
  s += "  push_string \"storm over\"\n  push_i8 0\n  syscall Debmess\n";
  s += "  push_i16 1000\n  syscall ThreadWait\n  push_i8 3\n  syscall ExitMode\n  ret\n";
  return s;
}

// [SECTION] Tests

// 32 slots played again every step for 600 steps: the threads and the memory
// stay bounded, nothing waits at shutdown, and a BGM started after the storm
// is heard as soon as a sound started at rest.
TEST_F(AudioStorm, ThirtyTwoSlotsRestartedEveryStepStayBounded) {
  write_pack({{"se.wav", tone_wav(1000, 1.0, 0.0)},
              {"mark.wav", tone_wav(3000, 0.2, 0.5)},
              {"bgm.wav", tone_wav(440, 8.0, 0.5)}});
  write_script(storm32_script(600));
  const fs::path wav = dir_ / "out.wav";
  const WatchedRun run =
      run_watched(dir_, process_test::wave_capture_vars(dir_ / "alsoft.conf", wav, "int16"));
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  expect_bounded(run);
  ASSERT_GE(run.game_ms("bgm"), 0.0) << run.out.substr(0, 4000);

  // The marker and the BGM as heard, against the game's clock between their
  // plays: what is left is how much later the BGM began than the marker did.
  auto capture = process_test::read_wave_capture(wav);
  ASSERT_TRUE(capture) << "no capture in " << wav;
  const double mark = onset_ms(*capture, 0.0, 0.1f);
  ASSERT_GE(mark, 0.0) << "the marker was never heard";
  const double bgm = onset_ms(*capture, mark + 250.0, 0.1f);
  ASSERT_GE(bgm, 0.0) << "the BGM was never heard";
  const double late = (bgm - mark) - (run.game_ms("bgm") - run.game_ms("mark"));
  std::cout << "[ figures  ] the BGM after the storm was heard " << late
            << " ms later than the marker before it\n";
  // A busy machine may hold a step or the output for a while; seconds are
  // what the storm used to leave. The sanitizer build's decoders run several
  // times slower: there the figure is only printed.
  if (!process_test::kSanitized) {
    EXPECT_LT(late, 500.0);
  }
}

// A seeded random storm of plays, stops, fades, loads and unloads on all 256
// slots and the BGM slots: bounded threads and memory, and a capture (float
// samples) that stays finite.
TEST_F(AudioStorm, ARandomStormOnAllSlotsStaysBoundedAndFinite) {
  write_pack({{"a.wav", tone_wav(660, 1.0, 0.2)},
              {"b.wav", tone_wav(880, 0.3, 0.2)},
              {"c.wav", tone_wav(1320, 2.0, 0.1)},
              {"long.wav", tone_wav(220, 6.0, 0.1)}});
  write_script(random_storm_script(53, 300, 48));
  const fs::path wav = dir_ / "out.wav";
  const WatchedRun run =
      run_watched(dir_, process_test::wave_capture_vars(dir_ / "alsoft.conf", wav, "float32"));
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  EXPECT_TRUE(run.has("DEBUG => storm over")) << run.out.substr(0, 4000);
  expect_bounded(run);
  auto capture = process_test::read_wave_capture(wav);
  ASSERT_TRUE(capture) << "no capture in " << wav;
  ASSERT_TRUE(capture->floats);
  ASSERT_GT(capture->left.size(), std::size_t{capture->rate});
  std::size_t not_finite = 0;
  for (std::size_t i = 0; i < capture->left.size(); ++i)
    not_finite += !std::isfinite(capture->left[i]) || !std::isfinite(capture->right[i]);
  EXPECT_EQ(not_finite, 0u);
}

}  // namespace
}  // namespace velk
