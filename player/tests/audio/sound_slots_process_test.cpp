// Every sound slot of a game at once, through the real program with OpenAL
// Soft's wave driver capturing the output: the 256 effect slots and the 4
// music slots all sound together, a script restarting 200 effects every
// step never has a music play refused, a load restores its save whatever
// plays or fades out, a load that fails leaves every sound as it was, and a
// volume given in the step of a play that fails reaches the music that plays
// on. The tones are told apart by their frequency in the capture.
//
// VELK_STORM_BINARY runs the games on another build of velk (for figures
// before and after a change); the figures are printed either way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/process_log.hpp"
#include "app/sanitized.hpp"
#include "app/sound_game.hpp"
#include "app/watched_run.hpp"
#include "app/wave_capture.hpp"
#include "app/xvfb_session.hpp"
#include "audio_fixtures.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using namespace process_test;

// A mono sine of `seconds` at 48 kHz as a WAV file. Tones on multiples of
// 20 Hz fill 50 ms windows with whole periods, so that WaveCapture::tone
// tells each apart from all the others playing with it.
std::vector<std::uint8_t> tone(double hz, double seconds, double amplitude) {
  using namespace audio_test;
  return wav_bytes(sine(hz, static_cast<std::size_t>(seconds * 48000), 48000, 1, amplitude), 48000, 1);
}

std::string debmess(const std::string& text) {
  return "  push_string \"" + text + "\"\n  push_i8 0\n  syscall Debmess\n";
}

std::string wait_ms(int ms) { return push_int(ms) + "  syscall ThreadWait\n"; }

// SoundLoad `file` on effect slots 0 to count - 1.
std::string load_effects(int count, const std::string& file) {
  std::string s;
  for (int slot = 0; slot < count; ++slot)
    s += push_int(slot) + "  push_string \"" + file + "\"\n  syscall SoundLoad\n";
  return s;
}

// SoundPlay (looping) of effect slots 0 to count - 1.
std::string play_effects(int count) {
  std::string s;
  for (int slot = 0; slot < count; ++slot)
    s += push_int(slot) + "  push_true\n  push_i8 0\n  syscall SoundPlay\n";
  return s;
}

// SoundStop of effect slots 0 to count - 1 with a fade.
std::string stop_effects(int count, int fade_ms) {
  std::string s;
  for (int slot = 0; slot < count; ++slot) s += push_int(slot) + push_int(fade_ms) + "  syscall SoundStop\n";
  return s;
}

constexpr const char* kSyscalls = R"(.title "slots"
.globals 4 1
.syscall AudioLoad 2
.syscall AudioPlay 2
.syscall AudioStop 2
.syscall AudioVol 3
.syscall AudioState 1
.syscall SoundLoad 2
.syscall SoundPlay 3
.syscall SoundStop 2
.syscall SaveCreate 2
.syscall Load 1
.syscall ThreadWait 1
.syscall ThreadNext 0
.syscall Debmess 2
.syscall ExitMode 1
)";

class SoundSlotsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(velk_under_test())) GTEST_SKIP() << "velk binary not built: " << velk_under_test();
    dir_ = fresh_dir("velk_sound_slots_" +
                     std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                     std::to_string(::getpid()));
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  // Runs velk with its sound captured into out.wav (float samples); each
  // line of its output goes to `on_line` as it comes.
  RunResult run_captured(const std::function<void(const std::string&)>& on_line = {}) {
    const std::string command =
        "cd '" + dir_.string() + "' && XDG_RUNTIME_DIR=/tmp SDL_VIDEODRIVER=offscreen LP_NUM_THREADS=2 " +
        wave_capture_env(dir_, dir_ / "out.wav", "float32") + " timeout " + std::to_string(kRunSeconds) +
        " '" + velk_under_test().string() + "' --project-dir '" + dir_.string() + "' 2>&1";
    return run_shell(command, on_line);
  }

  WaveCapture capture() {
    auto c = read_wave_capture(dir_ / "out.wav");
    EXPECT_TRUE(c) << "no capture in " << dir_ / "out.wav";
    return c ? *c : WaveCapture{};
  }

  static std::size_t count_of(const std::string& out, const std::string& text) {
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  fs::path dir_;
};

// [SECTION] Every slot at once

// 260 tones, one a slot: effect slot k plays 400 + 40 k Hz, music slot b
// plays 400 + 40 (256 + b) Hz, each a quarter of a second looped.
constexpr int kEffects = 256;
constexpr int kMusic = 4;
constexpr double kQuiet = 0.003;  // 260 of them stay below full scale
double slot_hz(int k) { return 400.0 + 40.0 * k; }

