// Storms of sound starts through the real program, as a game meets them: a
// steady BGM stays whole while hundreds of slots are played again every step,
// loose sound files restarted on every slot stay within a descriptor limit,
// the output and device threads are raised whatever the log level, and a
// script that fails the same play every step writes a bounded log.
//
// velk runs as an ordinary user (nobody, when the test runs as root). Its
// open descriptors and its threads' scheduling classes are read from /proc
// while it runs. VELK_STORM_BINARY runs the storms on another build of velk
// (for figures before and after a change); the figures are printed either way.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/sanitized.hpp"
#include "app/sound_game.hpp"
#include "app/watched_run.hpp"
#include "app/wave_capture.hpp"
#include "app/xvfb_session.hpp"
#include "audio_fixtures.hpp"
#include "utils/log_repeat.hpp"
#include "velk_audio/mixer.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using audio_test::tone_wav;
using process_test::debmess_time;
using process_test::Holes;
using process_test::holes_in;
using process_test::push_int;
using process_test::run_watched;
using process_test::velk_under_test;
using process_test::WatchedRun;
using process_test::WatchOptions;

// velk as nobody, or as this test's user when `own_user`; its /proc read
// every 10 ms.
WatchOptions watched_as(bool own_user) {
  WatchOptions options;
  options.own_user = own_user;
  options.period = std::chrono::milliseconds(10);
  return options;
}

// [SECTION] The right to real time

// Whether a thread of this process may take a real-time priority (as root
// with CAP_SYS_NICE, or with an rtprio limit): velk run as this user then
// raises its audio threads.
bool can_take_real_time() {
  bool ok = false;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  }).join();
  return ok;
}

// [SECTION] The captured sound

// The first time (ms) where the left side is louder than `level`, or -1.
double onset_ms(const process_test::WaveCapture& c, float level) {
  for (std::size_t i = 0; i < c.left.size(); ++i) {
    if (std::abs(c.left[i]) > level) return i * 1000.0 / c.rate;
  }
  return -1.0;
}

// [SECTION] The game

// A looped BGM from `bgm`, then `steps` steps in each of which slots 0 to
// `slots` - 1 play again (each play replacing the one before), loaded from
// `se` unless `se` is empty (the plays then find nothing loaded).
std::string restart_storm_script(const std::string& bgm, const std::string& se, int slots, int steps) {
  std::string s = process_test::sound_script_head("feed");
  s += "main:\n  push_i8 0\n  push_i32 100000\n  syscall TimerSet\n";
  s += "  push_i8 0\n  push_string \"" + bgm + "\"\n  syscall AudioLoad\n";
  if (!se.empty()) {
    s += "  push_i8 0\n  pop_global 1\nload_slot:\n  push_global 1\n  push_string \"" + se +
         "\"\n  syscall SoundLoad\n"
         "  push_global 1\n  push_i8 1\n  add\n  pop_global 1\n  push_global 1\n" +
         push_int(slots) + "  lt\n  jz loaded\n  jmp load_slot\nloaded:\n";
  }
  s += "  push_i8 0\n  push_true\n  syscall AudioPlay\n";
  s += debmess_time("bgm");
  s += "  push_i16 500\n  syscall ThreadWait\n";
  s += debmess_time("storm");
  s += "  push_i8 0\n  pop_global 0\nstep:\n  push_i8 0\n  pop_global 1\nplay_slot:\n"
       "  push_global 1\n  push_nil\n  push_i8 0\n  syscall SoundPlay\n"
       "  push_global 1\n  push_i8 1\n  add\n  pop_global 1\n  push_global 1\n" +
       push_int(slots) +
       "  lt\n  jz step_done\n  jmp play_slot\n"
       "step_done:\n  syscall ThreadNext\n"
       "  push_global 0\n  push_i8 1\n  add\n  pop_global 0\n  push_global 0\n" +
       push_int(steps) + "  lt\n  jz storm_over\n  jmp step\nstorm_over:\n";
  s += debmess_time("over");
  s += "  push_i16 300\n  syscall ThreadWait\n  push_i8 3\n  syscall ExitMode\n  ret\n";
  return s;
}

