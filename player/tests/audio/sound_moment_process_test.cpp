// A play is heard when it is made, through the real program run as an
// ordinary user (nobody, when the test runs as root) with OpenAL Soft's wave
// driver capturing the output: a play made at the start of a long script
// step is not kept for the step's end, a music change made in one step
// cross-fades, and a movie's soundtrack starts with the movie.
//
// The moment of a call is when its Debmess line, written just before it,
// reached velk's log; the moment a sound is heard is when the capture file
// reached its first frame (the wave driver writes each update as it mixes
// it, at the pace of a real device). Both files' sizes are read every 2 ms
// while velk runs. A step is made long by a loop that waits for a silent
// sound on a spare music slot to end: 200 or 250 ms of the output's own
// clock, whatever the machine's speed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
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
using process_test::push_int;
using process_test::run_watched;
using process_test::velk_under_test;
using process_test::WatchedRun;

// How soon after its call a play is heard: one device update (about 25 ms)
// and the margins of the measure give 25 to 50 ms on a quiet machine. On a
// busy one the engine's own start of a play is late by as much as the CPU
// keeps its threads waiting; the step's wait measures that lateness in the
// same run, as its silent sound is played right after the call and the step
// ends when that sound has ended: a step longer than its sound by L ms took
// the engine L ms to start that sound. Two starts in one step need not wait
// alike (one may get a decode thread at once, the other wait for one), so
// a play is checked to be heard within twice the aim (50 ms), or within the
// aim plus that lateness when the step shows a busier machine. A play held
// for the step's end comes after the whole step, past either bound.
constexpr double kHeardWithinMs = 50.0;
constexpr int kRuns = 3;
// The longest gap between the test's readings of the log at a moment it
// measures: a step of 200 ms is checked to last 150.
constexpr double kWatchGapMs = 25.0;
constexpr int kCaptureFrameBytes = 8;  // float stereo

// The script lines of a long step's wait: music slot `slot` plays its sound
// (silent) once, and the loop runs until it has ended, or `cap` rounds.
std::string wait_for_slot(int slot, const std::string& label) {
  return push_int(slot) + "  push_nil\n  syscall AudioPlay\n  push_i8 0\n  pop_global 2\n" + label + ":\n" +
         push_int(slot) + "  syscall AudioState\n  push_return\n  jz " + label +
         "_done\n"
         "  push_global 2\n  push_i8 1\n  add\n  pop_global 2\n  push_global 2\n  push_i32 50000000\n"
         "  lt\n  jz " +
         label + "_done\n  jmp " + label + "\n" + label + "_done:\n";
}

std::string debmess(const std::string& tag) {
  return "  push_string \"" + tag + "\"\n  push_i8 0\n  syscall Debmess\n";
}

// The head of every script here: sounds loaded, and the warm-up sound (effect
// slot 0) played and waited for, so that the output runs before the calls.
std::string script_head() {
  std::string s = process_test::sound_script_head("moment");
  s += ".syscall AudioState 1\n.syscall Movie 2\n";
  s += "main:\n  push_i8 0\n  push_i32 100000\n  syscall TimerSet\n";
  s += "  push_i8 0\n  push_string \"sound/warm.wav\"\n  syscall SoundLoad\n";
  s += "  push_i8 1\n  push_string \"sound/click.wav\"\n  syscall SoundLoad\n";
  s += "  push_i8 1\n  push_string \"sound/wait250.wav\"\n  syscall AudioLoad\n";
  s += "  push_i8 2\n  push_string \"sound/wait200.wav\"\n  syscall AudioLoad\n";
  s += "  push_i8 0\n  push_string \"sound/old.wav\"\n  syscall AudioLoad\n";
  s += "  push_i8 0\n  push_nil\n  push_i8 0\n  syscall SoundPlay\n  push_i16 1000\n  syscall ThreadWait\n";
  return s;
}

std::string script_tail() {
  return debmess("step end") + "  syscall ThreadNext\n  push_i16 1500\n  syscall ThreadWait\n" +
         "  push_i8 3\n  syscall ExitMode\n  ret\n";
}

class SoundMomentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(velk_under_test())) GTEST_SKIP() << "velk binary not built: " << velk_under_test();
    if (!process_test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = process_test::fresh_dir(std::string("velk_moment_") + info->name() + "_" +
                                   std::to_string(::getpid()));
    fs::permissions(dir_, fs::perms::all);  // nobody writes the log and the capture here
    process_test::write_sound_pack(dir_, {{"warm.wav", tone_wav(500, 0.3, 0.5)},
                                          {"click.wav", tone_wav(1000, 0.2, 0.5)},
                                          {"wait250.wav", tone_wav(1000, 0.25, 0.0)},
                                          {"wait200.wav", tone_wav(1000, 0.2, 0.0)},
                                          {"old.wav", tone_wav(440, 3.0, 0.4)},
                                          {"new.wav", tone_wav(660, 3.0, 0.4)}});
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  // Runs the game as nobody with its sound captured (float samples: no
  // dither), the log's and the capture's sizes read every 2 ms.
  void run(const std::string& script) {
    fs::remove(dir_ / "out.wav");  // a run before's capture
    process_test::write_game_script(dir_, script);
    process_test::WatchOptions options;
    options.period = std::chrono::milliseconds(2);
    options.sized = {dir_ / "velk.log", dir_ / "out.wav"};
    run_ = run_watched(
        dir_, process_test::wave_capture_vars(dir_ / "alsoft.conf", dir_ / "out.wav", "float32"), options);
    ASSERT_EQ(run_.status, 0) << run_.out.substr(0, 4000);
    ASSERT_TRUE(run_.has("DEBUG => step end")) << run_.out.substr(0, 4000);
    auto c = process_test::read_wave_capture(dir_ / "out.wav");
    ASSERT_TRUE(c) << "no capture";
    capture_ = std::move(*c);
    ASSERT_TRUE(capture_.floats);
    // The samples are the file's last bytes.
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(dir_ / "out.wav", ec);
    ASSERT_FALSE(ec);
    data_offset_ = size - capture_.left.size() * kCaptureFrameBytes;
  }

  // Where the Debmess line "DEBUG => tag: ..." ends in the log.
  std::size_t line_end(const std::string& tag) const {
    const auto at = run_.out.find("DEBUG => " + tag + ":");
    EXPECT_NE(at, std::string::npos) << tag;
    return at == std::string::npos ? run_.out.size() : run_.out.find('\n', at);
  }
  // When that line was written into the log (ms since the run began).
  double logged_ms(const std::string& tag) const {
    const auto when = run_.ms_when(0, line_end(tag));
    EXPECT_TRUE(when) << tag;
    return when.value_or(-1e9);
  }
  // How late logged_ms(tag) may be: the gap between the test's readings of
  // the log there.
  double logged_uncertain_ms(const std::string& tag) const {
    return run_.ms_uncertain(0, line_end(tag)).value_or(0.0);
  }
  // Whether the test's own watch read the log often enough around the call
  // and the step's end for their moments to be measured; a machine that
  // keeps the test from the CPU longer makes the step seem short and the
  // sound early or late. Such a run is run again (see run_until_heard_in_time).
  bool watched_closely() {
    const double gap = std::max(logged_uncertain_ms("call"), logged_uncertain_ms("step end"));
    if (gap <= kWatchGapMs) return true;
    std::cout << "[ figures  ] the test's watch of the log was " << gap
              << " ms apart at the call or the step's end\n";
    miss_ = "the test's watch of the log kept from the CPU";
    return false;
  }
  // Whether the step lasted at least `least_ms` from the call. Its wait is
  // the length of a silent sound on the output's clock; an output kept from
  // the CPU around the call catches up afterwards by mixing its late updates
  // at once, and the sound then ends that much sooner on the run's clock (a
  // 250 ms wait measured 158 ms on a busy CI machine). Such a run measures
  // neither the engine's lateness nor the moment the sound was heard, and is
  // run again; a step that is short in every run fails the test.
  bool step_long(double least_ms) {
    const double step = logged_ms("step end") - logged_ms("call");
    if (step >= least_ms) return true;
    std::cout << "[ figures  ] the step lasted " << step << " ms from the call, under " << least_ms
              << " ms: its wait's silent sound ended early\n";
    miss_ = "the step was not long (the output caught up on a stall)";
    return false;
  }
  // When the capture file held frame `frame`.
  double heard_ms(std::size_t frame) const {
    const auto when = run_.ms_when(1, data_offset_ + (frame + 1) * kCaptureFrameBytes);
    EXPECT_TRUE(when) << "frame " << frame;
    return when.value_or(1e9);
  }
  // The first frame from `from` on louder than `level` on the left.
  std::optional<std::size_t> first_loud(std::size_t from, float level) const {
    for (std::size_t i = from; i < capture_.left.size(); ++i) {
      if (std::abs(capture_.left[i]) > level) return i;
    }
    return std::nullopt;
  }
  // The first frame after `from` where the `hz` tone is over `level`: the
  // middle of the first 50 ms window (1 ms steps) that passes it.
  std::optional<std::size_t> tone_onset(double hz, double level, std::size_t from) const {
    for (double t = capture_.ms_of(from); t + 50.0 <= capture_.length_ms(); t += 1.0) {
      if (capture_.tone(hz, t, t + 50.0) > level) return capture_.at(t + 25.0);
    }
    return std::nullopt;
  }
  // The frame at `ms` of the run's clock (from the capture's sizes).
  std::size_t frame_at_run_ms(double ms) const {
    for (const auto& s : run_.sizes) {
      if (s.ms >= ms && s.bytes.size() > 1 && s.bytes[1] > data_offset_)
        return static_cast<std::size_t>((s.bytes[1] - data_offset_) / kCaptureFrameBytes);
    }
    return capture_.left.size();
  }

  // Shows how long after the call `what` was heard (`after_ms`) and notes
  // whether that is within the aim plus the engine's lateness in this run:
  // how much longer than its `wait_ms` sound the step's wait was, from the
  // moment of `from_tag` (the sanitizer's build is only shown).
  void note_heard(const char* what, double after_ms, double wait_ms, const std::string& from_tag = "call") {
    const double step = logged_ms("step end") - logged_ms("call");
    const double late = std::max(0.0, logged_ms("step end") - logged_ms(from_tag) - wait_ms);
    std::cout << "[ figures  ] " << what << " heard " << after_ms << " ms after its call (the step lasted "
              << step << " ms, the engine " << late << " ms late";
    if (run_.has("DEBUG => made:"))
      std::cout << ", the calls " << logged_ms("made") - logged_ms("call") << " ms";
    std::cout << ")\n";
    in_time_ = process_test::kSanitized ||
               (after_ms >= 0.0 && after_ms <= std::max(2.0 * kHeardWithinMs, kHeardWithinMs + late));
    if (!in_time_) miss_ = std::string(what) + " heard too late";
  }

  // Runs the game with `script` and measures the run with `measure` (which
  // returns at once unless watched_closely() and step_long(), and then calls
  // note_heard)
  // until a run's sound was in time, kRuns runs at most. The engine's
  // lateness is measured by the step, but the output's own service can also
  // wait for the CPU: on a machine busy enough to keep it waiting (CI
  // running process tests side by side), a run misses the bound now and
  // then, and the test's own watch may miss the moments it measures. A play
  // held for its step's end misses the bound in every run.
  template <class Measure>
  void run_until_heard_in_time(const std::string& script, Measure measure) {
    in_time_ = false;
    for (int k = 1; k <= kRuns && !in_time_; ++k) {
      if (k > 1) std::cout << "[ again    ] " << miss_ << ": run " << k << " of " << kRuns << "\n";
      ASSERT_NO_FATAL_FAILURE(run(script));
      ASSERT_NO_FATAL_FAILURE(measure());
    }
    EXPECT_TRUE(in_time_) << miss_ << ", in each of " << kRuns << " runs";
  }

  fs::path dir_;
  WatchedRun run_;
  process_test::WaveCapture capture_;
  std::uintmax_t data_offset_ = 0;
  bool in_time_ = false;  // see note_heard
  std::string miss_;      // why the last run was not in time
};