TEST_F(SoundSlotsProcess, EveryEffectSlotAndEveryMusicSlotSoundTogether) {
  std::map<std::string, std::vector<std::uint8_t>> pack;
  for (int k = 0; k < kEffects + kMusic; ++k)
    pack["t" + std::to_string(k) + ".wav"] = tone(slot_hz(k), 0.25, kQuiet);
  write_sound_pack(dir_, pack);
  std::string s = kSyscalls;
  s += "main:\n";
  for (int k = 0; k < kEffects; ++k)
    s += push_int(k) + "  push_string \"sound/t" + std::to_string(k) + ".wav\"\n  syscall SoundLoad\n";
  for (int b = 0; b < kMusic; ++b)
    s += push_int(b) + "  push_string \"sound/t" + std::to_string(kEffects + b) +
         ".wav\"\n  syscall AudioLoad\n";
  s += "  syscall ThreadNext\n" + play_effects(kEffects);
  for (int b = 0; b < kMusic; ++b) s += push_int(b) + "  push_true\n  syscall AudioPlay\n";
  s += debmess("all started") + wait_ms(2000) + "  push_i8 3\n  syscall ExitMode\n  ret\n";
  write_game_script(dir_, s);

  const RunResult run = run_captured();
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  ASSERT_NE(run.out.find("DEBUG => all started"), std::string::npos) << run.out.substr(0, 4000);
  const std::size_t refused = count_of(run.out, "too many sounds playing");
  // Each tone heard for at least 100 ms (in whole 50 ms windows: a busy
  // machine's underruns may take some of the rest).
  const WaveCapture c = capture();
  int heard = 0;
  std::string missing;
  for (int k = 0; k < kEffects + kMusic; ++k) {
    if (c.tone_heard_ms(slot_hz(k), kQuiet / 2, 0.0) >= 100.0) {
      ++heard;
    } else {
      missing += (k < kEffects ? " SE " + std::to_string(k) : " BGM " + std::to_string(k - kEffects));
    }
  }
  std::printf("measured: %d of %d slots heard at once, %zu plays refused\n", heard, kEffects + kMusic,
              refused);
  EXPECT_EQ(refused, 0u) << run.out.substr(0, 4000);
  // Under a sanitizer the output itself may starve on a busy machine.
  if (!velk::process_test::kSanitized) {
    EXPECT_EQ(heard, kEffects + kMusic) << "not heard:" << missing;
  }
}

// [SECTION] A restart storm

// 200 effect slots played again every step for 180 steps; every tenth step
// also plays music slot 0 again, a looping 440 Hz.
TEST_F(SoundSlotsProcess, EveryMusicPlayStartsInAStormOfTwoHundredRestarts) {
  constexpr int kSlots = 200;
  constexpr int kSteps = 180;
  write_sound_pack(dir_, {{"se.wav", tone(1000, 1.0, 0.002)}, {"bgm.wav", tone(440, 2.0, 0.3)}});
  std::string s = kSyscalls;
  s += "main:\n" + load_effects(kSlots, "sound/se.wav");
  s += "  push_i8 0\n  push_string \"sound/bgm.wav\"\n  syscall AudioLoad\n";
  s += "  syscall ThreadNext\n" + debmess("storm");
  // Global 0 counts the steps, global 1 the slots.
  s += "  push_i8 0\n  pop_global 0\nstep:\n  push_i8 0\n  pop_global 1\nplay_slot:\n"
       "  push_global 1\n  push_nil\n  push_i8 0\n  syscall SoundPlay\n"
       "  push_global 1\n  push_i8 1\n  add\n  pop_global 1\n"
       "  push_global 1\n" +
       push_int(kSlots) +
       "  lt\n  jz slots_done\n  jmp play_slot\nslots_done:\n"
       "  push_global 0\n  push_i8 10\n  mod\n  push_i8 0\n  eq\n  jz next_step\n"
       "  push_i8 0\n  push_true\n  syscall AudioPlay\n"
       "next_step:\n  syscall ThreadNext\n"
       "  push_global 0\n  push_i8 1\n  add\n  pop_global 0\n  push_global 0\n" +
       push_int(kSteps) + "  lt\n  jz storm_over\n  jmp step\nstorm_over:\n";
  s += debmess("storm over") + wait_ms(300) + "  push_i8 3\n  syscall ExitMode\n  ret\n";
  write_game_script(dir_, s);

  const RunResult run = run_captured();
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  ASSERT_NE(run.out.find("DEBUG => storm over"), std::string::npos) << run.out.substr(0, 4000);
  const std::size_t music_refused = count_of(run.out, "audio_play: ");
  const std::size_t effects_refused = count_of(run.out, "sound_play: ");
  std::printf("measured: %zu of %d music plays and %zu of %d effect plays refused in the storm\n",
              music_refused, kSteps / 10, effects_refused, kSteps * kSlots);
  EXPECT_EQ(music_refused, 0u) << run.out.substr(0, 4000);
  EXPECT_EQ(effects_refused, 0u) << run.out.substr(0, 4000);
  // The music is heard in the storm.
  const WaveCapture c = capture();
  const auto onset = c.tone_onset(440, 0.15);
  ASSERT_TRUE(onset) << "the music was never heard";
  std::printf("measured: the music was heard for %.0f ms of the storm\n", c.tone_heard_ms(440, 0.15, *onset));
}

