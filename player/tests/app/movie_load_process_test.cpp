// A load never leaves a movie's picture behind: a game saved while a movie
// plays (its prims drawn over everything) and loaded while that movie still
// plays, and again in a second run, shows only its own scene after the load,
// and the script sees no movie playing. Runs the real program with SDL's
// offscreen video driver on a red movie made by ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "hcbasm/assembler.hpp"
#include "movie/movie_fixtures.hpp"
#include "offscreen_run.hpp"
#include "packtool/pack_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk::process_test;

// A teal tile over the screen. The first run plays movie/red.mpg (a layer
// effect, no sound), saves slot 3 ten frames in, prints "playing" with
// MovieState 0 ten frames later and loads slot 3 while the movie plays; the
// second run loads slot 3 at once. The load resumes right after SaveCreate,
// where the script prints "loaded" with its phase (volatile global 1: 1 in
// the first run, 2 in the second), MovieState 0 and 1, and goes on for 30
// frames. A load that resumes anywhere else goes on after its Load and prints
// "not loaded"; a run stuck for 1200 frames ends with "watchdog".
const char* kScript = R"(
.title "MovieSave"
.mode 5
.globals 1 2
.syscall ExitMode 1
.syscall Debmess 2
.syscall ThreadNext 0
.syscall ThreadStart 2
.syscall ThreadExit 1
.syscall ColorSet 5
.syscall PrimSetTile 6
.syscall PrimGroupIn 2
.syscall Movie 1
.syscall MovieState 1
.syscall SaveCreate 2
.syscall SaveData 3
.syscall Load 1
main:
  init_stack 0 1
  push_i8 3
  syscall ExitMode
  push_i8 0
  pop_global 2
  push_i8 1
  push_i32 watchdog
  syscall ThreadStart
  push_i8 20
  push_i8 10
  push_i8 120
  push_i8 110
  push_i16 255
  syscall ColorSet
  push_i8 11
  push_i8 20
  push_i8 0
  push_i8 0
  push_i16 640
  push_i16 480
  syscall PrimSetTile
  push_i8 11
  push_i8 0
  syscall PrimGroupIn
  push_i8 1
  push_i8 3
  push_nil
  syscall SaveData
  push_return
  jz first_run
  push_i8 2
  pop_global 1
  push_i8 3
  syscall Load
idle:
  syscall ThreadNext
  jmp idle
first_run:
  push_i8 0
  pop_global 1
  push_string "movie/red.mpg"
  syscall Movie
  push_string "started"
  push_return
  syscall Debmess
  push_i8 10
  call frames
  push_i8 3
  push_i8 3
  syscall SaveCreate
  push_global 1
  push_i8 0
  eq
  jz loaded
  push_i8 10
  call frames
  push_string "playing"
  push_i8 0
  syscall MovieState
  push_return
  syscall Debmess
  push_i8 1
  pop_global 1
  push_i8 3
  syscall Load
  push_string "not loaded"
  push_global 1
  syscall Debmess
  ret
loaded:
  push_string "loaded"
  push_global 1
  syscall Debmess
  push_string "state0"
  push_i8 0
  syscall MovieState
  push_return
  syscall Debmess
  push_string "state1"
  push_i8 1
  syscall MovieState
  push_return
  syscall Debmess
  push_i8 30
  call frames
  push_string "done"
  push_global 1
  syscall Debmess
  ret
frames:
  init_stack 1 0
frames_next:
  syscall ThreadNext
  push_stack -2
  push_i8 1
  sub
  pop_stack -2
  push_stack -2
  push_i8 0
  gt
  jz frames_end
  jmp frames_next
frames_end:
  ret
watchdog:
  push_global 2
  push_i8 1
  add
  pop_global 2
  push_global 2
  push_i16 1200
  gt
  jz watch_on
  push_string "watchdog"
  push_global 1
  syscall Debmess
  push_i8 0
  syscall ThreadExit
  ret
watch_on:
  syscall ThreadNext
  jmp watchdog
)";