// A click played at the start of a 250 ms step is heard with the next device
// update, not once the step has ended.
TEST_F(SoundMomentProcess, AClickAtTheStartOfALongStepIsHeardWhenPlayed) {
  std::string s = script_head();
  s += debmess("call") + "  push_i8 1\n  push_nil\n  push_i8 0\n  syscall SoundPlay\n";
  s += wait_for_slot(1, "wait");
  s += script_tail();
  run_until_heard_in_time(s, [&] {
    if (!watched_closely()) return;
    if (!step_long(200.0)) return;
    const double call = logged_ms("call");
    // The warm-up sound is long over at the call.
    const auto click = first_loud(frame_at_run_ms(call - 200.0), 0.05f);
    ASSERT_TRUE(click) << "the click was not heard";
    note_heard("a click", heard_ms(*click) - call, 250.0);
  });
}

// A music stopped on a 1 s fade and the next one played in one 200 ms step
// cross-fade: the new music is heard while the old one is still near its
// level, with the next device update.
TEST_F(SoundMomentProcess, AMusicChangeInOneStepCrossFades) {
  std::string s = script_head();
  s += "  push_i8 0\n  push_true\n  syscall AudioPlay\n  push_i16 1500\n  syscall ThreadWait\n";
  s += debmess("call");
  s += "  push_i8 0\n  push_i16 1000\n  syscall AudioStop\n";
  s += "  push_i8 0\n  push_string \"sound/new.wav\"\n  syscall AudioLoad\n";
  s += "  push_i8 0\n  push_true\n  syscall AudioPlay\n" + debmess("made");
  s += wait_for_slot(2, "wait");
  s += script_tail();
  std::size_t from = 0;
  std::optional<std::size_t> onset;
  run_until_heard_in_time(s, [&] {
    if (!watched_closely()) return;
    if (!step_long(150.0)) return;
    const double call = logged_ms("call");
    from = frame_at_run_ms(call - 200.0);
    onset = tone_onset(660.0, 0.2, from);
    ASSERT_TRUE(onset) << "the new music was not heard";
    note_heard("the new music", heard_ms(*onset) - call, 200.0, "made");
  });
  // The run measured last was in time: its capture is looked at.
  if (HasFatalFailure() || !in_time_) return;
  // Where the new music begins the old one is fading, not gone (-3 dB 50 ms
  // into its fade, -6 dB 100 ms in), and it is gone a second later. The
  // sanitizer's build under load makes the calls themselves take 60 ms and
  // more, and the engine as late again, so the new music comes further into
  // the fade: there the old one need only still sound (-26 dB, some 430 ms
  // into the fade; a fade into a gap leaves nothing).
  const double at = capture_.ms_of(*onset);
  const double old_before = capture_.tone(440.0, capture_.ms_of(from), capture_.ms_of(from) + 50.0);
  EXPECT_NEAR(old_before, 0.4, 0.05);
  const double old_at_least = process_test::kSanitized ? 0.05 : 0.4;
  EXPECT_GT(capture_.tone(440.0, at - 25.0, at + 25.0), old_at_least * old_before) << "a fade into a gap";
  EXPECT_LT(capture_.tone(440.0, at + 1000.0, at + 1050.0), 0.02);
  EXPECT_NEAR(capture_.tone(660.0, at + 1000.0, at + 1050.0), 0.4, 0.05);
}