// [SECTION] Loads

// The save (slot 7): music slot 0 plays a looping 440 Hz, and the 256 effect
// slots hold a quiet looping 1 kHz, silent. Each load puts the threads back
// where the save was made; the volatile global 4 counts the runs through
// that point and picks what comes next. Every case begins with the music
// stopped and then has 256 effects playing and 256 fading out over 10 s when
// the load comes (those fading out were heard alone for 500 ms first: a sound
// stopped before it began would go unheard, not fade out):
//   1: the stops, the plays and the load in one step;
//   2: the load a step after the stops and the plays;
//   3: the stops a step before the plays and the load (plays pending).
// A load that is refused leaves the threads running on after it: "not
// restored" is printed and the next case follows.
TEST_F(SoundSlotsProcess, ALoadWithEverySlotPlayingAndFadingRestoresItsSave) {
  write_sound_pack(dir_, {{"se.wav", tone(1000, 0.5, 0.001)}, {"bgm.wav", tone(440, 2.0, 0.3)}});
  std::string s = kSyscalls;
  s += "main:\n" + load_effects(kEffects, "sound/se.wav");
  s += "  push_i8 0\n  push_string \"sound/bgm.wav\"\n  syscall AudioLoad\n";
  s += "  push_i8 0\n  push_true\n  syscall AudioPlay\n";
  s += "  push_i8 0\n  pop_global 4\n  push_i8 3\n  push_i8 7\n  syscall SaveCreate\n  syscall ThreadNext\n";
  // Where every load comes back to.
  s += "  push_string \"music\"\n  push_i8 0\n  syscall AudioState\n  push_return\n  syscall Debmess\n";
  s += wait_ms(1200);
  s += "next_case:\n  push_global 4\n  push_i8 1\n  add\n  pop_global 4\n";
  s += "  push_global 4\n  push_i8 1\n  eq\n  jz not_one\n  jmp case_one\nnot_one:\n";
  s += "  push_global 4\n  push_i8 2\n  eq\n  jz not_two\n  jmp case_two\nnot_two:\n";
  s += "  push_global 4\n  push_i8 3\n  eq\n  jz finish\n  jmp case_three\n";
  const std::string stopped_music = "  push_i8 0\n  push_i8 0\n  syscall AudioStop\n" + wait_ms(600);
  const std::string after_load =
      "  push_i8 7\n  syscall Load\n" + wait_ms(2500) + debmess("not restored") + "  jmp next_case\n";
  const std::string heard_effects = stopped_music + play_effects(kEffects) + wait_ms(500);
  s += "case_one:\n" + heard_effects + stop_effects(kEffects, 10000) + play_effects(kEffects) + after_load;
  s += "case_two:\n" + heard_effects + stop_effects(kEffects, 10000) + play_effects(kEffects) +
       "  syscall ThreadNext\n" + after_load;
  s += "case_three:\n" + heard_effects + stop_effects(kEffects, 10000) + "  syscall ThreadNext\n" +
       play_effects(kEffects) + after_load;
  s += "finish:\n" + debmess("end") + "  push_i8 3\n  syscall ExitMode\n  ret\n";
  write_game_script(dir_, s);

  const RunResult run = run_captured();
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  ASSERT_NE(run.out.find("DEBUG => end"), std::string::npos) << run.out.substr(0, 4000);
  const std::size_t restored = count_of(run.out, "DEBUG => music: True") - 1;  // the first is the save's run
  std::printf("measured: %zu of 3 loads with 256 sounds playing and 256 fading restored their save\n",
              restored);
  EXPECT_EQ(restored, 3u) << run.out.substr(0, 4000);
  EXPECT_EQ(count_of(run.out, "not restored"), 0u);
  EXPECT_EQ(count_of(run.out, "load: apply"), 0u) << run.out.substr(0, 4000);
  EXPECT_EQ(count_of(run.out, "too many sounds playing"), 0u) << run.out.substr(0, 4000);
  // The music, stopped before each case, is heard again after each load.
  const WaveCapture c = capture();
  const auto first = c.tone_onset(440, 0.15);
  ASSERT_TRUE(first) << "the music was never heard";
  // Its first stretch ends at the first case's stop; what is heard after
  // that came back with the loads.
  double end_of_first = *first;
  while (end_of_first + 50 <= c.length_ms() && c.tone(440, end_of_first, end_of_first + 50) > 0.15)
    end_of_first += 50;
  const double after = c.tone_heard_ms(440, 0.15, end_of_first);
  // A stretch is the music heard again once the next case's effects (1 kHz)
  // were heard without it. The capture runs on the device's clock: a machine
  // too busy to mix in time renders less of each second, so the loads are
  // told apart by what the script plays between them, not by how long each
  // is heard.
  int stretches = 0;
  bool effects = false;
  for (double t = end_of_first; t + 50 <= c.length_ms(); t += 50) {
    const bool music = c.tone(440, t, t + 50) > 0.15;
    if (c.tone(440, t, t + 50) < 0.05 && c.tone(1000, t, t + 50) > 0.006) effects = true;
    if (music && effects) {
      ++stretches;
      effects = false;
    }
  }
  std::printf("measured: the music was heard for %.0f ms in %d stretches after the loads\n", after,
              stretches);
  // Under a sanitizer a busy machine mixes the 512 sounds of each case too
  // slowly for the device, whose output then comes in pieces too short to
  // tell the music by (seen: 300 ms of it in all after the three loads); the
  // loads' restored state is checked above in both builds.
  if (velk::process_test::kSanitized) return;
  // Each load is followed by 1.2 s of the script before the next case stops
  // the music again (the rest goes to its first frames and a busy machine).
  EXPECT_GE(stretches, 3);
  EXPECT_GT(after, 3 * 400.0);
}