// The marker (music slot 0) twice, the second heard once the device runs;
// then `se` looped on every effect slot and the probe (music slot 2) at once
// after them, which the decode pool takes only after every effect's first
// turn (new sounds go oldest first); then, three seconds later, `tries` times
// a second's tone on music slot 1 (sound/tryK.wav, loaded just before its
// play) two seconds apart; then, the effects stopped, the marker again.
std::string starts_among_loops_script(const std::string& se, int tries) {
  std::string s = process_test::sound_script_head("feed");
  s += "main:\n  push_i8 0\n  push_i32 100000\n  syscall TimerSet\n";
  s += "  push_i8 0\n  push_string \"sound/mark.wav\"\n  syscall AudioLoad\n";
  s += "  push_i8 2\n  push_string \"sound/probe.wav\"\n  syscall AudioLoad\n";
  s += "  push_i8 0\n  pop_global 1\nload_slot:\n  push_global 1\n  push_string \"" + se +
       "\"\n  syscall SoundLoad\n"
       "  push_global 1\n  push_i8 1\n  add\n  pop_global 1\n  push_global 1\n" +
       push_int(256) + "  lt\n  jz loaded\n  jmp load_slot\nloaded:\n";
  s += "  push_i16 300\n  syscall ThreadWait\n  push_i8 0\n  push_nil\n  syscall AudioPlay\n";
  s += "  push_i16 700\n  syscall ThreadWait\n  push_i8 0\n  push_nil\n  syscall AudioPlay\n";
  s += debmess_time("mark");
  s += "  push_i16 500\n  syscall ThreadWait\n";
  s += "  push_i8 0\n  pop_global 1\nplay_slot:\n  push_global 1\n  push_true\n  push_i8 0\n  syscall "
       "SoundPlay\n"
       "  push_global 1\n  push_i8 1\n  add\n  pop_global 1\n  push_global 1\n" +
       push_int(256) + "  lt\n  jz played\n  jmp play_slot\nplayed:\n";
  s += "  push_i8 2\n  push_nil\n  syscall AudioPlay\n";
  s += debmess_time("probe");
  s += "  push_i16 5000\n  syscall ThreadWait\n";
  for (int k = 0; k < tries; ++k) {
    s += "  push_i8 1\n  push_string \"sound/try" + std::to_string(k) + ".wav\"\n  syscall AudioLoad\n";
    s += "  push_i8 1\n  push_nil\n  syscall AudioPlay\n";
    s += debmess_time("try" + std::to_string(k));
    s += "  push_i16 2000\n  syscall ThreadWait\n";
  }
  // The effects stopped, the marker once more: heard at once, it gives how
  // far the capture's clock has drifted from the game's.
  s += "  push_i8 0\n  pop_global 1\nstop_slot:\n  push_global 1\n  push_i8 0\n  syscall SoundStop\n"
       "  push_global 1\n  push_i8 1\n  add\n  pop_global 1\n  push_global 1\n" +
       push_int(256) + "  lt\n  jz stopped\n  jmp stop_slot\nstopped:\n";
  s += "  push_i16 500\n  syscall ThreadWait\n  push_i8 0\n  push_nil\n  syscall AudioPlay\n";
  s += debmess_time("mark end");
  // Long enough for the marker's first turn on a pool whose threads may be
  // inside long WMA Pro turns on a busy machine.
  s += "  push_i16 2000\n  syscall ThreadWait\n";
  s += debmess_time("over");
  s += "  push_i8 3\n  syscall ExitMode\n  ret\n";
  return s;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class SoundFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(velk_under_test())) GTEST_SKIP() << "velk binary not built: " << velk_under_test();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ =
        process_test::fresh_dir(std::string("velk_feed_") + info->name() + "_" + std::to_string(::getpid()));
    fs::permissions(dir_, fs::perms::all);  // nobody writes the capture and its caches here
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  fs::path dir_;
};

// [SECTION] Tests