// A movie started at the start of a 200 ms step: its open decodes the first
// stretch of the soundtrack and waits for the first picture, which starts the
// movie and its sound in the call, and then decodes the rest of the
// soundtrack while the sound plays; the engine adds no more to that than to a
// click. The movie is a loose file of the game: a first play from the packs
// copies it out of them first (once, to the disk), which is not timed here.
TEST_F(SoundMomentProcess, AMoviesSoundStartsWithTheMovieInALongStep) {
  fs::create_directories(dir_ / "movie");
  const fs::path movie = dir_ / "movie" / "op.mpg";
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
      "'aevalsrc=0.5*sin(2*PI*880*t)|0.5*sin(2*PI*880*t):s=44100:d=2' -c:v mpeg1video -q:v 2 -c:a mp2 "
      "-b:a 192k -f mpeg '" +
      movie.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string s = script_head();
  s += debmess("call") + "  push_string \"movie/op.mpg\"\n  push_i8 1\n  syscall Movie\n" + debmess("made");
  s += wait_for_slot(2, "wait");
  s += script_tail();
  double heard = 0.0;
  run_until_heard_in_time(s, [&] {
    if (!watched_closely()) return;
    if (!step_long(150.0)) return;
    const double call = logged_ms("call");
    const auto sound = first_loud(frame_at_run_ms(call - 200.0), 0.05f);
    ASSERT_TRUE(sound) << "the movie's sound was not heard\n" << run_.out.substr(0, 4000);
    // The call's own work (the first stretch decoded, the first picture
    // waited for, then the rest of the soundtrack) takes what the machine
    // gives it, and the step's wait begins after it: the engine's lateness
    // counts the whole call.
    heard = heard_ms(*sound);
    note_heard("the movie's sound", heard - call, 200.0);
  });
  // A movie started after the step is heard only after the whole step.
  if (HasFatalFailure() || !in_time_ || process_test::kSanitized) return;
  EXPECT_LT(heard, logged_ms("step end")) << "the movie's sound waited for the step's end";
}

}  // namespace
}  // namespace velk