// The save (slot 7) names a loose file, music/gone.wav, that the test removes
// once it is written. Then effect slot 100 plays a 1 kHz of 2.5 s and music
// slot 0 a looping 440 Hz at volume 50; a second later the load of slot 7
// fails. The effect must play on untouched (a sound started again would still
// be heard 3 s after its play), music slot 0 too, and effect slot 100 must
// still be playable.
TEST_F(SoundSlotsProcess, ALoadThatFailsLeavesEverySoundAndSlotAsItWas) {
  write_sound_pack(dir_, {{"se.wav", tone(1000, 2.5, 0.3)}, {"bgm.wav", tone(440, 2.0, 0.4)}});
  fs::create_directories(dir_ / "music");
  {
    const auto bytes = tone(660, 1.0, 0.3);
    std::ofstream(dir_ / "music" / "gone.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string s = kSyscalls;
  s += "main:\n  push_i8 1\n  push_string \"music/gone.wav\"\n  syscall AudioLoad\n";
  s += "  push_i8 3\n  push_i8 7\n  syscall SaveCreate\n  syscall ThreadNext\n" + wait_ms(300);
  s += debmess("saved") + wait_ms(300);
  s += "  push_i8 0\n  push_string \"sound/bgm.wav\"\n  syscall AudioLoad\n  push_i8 0\n  push_true\n  "
       "syscall "
       "AudioPlay\n  push_i8 0\n  push_i8 50\n  push_i8 0\n  syscall AudioVol\n";
  s += "  push_i8 100\n  push_string \"sound/se.wav\"\n  syscall SoundLoad\n";
  s += "  push_i8 100\n  push_nil\n  push_i8 0\n  syscall SoundPlay\n" + debmess("effect") + wait_ms(1000);
  s += "  push_i8 7\n  syscall Load\n" + wait_ms(3000);
  s += "  push_i8 100\n  push_nil\n  push_i8 0\n  syscall SoundPlay\n" + debmess("again") + wait_ms(1000);
  s += "  push_string \"music\"\n  push_i8 0\n  syscall AudioState\n  push_return\n  syscall Debmess\n";
  s += "  push_i8 3\n  syscall ExitMode\n  ret\n";
  write_game_script(dir_, s);

  bool removed = false;
  const RunResult run = run_captured([&](const std::string& line) {
    if (removed || line.find("DEBUG => saved") == std::string::npos) return;
    fs::remove(dir_ / "music" / "gone.wav");
    removed = true;
  });
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  ASSERT_TRUE(removed) << run.out.substr(0, 4000);
  EXPECT_NE(run.out.find("load: apply SaveStateSnapshotV1 failed"), std::string::npos)
      << run.out.substr(0, 4000);
  EXPECT_EQ(run.out.find("but nothing was loaded"), std::string::npos) << run.out.substr(0, 4000);
  EXPECT_NE(run.out.find("DEBUG => music: True"), std::string::npos) << run.out.substr(0, 4000);

  const WaveCapture c = capture();
  const auto onset = c.tone_onset(1000, 0.1);
  ASSERT_TRUE(onset) << "the effect was never heard";
  // Untouched, it ends 2.5 s after it began; started again by the load it
  // would sound until about 3.5 s. Played again some 4 s after its first
  // play (later still on a busy machine, whose first sound may come late),
  // it is heard again. Its end is where a 50 ms window first lacks the tone.
  double end = *onset + 2000.0;
  while (end + 50.0 <= c.length_ms() && c.tone(1000, end, end + 50.0) > 0.1) end += 5.0;
  const auto replay = c.tone_onset(1000, 0.1, end);
  const double again = replay ? c.tone_heard_ms(1000, 0.1, *replay) : 0.0;
  std::printf(
      "measured: after the failed load the effect ended %.0f ms after its onset, and was heard %.0f ms "
      "when played again (%.0f ms after its first onset)\n",
      end - *onset, again, replay ? *replay - *onset : -1.0);
  EXPECT_LT(end - *onset, 2600.0) << "the effect sounded past its end";
  EXPECT_GT(again, 500.0);
  // The music plays on through the load at volume 50 (-6 dB).
  const double music = c.tone(440, *onset + 1500, *onset + 2500);
  std::printf("measured: the music after the failed load is at %.3f (0.2 at volume 50)\n", music);
  EXPECT_NEAR(music, 0.2, 0.03);
}

// [SECTION] A volume in the step of a play that fails

// Music slot 0 plays a looping 440 Hz; music/b.wav, a loose file, is loaded
// on the slot and spoilt by the test while the script waits; the play that
// follows fails when its decode thread opens it, and AudioVol 20 is given in
// the same step. The 440 Hz plays on, at volume 20, from when the play has
// failed: on a loaded machine a new sound's open waits for the CPU (in the
// sanitizer build beside busy loops, 600 ms and more), so the level is
// measured from 1 s after the play on.
TEST_F(SoundSlotsProcess, AVolumeGivenWithAPlayThatFailsReachesTheSoundThatPlaysOn) {
  write_sound_pack(dir_, {{"a440.wav", tone(440, 2.0, 0.5)}});
  fs::create_directories(dir_ / "music");
  {
    const auto bytes = tone(880, 1.0, 0.5);
    std::ofstream(dir_ / "music" / "b.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string s = kSyscalls;
  s += "main:\n  push_i8 0\n  push_string \"sound/a440.wav\"\n  syscall AudioLoad\n  push_i8 0\n  push_true\n"
       "  syscall AudioPlay\n  push_i8 0\n  push_string \"music/b.wav\"\n  syscall AudioLoad\n";
  s += debmess("loaded") + wait_ms(1500);
  s += "  push_i8 0\n  push_nil\n  syscall AudioPlay\n  push_i8 0\n  push_i8 20\n  push_i8 0\n  syscall "
       "AudioVol\n";
  s += debmess("played") + wait_ms(2500) + "  push_i8 3\n  syscall ExitMode\n  ret\n";
  write_game_script(dir_, s);

  bool spoilt = false;
  const RunResult run = run_captured([&](const std::string& line) {
    if (spoilt || line.find("DEBUG => loaded") == std::string::npos) return;
    const auto size = fs::file_size(dir_ / "music" / "b.wav");
    std::ofstream(dir_ / "music" / "b.wav", std::ios::binary | std::ios::trunc) << std::string(size, '\x33');
    spoilt = true;
  });
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  ASSERT_TRUE(spoilt);
  EXPECT_NE(run.out.find("play audio stream 0 (music/b.wav)"), std::string::npos) << run.out.substr(0, 4000);
  const WaveCapture c = capture();
  const auto onset = c.tone_onset(440, 0.3);
  ASSERT_TRUE(onset) << "the music was not heard";
  // Full level before the play at 1.5 s, volume 20 (-14 dB: 0.1) after it.
  const double before = c.tone(440, *onset + 500, *onset + 1300);
  const double after = c.tone(440, *onset + 2500, *onset + 3300);
  std::printf(
      "measured: the music plays at %.3f before the failed play and %.3f after it (0.1 at volume 20)\n",
      before, after);
  EXPECT_NEAR(before, 0.5, 0.05);
  EXPECT_NEAR(after, 0.1, 0.02);
}

}  // namespace
}  // namespace velk