// 200 slots played again every step for 240 steps over a looped BGM: the BGM
// as heard keeps its sound from its start to the storm's end. The effects are
// silent, so anything quieter than the BGM's sine is a hole. With the right
// to real time (as a desktop may grant a player) the device is fed whatever
// else the machine runs, and no hole is longer than one output block (512
// frames, 10.7 ms). As an ordinary user (most players) the output competes
// for the CPU with everything else: the storm may cost the BGM under 1 % of
// its length and no hole over 100 ms. Either way the bound is beyond what
// the same BGM loses on this machine with no storm at all (run first, the
// same way): a machine that cannot feed the device at all is no fault of the
// storm.
// As an ordinary user at a load of about 85, the build whose decode threads
// did not make way for the output lost 10.3 s of a 36 s storm (holes up to
// 424 ms); with them making way, 0 to 0.25 s of 9 to 10 s.
TEST_F(SoundFeed, ASteadyBgmKeepsItsSoundThroughARestartStorm) {
  const bool real_time = can_take_real_time();
  // VELK_BGM_STORM_STEPS runs a longer storm (240 steps: about 5 s).
  const char* steps_var = std::getenv("VELK_BGM_STORM_STEPS");
  const int steps = steps_var != nullptr && *steps_var != '\0' ? std::atoi(steps_var) : 240;
  process_test::write_sound_pack(
      dir_, {{"se.wav", tone_wav(1000, 1.0, 0.0)}, {"bgm.wav", tone_wav(440, 3.0, 0.5)}});
  // The BGM alone or through the storm, as this user or as an ordinary one.
  const auto run_bgm = [&](bool storm, bool own_user) -> std::optional<std::pair<Holes, double>> {
    process_test::write_game_script(
        dir_, restart_storm_script("sound/bgm.wav", storm ? "sound/se.wav" : "", storm ? 200 : 0, steps));
    const fs::path wav = dir_ / ("out-" + std::to_string(storm) + std::to_string(own_user) + ".wav");
    const WatchedRun run =
        run_watched(dir_, process_test::wave_capture_vars(dir_ / "alsoft.conf", wav), watched_as(own_user));
    EXPECT_EQ(run.status, 0) << run.out.substr(0, 4000);
    EXPECT_GE(run.game_ms("over"), 0.0) << run.out.substr(0, 4000);
    auto capture = process_test::read_wave_capture(wav);
    EXPECT_TRUE(capture) << "no capture in " << wav;
    if (run.status != 0 || run.game_ms("over") < 0.0 || !capture) return std::nullopt;
    const double start = onset_ms(*capture, 0.1f);
    EXPECT_GE(start, 0.0) << "the BGM was never heard";
    if (start < 0.0) return std::nullopt;
    const double length = run.game_ms("over") - run.game_ms("bgm");
    const Holes h = holes_in(*capture, start, length, 0.1f);
    std::cout << "[ figures  ] " << (own_user && real_time ? "real time" : "ordinary user") << ", "
              << (storm ? "storm" : "no storm") << ": " << length / 1000.0 << " s of BGM; " << h.silent_ms
              << " ms silent, the longest hole " << h.longest_ms << " ms; plays refused "
              << run.count("too many sounds playing") << "; " << run.underrun_line() << "\n";
    return std::pair{h, length};
  };
  // Under a sanitizer the decoders run several times slower: figures only.
  if (real_time) {
    const auto alone = run_bgm(false, true);
    const auto stormed = run_bgm(true, true);
    ASSERT_TRUE(alone && stormed);
    if (!velk::process_test::kSanitized) {
      EXPECT_LE(stormed->first.longest_ms, std::max(11.0, alone->first.longest_ms));
    }
  }
  const auto alone = run_bgm(false, false);
  const auto stormed = run_bgm(true, false);
  ASSERT_TRUE(alone && stormed);
  if (velk::process_test::kSanitized) return;
  const double lost = stormed->first.silent_ms / stormed->second;
  const double lost_alone = alone->first.silent_ms / alone->second;
  EXPECT_LT(lost, 0.01 + lost_alone);
  EXPECT_LE(stormed->first.longest_ms, std::max(100.0, alone->first.longest_ms));
}