// Pixels of the red movie picture: a frame that has many shows it.
std::size_t red_pixels(const Picture& p) {
  std::size_t n = 0;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const auto c = p.at(x, y);
      n += c[0] > 180 && c[1] < 70 && c[2] < 70 ? 1 : 0;
    }
  }
  return n;
}

// The script's lines of a run, for a failure message.
std::string script_lines(const std::vector<LogStep>& steps) {
  std::string lines;
  for (const LogStep& step : steps) {
    if (step.frame < 0) lines += step.debug + "\n";
  }
  return lines;
}

class MovieLoadProcess : public OffscreenProcessTest {
 protected:
  void SetUp() override {
    OffscreenProcessTest::SetUp();
    if (IsSkipped()) return;
    if (!velk::movie_test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path movie = dir_ / "red.mpg";
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i color=c=red:size=320x240:rate=25:duration=30 "
        "-c:v mpeg1video -q:v 4 -f mpeg '" +
        movie.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    velk::packtool::PackWriter pack;
    pack.add("red.mpg", velk::movie_test::read_bytes(movie));
    fs::remove(movie);
    std::string error;
    ASSERT_TRUE(pack.write_file(dir_ / "movie.bin", &error)) << error;
    auto written = hcbasm::assemble_to_file(kScript, dir_ / "game.hcb");
    ASSERT_TRUE(written) << written.error().alternate();
  }

  // A run with every frame up to 400 dumped into `frames`.
  std::vector<LogStep> run(const std::string& frames) {
    fs::create_directories(dir_ / frames);
    const RunResult result =
        run_offscreen_velk(dir_, dump_env(dir_ / frames, 1, 400) + " ALSOFT_DRIVERS=null");
    EXPECT_EQ(result.status, 0) << result.out.substr(0, 4000);
    EXPECT_EQ(result.out.find("[ERROR]"), std::string::npos) << result.out.substr(0, 4000);
    return log_steps(result.out);
  }

  // The dumped frames of `frames` that show the movie's picture.
  std::vector<int> red_frames(const std::string& frames, const std::vector<int>& numbers) {
    std::vector<int> red;
    for (int n : numbers) {
      const auto picture = Picture::load(dir_ / frames / dump_name(n));
      EXPECT_TRUE(picture) << n;
      if (picture && red_pixels(*picture) > 1000) red.push_back(n);
    }
    return red;
  }
};

TEST_F(MovieLoadProcess, NoFrameAfterALoadShowsTheMovieSavedWithTheGame) {
  const std::vector<LogStep> first = run("first");
  const auto started = find_debug(first, "started: True");
  const auto playing = find_debug(first, "playing: True");  // the load comes while the movie plays
  const auto loaded = find_debug(first, "loaded: Int(1)");
  const auto done = find_debug(first, "done: Int(1)");
  ASSERT_TRUE(started && playing && loaded && done) << script_lines(first);
  EXPECT_TRUE(find_debug(first, "state0: Nil", *loaded));
  EXPECT_TRUE(find_debug(first, "state1: True", *loaded));
  EXPECT_FALSE(find_debug(first, "not loaded"));
  // The movie shows before the load; after the frame of the Load call, no frame does.
  EXPECT_FALSE(red_frames("first", frames_between(first, *started, *playing)).empty());
  std::vector<int> after = frames_between(first, *playing, first.size());
  ASSERT_GT(after.size(), 20u);
  after.erase(after.begin());
  EXPECT_EQ(red_frames("first", after), std::vector<int>{});

  const std::vector<LogStep> second = run("second");
  const auto loaded_again = find_debug(second, "loaded: Int(2)");
  ASSERT_TRUE(loaded_again && find_debug(second, "done: Int(2)")) << script_lines(second);
  EXPECT_TRUE(find_debug(second, "state0: Nil", *loaded_again));
  EXPECT_TRUE(find_debug(second, "state1: True", *loaded_again));
  std::vector<int> all;
  for (const LogStep& step : second) {
    if (step.frame >= 0) all.push_back(step.frame);
  }
  ASSERT_GT(all.size(), 20u);
  EXPECT_EQ(red_frames("second", all), std::vector<int>{});
}

}  // namespace