// A sound started among 256 looped effects is heard within a second, in
// each of eight tries, whatever the effects' refills ask of the decode pool:
// WMA Pro (a media object of about 81,000 frames at each decode) and Ogg
// Vorbis. The build that ran every refill before any new sound heard none
// of eight within 16 s among WMA Pro loops. Each try is a tone of its own
// frequency, found in the capture between two markers played before and
// after the effects, so that the game's clock places it. A machine too busy to start the
// 256 effects before the first try (the probe played after them is heard
// later) is measured, not checked: the tries would wait behind the effects'
// own first turns.
TEST_F(SoundFeed, ASoundStartedAmongLoopedEffectsIsHeardWithinASecond) {
  const fs::path wma = fs::path(VELK_SHARED_DIR) / "media/asf/silence-2.wma";
  struct Case {
    const char* name;
    std::string entry;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  if (std::ifstream in(wma, std::ios::binary); in) {
    cases.push_back({"WMA Pro", "se.wma", {std::istreambuf_iterator<char>(in), {}}});
  } else {
    std::cout << "[ skipped  ] WMA Pro: no shared media at " << wma << "\n";
  }
  if (process_test::have_ffmpeg()) {
    // Quiet, but not digital silence: each block is decoded in full.
    cases.push_back({"Ogg Vorbis", "se.ogg",
                     process_test::ffmpeg_sound(dir_, "se.ogg", "0.001*sin(2*PI*6000*t)", 1.0, "libvorbis")});
  } else {
    std::cout << "[ skipped  ] Ogg Vorbis: no ffmpeg\n";
  }
  if (cases.empty()) GTEST_SKIP() << "neither the shared media nor ffmpeg is here";
  constexpr int kTries = 8;
  constexpr double kHeardWithinMs = 1000.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::vector<std::uint8_t>> pack = {
        {c.entry, c.bytes}, {"mark.wav", tone_wav(3000, 0.2, 0.5)}, {"probe.wav", tone_wav(2500, 0.2, 0.5)}};
    for (int k = 0; k < kTries; ++k)
      pack["try" + std::to_string(k) + ".wav"] = tone_wav(400 + 100 * k, 1.0, 0.5);
    process_test::write_sound_pack(dir_, pack);
    process_test::write_game_script(dir_, starts_among_loops_script("sound/" + c.entry, kTries));
    const fs::path wav = dir_ / (c.entry + ".wav");
    const WatchedRun run =
        run_watched(dir_, process_test::wave_capture_vars(dir_ / "alsoft.conf", wav), watched_as(false));
    ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
    ASSERT_GE(run.game_ms("over"), 0.0) << run.out.substr(0, 4000);
    auto capture = process_test::read_wave_capture(wav);
    ASSERT_TRUE(capture) << "no capture in " << wav;
    // The second marker: the first may wait for the device to open.
    const auto first_mark = capture->tone_onset(3000, 0.1);
    ASSERT_TRUE(first_mark) << "the marker was never heard";
    const auto mark = capture->tone_onset(3000, 0.1, *first_mark + 300.0);
    ASSERT_TRUE(mark) << "the second marker was never heard";
    // The game's clock on the capture's, from the two markers: a busy
    // machine's capture may drift from the game's clock by a few percent.
    const double game_span = run.game_ms("mark end") - run.game_ms("mark");
    const auto mark_end = capture->tone_onset(3000, 0.1, *mark + 300.0);
    if (!mark_end && velk::process_test::kSanitized) {
      // The decoders run several times slower: a busy machine may starve the
      // output past the end of the run.
      std::cout << "[ figures  ] " << c.name << ": the last marker was never heard\n";
      continue;
    }
    ASSERT_TRUE(mark_end) << "the last marker was never heard";
    const double rate = (*mark_end - *mark) / game_span;
    const auto due = [&](const std::string& tag) {
      return *mark + (run.game_ms(tag) - run.game_ms("mark")) * rate;
    };
    const auto probe = capture->tone_onset(2500, 0.1, due("probe") - 100.0);
    int heard = 0;
    std::string late;
    for (int k = 0; k < kTries; ++k) {
      const double at = due("try" + std::to_string(k));
      const auto onset = capture->tone_onset(400 + 100 * k, 0.1, at - 100.0);
      const double after = onset ? *onset - at : -1.0;
      late += " " + (onset ? std::to_string(static_cast<int>(after)) : std::string("never"));
      heard += onset && after < kHeardWithinMs ? 1 : 0;
    }
    const bool effects_began = probe && *probe < due("try0");
    std::cout << "[ figures  ] " << c.name << ": the effects all begun "
              << (probe ? std::to_string(static_cast<int>(*probe - due("probe"))) + " ms"
                        : std::string("never"))
              << " after their plays; " << heard << " of " << kTries
              << " tries heard within 1 s; ms after the play:" << late << "\n";
    if (velk::process_test::kSanitized) continue;  // the decoders run several times slower
    if (!effects_began) {
      std::cout << "[ skipped  ] " << c.name
                << ": this machine did not begin the effects before the first try\n";
      continue;
    }
    EXPECT_EQ(heard, kTries) << late;
  }
}

// 256 slots of loose sound files (no pack) played again every step under a
// limit of 1,024 open descriptors: no play fails, and the descriptors stay
// under the mixer's ceiling of sounds and a hundred more. A sound holds its
// file only from its first turn on the decode pool until it ends, and the
// mixer holds at most Mixer::kMaxHeld sounds (each slot's sound, the one
// replacing it, and those cut to make room, still ramping down), so sounds
// hold at most that many files; velk's own descriptors (the display, the
// device, the log, pipes) are a few dozen. 290 to 690 are seen beside other
// tests, 600 to 800 on a quiet machine, where the storm runs fastest and
// the cuts pile up; the build that opened the file at the play reached 780
// to 910 here, and its plays failed once it hit 1,024.
TEST_F(SoundFeed, LooseFilesRestartedOnEverySlotStayUnderTheDescriptorLimit) {
  write_file(dir_ / "sound" / "se.wav", tone_wav(1000, 1.0, 0.1));
  write_file(dir_ / "sound" / "bgm.wav", tone_wav(440, 2.0, 0.3));
  process_test::write_game_script(dir_, restart_storm_script("sound/bgm.wav", "sound/se.wav", 256, 90));
  WatchOptions limited = watched_as(false);
  limited.open_files = 1024;
  const WatchedRun run = run_watched(dir_, {"ALSOFT_DRIVERS=null"}, limited);
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  ASSERT_GE(run.game_ms("over"), 0.0) << run.out.substr(0, 4000);
  // Refusals for the mixer's ceiling of sounds are not failures to open.
  const std::size_t failed = run.count("play audio stream") - run.count("too many sounds playing");
  std::cout << "[ figures  ] open descriptors at most " << run.most_fds << "; plays failed " << failed
            << "\n";
  EXPECT_EQ(failed, 0u) << run.out.substr(0, 4000);
  EXPECT_LT(run.most_fds, velk::Mixer::kMaxHeld + 100);
}

// A script that plays 256 slots with nothing loaded every step for 3 s: the
// error of each slot is a line of its own, each written once and then in
// counts, and those lines take no more than the log's budget for repeated
// lines however fast the script is (with the counts still open at the end).
TEST_F(SoundFeed, AStormOfFailingPlaysWritesABoundedLog) {
  process_test::write_sound_pack(dir_, {{"bgm.wav", tone_wav(440, 1.0, 0.3)}});
  process_test::write_game_script(dir_, restart_storm_script("sound/bgm.wav", "", 256, 180));
  const auto began = std::chrono::steady_clock::now();
  const WatchedRun run = run_watched(dir_, {"ALSOFT_DRIVERS=null"}, watched_as(false));
  const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  const double seconds = (run.game_ms("over") - run.game_ms("storm")) / 1000.0;
  ASSERT_GT(seconds, 0.0) << run.out.substr(0, 4000);
  const std::size_t lines = run.count("but nothing was loaded");
  // The bytes of those records: each line and the header line before it.
  std::size_t bytes = 0;
  std::size_t longest = 0;
  const std::string_view out = run.out;
  for (std::size_t at = 0, header = 0; at < out.size();) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    if (out.substr(at, end - at).find("but nothing was loaded") != std::string_view::npos) {
      bytes += end + 1 - header;
      longest = std::max(longest, end + 1 - header);
    }
    header = at;
    at = end + 1;
  }
  std::cout << "[ figures  ] " << seconds << " s of storm: " << lines << " error lines (" << bytes / 1024
            << " KB), log " << run.out.size() / 1024 << " KB\n";
  EXPECT_TRUE(run.has("but nothing was loaded (repeated ")) << run.out.substr(0, 4000);
  // The budget of the whole run as the machine ran it (a busy one runs the
  // steps late), and one count of each slot at the end.
  EXPECT_LE(bytes, RepeatLog::most_bytes(std::chrono::duration_cast<RepeatLog::Clock::duration>(ran)) +
                       256 * longest);
}

// The output thread and OpenAL Soft's device threads are raised at every log
// level: with the right to real time (run as this test's user, when that
// user has it) they run in real time at the default level, at warn and with
// logging off; as nobody they are refused, logged at the default level, and
// run in the ordinary class, never in a decode thread's batch class.
TEST_F(SoundFeed, OutputAndDeviceThreadsAreRaisedAtEveryLogLevel) {
  process_test::write_sound_pack(dir_, {{"bgm.wav", tone_wav(440, 0.5, 0.3)}});
  process_test::write_game_script(dir_, restart_storm_script("sound/bgm.wav", "", 0, 30));
  const bool can_grant = can_take_real_time();
  struct Case {
    const char* level;  // VELK_LOG, or none
    bool granted;
  };
  for (const Case c : {Case{nullptr, true}, Case{"warn", true}, Case{"off", true}, Case{nullptr, false},
                       Case{"off", false}}) {
    if (c.granted && !can_grant) continue;
    // Refused only as nobody, or as a user without the right.
    if (!c.granted && ::getuid() != 0 && can_grant) continue;
    SCOPED_TRACE(std::string("VELK_LOG=") + (c.level != nullptr ? c.level : "(default)") +
                 (c.granted ? ", real time granted" : ", refused"));
    // A capture of its own: one made by root cannot be written by nobody.
    const std::string name = std::string(c.level != nullptr ? c.level : "default") + (c.granted ? "-rt" : "");
    std::vector<std::string> env =
        process_test::wave_capture_vars(dir_ / (name + ".conf"), dir_ / (name + ".wav"));
    if (c.level != nullptr) env.push_back(std::string("VELK_LOG=") + c.level);
    const WatchedRun run = run_watched(dir_, env, watched_as(c.granted));
    ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
    // The output thread, and OpenAL Soft's mixer (named by OpenAL Soft, or
    // still under the name of the thread that made it, as 1.19 leaves it).
    std::set<int> output;
    std::set<int> device;
    for (const auto& [name, policies] : run.policies) {
      if (name == "velk-audio-out") output.insert(policies.begin(), policies.end());
      if (name.starts_with("alsoft") || name == "velk-audio-open")
        device.insert(policies.begin(), policies.end());
    }
    ASSERT_FALSE(output.empty()) << "no velk-audio-out thread seen";
    std::string names;
    for (const auto& [name, policies] : run.policies) names += " " + name;
    ASSERT_FALSE(device.empty()) << "no device thread seen among" << names;
    std::cout << "[ figures  ] " << (c.level != nullptr ? c.level : "default") << ", "
              << (c.granted ? "granted" : "refused") << ": classes seen";
    for (const auto& [name, policies] : run.policies) {
      if (name.starts_with("velk-audio") || name.starts_with("alsoft")) {
        std::cout << " " << name;
        for (const int p : policies) std::cout << ":" << p;
      }
    }
    std::cout << "\n";
    if (c.granted) {
      EXPECT_EQ(output, std::set<int>{SCHED_FIFO});
      EXPECT_EQ(device, std::set<int>{SCHED_FIFO});
    } else {
      EXPECT_EQ(output, std::set<int>{SCHED_OTHER});
      EXPECT_EQ(device.count(SCHED_BATCH) + device.count(SCHED_IDLE), 0u);
    }
    if (c.level == nullptr) {
      EXPECT_TRUE(run.has("audio output thread: ")) << run.out.substr(0, 4000);
    }
  }
}

}  // namespace
}  // namespace velk
