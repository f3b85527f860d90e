// Movies in the real program: an assembled script plays a WMV, an MPEG-1 and
// an MP4 movie (made by ffmpeg, stored in a pack), waits for each to end and goes on;
// dumped frames show the movie's pictures; the wave driver's capture holds
// their sine; MovieStop ends a movie early.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "hcbasm/assembler.hpp"
#include "movie/movie_fixtures.hpp"
#include "packtool/pack_writer.hpp"
#include "process_log.hpp"
#include "xvfb_session.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using namespace movie_test;

std::string run_velk(const fs::path& game, const std::string& env) {
  return process_test::run_shell(process_test::offscreen_velk_command(
                                     game, "ALSOFT_DRIVERS=null " + env, process_test::kRunSeconds,
                                     "--project-dir '" + game.string() + "' 2>&1"))
      .out;
}

// Plays each movie of `paths` and waits for it with MovieState; `stop_after` >
// 0 stops each movie after that many frames instead. With `replace`, a last
// movie is started and, a frame later, replaced by the first of `paths`, which
// then plays (or is stopped) like the others.
std::string movie_script(int stop_after,
                         const std::vector<std::string>& paths = {"movie\\\\op.wmv", "movie/op.mpg",
                                                                  "movie/op.mp4"},
                         bool replace = false) {
  std::string calls;
  for (const std::string& path : paths) calls += "  push_string \"" + path + "\"\n  call play\n";
  if (replace) {
    calls += "  push_string \"" + paths.back() + "\"\n  push_i8 1\n  syscall Movie\n  syscall ThreadNext\n";
    calls += "  push_string \"" + paths.front() + "\"\n  call play\n";
    calls += "  push_string \"replaced\"\n  push_i8 0\n  syscall Debmess\n";
  }
  std::string script = R"(
.title "Movie"
.mode 5
.globals 1 0
.syscall ExitMode 1
.syscall Debmess 2
.syscall ThreadNext 0
.syscall Movie 2
.syscall MovieState 1
.syscall MovieStop 0
main:
  push_i8 3
  syscall ExitMode
CALLS
  ret
play:
  init_stack 1 0
  push_stack -2
  push_i8 1
  syscall Movie
  push_string "started"
  push_return
  syscall Debmess
  push_i8 0
  pop_global 0
wait:
  push_i8 0
  syscall MovieState
  push_return
  jz done
  syscall ThreadNext
  push_global 0
  push_i8 1
  add
  pop_global 0
  push_global 0
  push_i16 STOP
  eq
  jz wait
  syscall MovieStop
  push_string "stopped"
  push_i8 0
  syscall MovieState
  push_return
  syscall Debmess
done:
  push_string "movie ended"
  push_global 0
  syscall Debmess
  ret
)";
  std::string stop = std::to_string(stop_after > 0 ? stop_after : -1);
  script.replace(script.find("STOP"), 4, stop);
  script.replace(script.find("CALLS\n"), 6, calls);
  return script;
}

class MovieProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(process_test::velk_binary())) GTEST_SKIP() << "velk binary not built";
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    wmv_ = make_wmv();
    mpeg_ = make_mpeg1();
    mp4_ = make_mp4();
    ASSERT_FALSE(wmv_.empty() || mpeg_.empty() || mp4_.empty());
    game_ = fs::temp_directory_path() / ("velk_movie_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(game_);
    fs::create_directories(game_ / "dump");
    packtool::PackWriter pack;
    pack.add("op.wmv", read_bytes(wmv_));
    pack.add("op.mpg", read_bytes(mpeg_));
    pack.add("op.mp4", read_bytes(mp4_));
    ASSERT_TRUE(pack.write_file(game_ / "movie.bin"));
  }
  void TearDown() override {
    if (!game_.empty()) fs::remove_all(game_);
  }
  void write_script(const std::string& source) {
    auto written = hcbasm::assemble_to_file(source, game_ / "game.hcb");
    ASSERT_TRUE(written) << written.error().alternate();
  }

  fs::path wmv_, mpeg_, mp4_, game_;
};

// Every other pixel of a 640x480 dump: the 320x240 movie picture it shows.
std::vector<std::uint8_t> half(const process_test::Picture& p) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < p.height; y += 2)
    for (int x = 0; x < p.width; x += 2)
      for (int c = 0; c < 4; ++c)
        out.push_back(c == 3 ? 255 : p.rgba[(std::size_t(y) * p.width + x) * 4 + c]);
  return out;
}

// The top-left 320x240 of a dump: an MP4 picture is drawn at its own size.
std::vector<std::uint8_t> top_left(const process_test::Picture& p) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x)
      for (int c = 0; c < 4; ++c)
        out.push_back(c == 3 ? 255 : p.rgba[(std::size_t(y) * p.width + x) * 4 + c]);
  return out;
}

TEST_F(MovieProcess, ScriptPlaysEachMovieAndResumesAfterIt) {
  write_script(movie_script(0));
  // Every other frame: a busy machine draws few frames in a movie's two seconds.
  std::string out = run_velk(game_, "VELK_DUMP_FRAMES=" + process_test::dump_list(2, 900, 2) +
                                        " VELK_DUMP_DIR='" + (game_ / "dump").string() + "'");
  auto at = [&](const std::string& text, std::size_t from = 0) { return out.find(text, from); };
  std::size_t first = at("DEBUG => started: True");
  ASSERT_NE(first, std::string::npos) << out;
  std::size_t first_end = at("DEBUG => movie ended:", first);
  ASSERT_NE(first_end, std::string::npos) << out;
  std::size_t second = at("DEBUG => started: True", first_end);
  ASSERT_NE(second, std::string::npos) << out;
  std::size_t second_end = at("DEBUG => movie ended:", second);
  ASSERT_NE(second_end, std::string::npos) << out;
  std::size_t third = at("DEBUG => started: True", second_end);
  ASSERT_NE(third, std::string::npos) << out;
  EXPECT_NE(at("DEBUG => movie ended:", third), std::string::npos) << out;
  EXPECT_EQ(at("[ERROR]"), std::string::npos) << out;

  // Dumped frames show pictures of the two movies.
  auto wmv_refs = reference_frames(wmv_, 320, 240);
  auto mpeg_refs = reference_frames(mpeg_, 320, 240);
  auto mp4_refs = reference_frames(mp4_, 320, 240);
  int wmv_shown = 0, mpeg_shown = 0, mp4_shown = 0;
  for (const auto& entry : fs::directory_iterator(game_ / "dump")) {
    auto picture = process_test::Picture::load(entry.path());
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 640);
    std::vector<std::uint8_t> movie = half(*picture);
    if (closest_reference(movie, wmv_refs) < 4.0) wmv_shown += 1;
    if (closest_reference(movie, mpeg_refs) < 4.0) mpeg_shown += 1;
    if (closest_reference(top_left(*picture), mp4_refs) < 4.0) mp4_shown += 1;
  }
  EXPECT_GE(wmv_shown, 3);
  EXPECT_GE(mpeg_shown, 3);
  EXPECT_GE(mp4_shown, 3);
}

// Each kind of movie stopped early, then a movie replaced by another while it
// plays and stopped in turn: a stop is no fault, so the log holds no error and
// no warning about movies (a stopped MPEG movie's last picture is cut in the
// middle, which is not reported); the frames dumped while each movie played
// show its pictures (scripts/tsan.sh runs this on its ThreadSanitizer build).
TEST_F(MovieProcess, MovieStopEndsEachMovieEarlyWithoutAFault) {
  write_script(movie_script(10, {"movie\\\\op.wmv", "movie/op.mpg", "movie/op.mp4"}, true));
  // Debug level: each dumped frame is logged, which places it among the Debmess lines.
  std::string out = run_velk(game_, "VELK_LOG=debug VELK_DUMP_FRAMES=" + process_test::dump_list(1, 600) +
                                        " VELK_DUMP_DIR='" + (game_ / "dump").string() + "'");
  std::size_t stopped = 0;
  for (int movie = 0; movie < 4; ++movie) {
    stopped = out.find("DEBUG => stopped: Nil", stopped + 1);
    ASSERT_NE(stopped, std::string::npos) << movie << ": " << out;
  }
  EXPECT_NE(out.find("DEBUG => replaced", stopped), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUG => movie ended: Int(10)"), std::string::npos) << out;
  EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out;
  EXPECT_EQ(out.find("slice decode error"), std::string::npos) << out;
  // Every warning: the game folder has no cursor files, which one says, and a
  // busy machine (or a sanitizer build) may leave the sound output short.
  // (The engine sums up such shortness at exit: "audio output underruns".)
  for (std::size_t at = out.find("[WARN]"); at != std::string::npos; at = out.find("[WARN]", at + 1)) {
    const std::string_view line = std::string_view(out).substr(at, 200);
    const bool expected = line.starts_with("[WARN][velk::utils::file]") ||
                          line.starts_with("[WARN][velk::velk_audio::output]") ||
                          (line.starts_with("[WARN][velk::velk_audio::engine]") &&
                           line.find("audio output underruns: ") != std::string_view::npos);
    EXPECT_TRUE(expected) << out.substr(at, 200);
  }

  // The frames between each movie's start and its stop: the WMV, the MPEG,
  // the MP4, then the WMV again (after it replaced the MP4).
  const auto steps = process_test::log_steps(out);
  const std::vector<std::vector<std::uint8_t>> refs[] = {
      reference_frames(wmv_, 320, 240), reference_frames(mpeg_, 320, 240), reference_frames(mp4_, 320, 240)};
  const int kinds[] = {0, 1, 2, 0};
  std::size_t from = 0;
  for (int movie = 0; movie < 4; ++movie) {
    SCOPED_TRACE(movie);
    const auto start = process_test::find_debug(steps, "started: True", from);
    ASSERT_TRUE(start);
    const auto stop = process_test::find_debug(steps, "stopped: Nil", *start);
    ASSERT_TRUE(stop);
    from = *stop;
    int shown = 0;
    for (int frame : process_test::frames_between(steps, *start, *stop)) {
      auto picture = process_test::Picture::load(game_ / "dump" / process_test::dump_name(frame));
      ASSERT_TRUE(picture) << frame;
      const auto movie_part = kinds[movie] == 2 ? top_left(*picture) : half(*picture);
      if (closest_reference(movie_part, refs[kinds[movie]]) < 4.0) shown += 1;
    }
    EXPECT_GE(shown, 1) << out;
  }
}

// Movie files cut short play to the cut and end with one warning each, naming
// the file and where its data ended; FFmpeg's own messages about them (and
// about an MP4 file without its index) come in velk's log format, not as
// FFmpeg's console lines.
TEST_F(MovieProcess, CutShortMoviesWarnOnceAndFfmpegSpeaksThroughTheLog) {
  packtool::PackWriter pack;
  for (const fs::path& whole : {wmv_, mpeg_, mp4_}) {
    std::vector<std::uint8_t> cut = read_bytes(whole);
    cut.resize(cut.size() / 2 + 7);
    pack.add("cut" + whole.extension().string(), cut);
  }
  // The index (moov) of this one is at the end: cut, it cannot be opened.
  fs::path late_index =
      make_movie("late_index.mp4", "-c:v libx264 -preset veryfast -pix_fmt yuv420p -an -f mp4");
  ASSERT_FALSE(late_index.empty());
  std::vector<std::uint8_t> no_index = read_bytes(late_index);
  no_index.resize(no_index.size() / 2);
  pack.add("no_index.mp4", no_index);
  ASSERT_TRUE(pack.write_file(game_ / "movie.bin"));
  write_script(movie_script(0, {"movie/cut.wmv", "movie/cut.mpg", "movie/cut.mp4", "movie/no_index.mp4"}));
  std::string out = run_velk(game_, "");
  ASSERT_NE(out.find("DEBUG => started: Nil"), std::string::npos) << out;  // no_index.mp4
  for (const char* name : {"cut.wmv", "cut.mpg", "cut.mp4"}) {
    const std::string warning = std::string(name) + " is cut short: its data ends after picture ";
    const std::size_t at = out.find(warning);
    ASSERT_NE(at, std::string::npos) << name << ": " << out;
    EXPECT_EQ(out.find(warning, at + 1), std::string::npos) << name << ": " << out;
    EXPECT_NE(out.rfind("[WARN][velk::subsystem::resources::videoplayer::threaded] : ", at),
              std::string::npos);
  }
  EXPECT_NE(out.find("[ERROR][velk::ffmpeg] : \n    -> [mov,mp4,m4a,3gp,3g2,mj2] moov atom not found"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(" @ 0x"), std::string::npos) << out;  // FFmpeg's console form
  // The cut MPEG movie's damaged last picture is said by the cut warning alone.
  EXPECT_EQ(out.find("slice decode error"), std::string::npos) << out;
}

// The frame counts of "movie ended" lines, in order; -1 for a movie the script stopped.
std::vector<int> ended_after(const std::string& out) {
  std::vector<int> frames;
  bool stopped = false;  // "stopped" comes before the movie's "movie ended"
  const std::regex line(R"(DEBUG => (stopped|movie ended: Int\((\d+)\)))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    if (!(*it)[2].matched) {
      stopped = true;
      continue;
    }
    frames.push_back(stopped ? -1 : std::stoi((*it)[2].str()));
    stopped = false;
  }
  return frames;
}

// An MPEG movie whose third video packet's time stamp lies 10 hours on (the
// ffmpeg-made one, and the shared media's MPEG-1 file when it is there): the
// script waiting on MovieState sees it end about when its pictures run out,
// as the intact movie, played before and after it, does.
TEST_F(MovieProcess, AMovieWithOneTimeStampHoursOnEndsWithItsPictures) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> movies = {{"op", read_bytes(mpeg_)}};
  const fs::path shared = fs::path(VELK_SHARED_DIR) / "media" / "mpeg" / "wine_quartz_test2.mpg";
  if (fs::exists(shared)) movies.emplace_back("wine", read_bytes(shared));
  packtool::PackWriter pack;
  std::vector<std::string> paths;
  for (auto& [name, intact] : movies) {
    std::vector<std::uint8_t> jumped = intact;
    const std::optional<std::size_t> pts = video_pts_offset(jumped, 3);
    ASSERT_TRUE(pts) << name;
    move_pts(&jumped[*pts], std::int64_t{10} * 3600 * 90000);
    pack.add(name + ".mpg", intact);
    pack.add(name + "_jump.mpg", jumped);
    for (const char* suffix : {"", "_jump", ""}) paths.push_back("movie/" + name + suffix + ".mpg");
  }
  ASSERT_TRUE(pack.write_file(game_ / "movie.bin"));
  // A movie still playing after 3000 frames (50 s at 60 per second) is stopped,
  // so that the run ends in its time either way.
  write_script(movie_script(3000, paths));
  const std::string out = run_velk(game_, "");
  const std::vector<int> frames = ended_after(out);
  ASSERT_EQ(frames.size(), paths.size()) << out;
  for (std::size_t i = 0; i < movies.size(); ++i) {
    SCOPED_TRACE(movies[i].first);
    const int intact = std::max(frames[3 * i], frames[3 * i + 2]);
    const int jumped = frames[3 * i + 1];
    std::printf("%s: intact movie ended after %d and %d frames, the one with the jump after %d\n",
                movies[i].first.c_str(), frames[3 * i], frames[3 * i + 2], jumped);
    EXPECT_GT(intact, 0);
    EXPECT_GT(jumped, 0) << "stopped after 3000 frames";
    EXPECT_LE(jumped, 2 * intact);
  }
  EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out;
}

// Plays each movie of `paths` from a fresh timer, says "movie opened" with
// the game time at the next step (the Movie call decodes the movie's whole
// sound, which that step waited for) and, when MovieState turns 0, "movie
// ended" with the game time it took in all (ms); a movie still playing after
// 40 s is stopped first.
std::string timed_movie_script(const std::vector<std::string>& paths) {
  std::string calls;
  for (const std::string& path : paths) calls += "  push_string \"" + path + "\"\n  call play\n";
  std::string script = R"(
.title "Movie times"
.mode 5
.syscall ExitMode 1
.syscall Debmess 2
.syscall ThreadNext 0
.syscall Movie 2
.syscall MovieState 1
.syscall MovieStop 0
.syscall TimerSet 2
.syscall TimerGet 2
main:
  push_i8 3
  syscall ExitMode
CALLS
  ret
play:
  init_stack 1 0
  push_i8 0
  push_i32 100000
  syscall TimerSet
  push_stack -2
  push_i8 1
  syscall Movie
  syscall ThreadNext
  push_string "movie opened"
  push_i8 0
  push_nil
  syscall TimerGet
  push_return
  syscall Debmess
wait:
  push_i8 0
  syscall MovieState
  push_return
  jz done
  syscall ThreadNext
  push_i8 0
  push_nil
  syscall TimerGet
  push_return
  push_i32 40000
  gt
  jz wait
  syscall MovieStop
done:
  push_string "movie ended"
  push_i8 0
  push_nil
  syscall TimerGet
  push_return
  syscall Debmess
  ret
)";
  script.replace(script.find("CALLS\n"), 6, calls);
  return script;
}

// The game times of the "movie ended" (or other `what`) lines, in order.
std::vector<int> ended_at(const std::string& out, const std::string& what = "ended") {
  std::vector<int> ms;
  const std::regex line("DEBUG => movie " + what + R"(: Int\((\d+)\))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    ms.push_back(std::stoi((*it)[1].str()));
  return ms;
}

// The 33-bit time stamp in five bytes of an MPEG stream.
std::int64_t stamp_at(const std::vector<std::uint8_t>& ps, std::size_t at) {
  return std::int64_t{ps[at] >> 1 & 7} << 30 | std::int64_t{ps[at + 1]} << 22 |
         std::int64_t{ps[at + 2] >> 1} << 15 | std::int64_t{ps[at + 3]} << 7 | ps[at + 4] >> 1;
}

// A movie of a game-time table, and what its game time must be. A movie's
// clock starts in its Movie call, once the open's work is done, so its play
// lies between two measures: from the first step after the call to its end
// (the game time of the call's work and of the frame after it left out: it
// checks the play is not too long) and from the call's own step to its end
// (the frame after the call, through which the movie plays, kept in: it
// checks the play is not too short). A Movie call slowed by a busy machine
// (up to 2 s seen) thus weighs on no upper bound, and a frame after it
// delayed as long (875 ms seen) on no lower one.
struct TimedMovie {
  std::string name;
  std::vector<std::uint8_t> bytes;
  const char* intact = nullptr;  // the movie whose play this one keeps (within 15 %), if any
  // The movie within twice whose longest play (and 15 %) this one ends, if any.
  const char* under_twice = nullptr;
  int at_least_ms = 0;     // of game time from the Movie call
  int below_ms = 40000;    // the script stops a movie at 40 s
  bool jump_said = false;  // the log says the picture times jump
  // If set: the play lasts this within 15 %, and no more above it than the
  // intact movies played again were late on theirs.
  int pictures_ms = 0;
};

// Plays the movies of `cases` in one run, then the intact ones named in
// `again` once more (the first movie of a run also pays for the start of the
// sound), and checks each one's play and jump line. The bounds take what the
// machine delivered into account: the spread of the intact movies' own plays
// and how late they ended past their pictures.
void expect_movie_times(const fs::path& game, const std::vector<TimedMovie>& cases,
                        const std::vector<std::string>& again) {
  packtool::PackWriter pack;
  std::vector<std::string> paths;
  for (const TimedMovie& c : cases) {
    pack.add(c.name, c.bytes);
    paths.push_back("movie/" + c.name);
  }
  for (const std::string& name : again) paths.push_back("movie/" + name);
  ASSERT_TRUE(pack.write_file(game / "movie.bin"));
  auto assembled = hcbasm::assemble_to_file(timed_movie_script(paths), game / "game.hcb");
  ASSERT_TRUE(assembled) << assembled.error().alternate();
  const std::string out = run_velk(game, "");
  const std::vector<int> ms = ended_at(out), opened = ended_at(out, "opened");
  ASSERT_EQ(ms.size(), paths.size()) << out;
  ASSERT_EQ(opened.size(), paths.size()) << out;
  std::vector<int> play(paths.size());
  std::map<std::string, std::pair<int, int>> played;  // the shortest and longest play
  for (std::size_t i = 0; i < paths.size(); ++i) {
    play[i] = ms[i] - opened[i];
    auto it = played.try_emplace(paths[i].substr(6), play[i], play[i]).first;
    it->second = {std::min(it->second.first, play[i]), std::max(it->second.second, play[i])};
  }
  int late = 0;  // how far past its pictures an intact movie played again ended
  for (const TimedMovie& c : cases)
    if (c.pictures_ms > 0 && std::ranges::find(again, c.name) != again.end())
      late = std::max(late, played.at(c.name).second - c.pictures_ms);
  std::printf("the intact movies ended up to %d ms past their pictures\n", late);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TimedMovie& c = cases[i];
    SCOPED_TRACE(c.name);
    std::printf("%s: ended after %d ms of game time, the next step after the Movie call at %d ms\n",
                c.name.c_str(), ms[i], opened[i]);
    EXPECT_GE(ms[i], c.at_least_ms);
    EXPECT_LT(ms[i], c.below_ms);
    EXPECT_LT(ms[i], 40000) << "stopped";
    if (c.intact != nullptr) {
      // 15 % either way, and as much again as the intact movie's own plays
      // differed: a busy machine stretches one play by seconds and not the next.
      const auto [shortest, longest] = played.at(c.intact);
      const int spread = longest - shortest;
      EXPECT_GE(ms[i], shortest * 85 / 100 - spread) << c.intact << ": " << shortest << " to " << longest;
      EXPECT_LE(play[i], longest * 115 / 100 + spread) << c.intact << ": " << shortest << " to " << longest;
    }
    if (c.pictures_ms > 0) {
      EXPECT_GE(ms[i], c.pictures_ms * 85 / 100);
      EXPECT_LE(play[i], c.pictures_ms * 115 / 100 + late);
    }
    if (c.under_twice != nullptr) {
      // Two clips joined play twice the intact one's pictures, with the same
      // allowance as the other rows.
      const auto [shortest, longest] = played.at(c.under_twice);
      EXPECT_LE(play[i], 2 * longest * 115 / 100 + (longest - shortest)) << c.under_twice;
    }
    EXPECT_EQ(out.find(c.name + " jump from") != std::string::npos, c.jump_said) << out;
  }
  for (std::size_t i = cases.size(); i < paths.size(); ++i)
    std::printf("%s, again: ended after %d ms of game time, the next step after the Movie call at %d ms\n",
                paths[i].c_str(), ms[i], opened[i]);
  EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out;
}

// Movies whose time stamps are valid but unusual, or damaged, play for the
// game time their pictures take: a still held 10 s in an MPEG movie keeps its
// time (and its sound plays to its end); a WMV movie whose first picture is
// stamped near the top of 32 bits, or whose times wrap there, plays at its
// pace (not pinned at the top and rushed); an MPEG movie crossing the wrap of
// its 33-bit stamps plays on without a jump said in the log; one stamp 10
// hours on still ends on time.
TEST_F(MovieProcess, MovieTimesFollowTheStreamsOwnClock) {
  constexpr std::uint32_t kTop = 0xFFFFFFFF;
  const fs::path wmv = make_movie_from(
      "times_8s.wmv",
      "-f lavfi -i testsrc2=size=160x120:rate=25:duration=8 -f lavfi -i sine=frequency=440:duration=8 "
      "-c:v wmv2 -b:v 400k -c:a wmav2 -b:a 64k -f asf");
  const fs::path mpeg = make_movie_from(
      "times_4s.mpg",
      "-f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -f lavfi -i sine=frequency=440:duration=4 "
      "-c:v mpeg1video -q:v 4 -c:a mp2 -b:a 64k -f mpeg");
  // 1 s of motion, its last picture held 10 s, 1 s more; 12 s of sound.
  const fs::path still = make_movie_from(
      "times_still.mpg",
      "-f lavfi -i \"testsrc2=size=160x120:rate=25:duration=2,setpts='if(gte(N\\,25)\\,PTS+10/TB\\,PTS)'\" "
      "-f lavfi -i sine=frequency=440:duration=12 -fps_mode passthrough "
      "-c:v mpeg1video -q:v 4 -c:a mp2 -b:a 64k -f mpeg");
  ASSERT_FALSE(wmv.empty() || mpeg.empty() || still.empty());

  const std::vector<std::uint8_t> wmv_bytes = read_bytes(wmv), mpeg_bytes = read_bytes(mpeg);
  const std::optional<AsfTimes> asf = asf_times(wmv_bytes);
  ASSERT_TRUE(asf);
  const AsfTimes::Payload* first_picture = nullptr;
  for (const auto& p : asf->presentation_times)
    if (p.stream == asf->video_stream && first_picture == nullptr) first_picture = &p;
  ASSERT_NE(first_picture, nullptr);
  auto is_first_picture = [&](const AsfTimes::Payload& p) {
    return p.stream == first_picture->stream && p.object == first_picture->object;
  };
  // The first picture's time (after the preroll) damaged to 2^32 - 5000 ms.
  std::vector<std::uint8_t> wmv_top = wmv_bytes;
  for (const auto& p : asf->presentation_times)
    if (is_first_picture(p)) put_u32le(wmv_top, p.at, kTop - 4999 + asf->preroll_ms);
  // Every time moved on so that the first picture's lies 1 s below the top.
  std::vector<std::uint8_t> wmv_wrap = wmv_bytes;
  const std::uint32_t shift = kTop - 999 - get_u32le(wmv_bytes, first_picture->at);
  for (std::size_t at : asf->send_times) put_u32le(wmv_wrap, at, get_u32le(wmv_bytes, at) + shift);
  for (const auto& p : asf->presentation_times) put_u32le(wmv_wrap, p.at, get_u32le(wmv_bytes, p.at) + shift);
  // Every MPEG stamp moved on so that the first picture's lies 1 s below 2^33.
  std::vector<std::uint8_t> mpeg_wrap = mpeg_bytes;
  const std::vector<std::size_t> stamps = mpeg1_stamp_offsets(mpeg_bytes);
  const std::optional<std::size_t> first_pts = video_pts_offset(mpeg_bytes, 1);
  ASSERT_TRUE(first_pts);
  ASSERT_GT(stamps.size(), 10u);
  const std::int64_t ticks = (std::int64_t{1} << 33) - 90000 - stamp_at(mpeg_bytes, *first_pts);
  for (std::size_t at : stamps) move_pts(&mpeg_wrap[at], ticks);
  // One video stamp 10 hours on.
  std::vector<std::uint8_t> mpeg_jump = mpeg_bytes;
  const std::optional<std::size_t> third = video_pts_offset(mpeg_jump, 3);
  ASSERT_TRUE(third);
  move_pts(&mpeg_jump[*third], std::int64_t{10} * 3600 * 90000);

  expect_movie_times(game_,
                     {
                         {"intact.wmv", wmv_bytes, nullptr, nullptr, 0, 40000, false, 7960},
                         {"top.wmv", wmv_top, "intact.wmv", nullptr, 0, 40000, true},
                         {"wrap.wmv", wmv_wrap, "intact.wmv"},
                         {"still.mpg", read_bytes(still), nullptr, nullptr, 0, 40000, false, 11960},
                         {"intact.mpg", mpeg_bytes, nullptr, nullptr, 0, 40000, false, 3960},
                         {"wrap.mpg", mpeg_wrap, "intact.mpg"},
                         {"jump.mpg", mpeg_jump, "intact.mpg", nullptr, 0, 40000, true},
                     },
                     {"intact.wmv", "intact.mpg"});
}

// A long forward step of a picture's stamp is a held still only when the
// stream around it says that time passed: in an MPEG-1 program stream
// and an MPEG-2 transport stream, a damaged last stamp (10 hours or 100 s
// on, alone or with a middle one) and two clips joined end to end, the
// second an hour later, end within twice the intact movie's time with their
// one jump line; a middle stamp 6 s on whose sound runs past it keeps the
// intact movie's time, with its one jump line. A still held 10 s keeps its
// time: before 36 s of sound only (so that the file's end holds no picture)
// or 8 s of it, with no sound (the pictures after it carry on from its new
// time), and with its sound past 1 MiB (six tracks in the program stream, a
// constant rate in the transport stream); in the program stream also one
// whose sound ends inside it, one before a clip whose stamps start again,
// and a slideshow of three stills with sound throughout; in the transport
// stream one whose sound stamps under it are 10 hours on.
void expect_mpeg_times_trust_no_single_stamp(const fs::path& game, const std::string& ext,
                                             const std::string& codecs) {
  const fs::path a = make_times_clip("times_a." + ext, codecs + " -b:a 64k");
  const fs::path b = make_times_clip("times_b." + ext, codecs + " -b:a 64k -output_ts_offset 3600");
  // The sound goes on 36 s or 8 s after the last picture.
  auto still = [&](int sound_seconds) {
    return make_still_clip("times_still_" + std::to_string(sound_seconds) + "." + ext, sound_seconds,
                           codecs + " -b:a 128k");
  };
  const fs::path still_36 = still(48), still_8 = still(20);
  const fs::path silent = make_still_clip("times_still_silent." + ext, 0, codecs);
  // Sound of 12 s past 1 MiB between the picture before the still and the
  // third after it: at a constant rate in the transport stream; in six tracks
  // in the program stream, whose packs declare the rate of 8 Mbit/s of video
  // (so that its size at that rate holds not 12 s but a moment).
  const std::string six_tracks = "-map 0:v -map 1:a -map 1:a -map 1:a -map 1:a -map 1:a -map 1:a ";
  const fs::path big_sound = make_still_clip(
      "times_still_big_sound." + ext, 12,
      ext == "ts" ? codecs + " -b:a 192k -muxrate 2M" : six_tracks + codecs + " -b:a 384k -b:v 8M");
  ASSERT_FALSE(a.empty() || b.empty() || still_36.empty() || still_8.empty() || silent.empty() ||
               big_sound.empty());
  constexpr int kStillMs = 11960;  // from the first picture to the last

  const std::vector<std::uint8_t> intact = read_bytes(a);
  const std::vector<std::size_t> stamps = video_pts_offsets(intact);
  ASSERT_GT(stamps.size(), 10u);
  constexpr std::int64_t kHours10 = std::int64_t{10} * 3600 * 90000;
  auto moved = [&](std::initializer_list<std::pair<std::size_t, std::int64_t>> moves) {
    std::vector<std::uint8_t> bytes = intact;
    for (const auto& [at, ticks] : moves) move_pts(&bytes[at], ticks);
    return bytes;
  };
  std::vector<std::uint8_t> joined = intact;
  const std::vector<std::uint8_t> later = read_bytes(b);
  joined.insert(joined.end(), later.begin(), later.end());
  // The still's tenth stamp 6 s on: its sound runs on past it.
  const std::vector<std::uint8_t> still_8_bytes = read_bytes(still_8);
  std::vector<std::uint8_t> middle_6s = still_8_bytes;
  const std::vector<std::size_t> still_stamps = video_pts_offsets(still_8_bytes);
  ASSERT_GT(still_stamps.size(), 10u);
  move_pts(&middle_6s[still_stamps[10]], 6 * 90000);
  const std::string in = "intact." + ext, still_in = "still_sound_8s." + ext;
  std::vector<TimedMovie> rows = {
      {"still_silent." + ext, read_bytes(silent), nullptr, nullptr, 0, 40000, false, kStillMs},
      {"still_big_sound." + ext, read_bytes(big_sound), nullptr, nullptr, 0, 40000, false, kStillMs},
      {"middle_6s." + ext, middle_6s, still_in.c_str(), nullptr, 0, 40000, true},
  };
  if (ext == "ts") {
    // The sound stamps between the still's two pictures 10 hours on.
    std::vector<std::uint8_t> damaged_sound = still_8_bytes;
    const std::vector<std::int64_t> sorted = [&] {
      std::vector<std::int64_t> ms = video_stamps_ms(still_8_bytes);
      std::sort(ms.begin(), ms.end());
      return ms;
    }();
    const auto gap = std::adjacent_find(sorted.begin(), sorted.end(),
                                        [](std::int64_t x, std::int64_t y) { return y - x > 5000; });
    ASSERT_NE(gap, sorted.end());
    int moved = 0;
    for (std::size_t at : audio_pts_offsets(damaged_sound)) {
      const std::int64_t ms = stamp_at(damaged_sound, at) / 90;
      if (ms > gap[0] + 100 && ms < gap[1] - 100) {
        move_pts(&damaged_sound[at], std::int64_t{10} * 3600 * 90000);
        ++moved;
      }
    }
    ASSERT_GT(moved, 10);
    rows.push_back({"still_sound_damaged.ts", damaged_sound, nullptr, nullptr, 0, 40000, false, kStillMs});
  } else {
    // 4 s of pictures, the 50th held 10 s; 4 s of sound.
    const fs::path sound_ends = make_movie_from(
        "times_sound_ends_in_still." + ext,
        "-f lavfi -i \"testsrc2=size=160x120:rate=25:duration=4,setpts='if(gte(N\\,50)\\,PTS+10/TB\\,PTS)'\" "
        "-f lavfi -i sine=frequency=440:duration=4 -fps_mode passthrough " +
            codecs + " -b:a 128k");
    // Three pictures held 6, 7 and 8 s, a fourth; 24 s of sound.
    const fs::path slideshow = make_movie_from(
        "times_slideshow." + ext,
        "-f lavfi -i \"testsrc2=size=160x120:rate=25:duration=0.16,"
        "setpts='if(gte(N\\,3)\\,21/TB\\,if(gte(N\\,2)\\,13/TB\\,if(gte(N\\,1)\\,6/TB\\,0)))'\" "
        "-f lavfi -i sine=frequency=440:duration=24 -fps_mode passthrough " +
            codecs + " -b:a 128k");
    ASSERT_FALSE(sound_ends.empty() || slideshow.empty());
    std::vector<std::uint8_t> restart = read_bytes(still_8);
    restart.insert(restart.end(), intact.begin(), intact.end());
    rows.push_back(
        {"sound_ends_in_still." + ext, read_bytes(sound_ends), nullptr, nullptr, 0, 40000, false, 13960});
    rows.push_back({"still_then_restart." + ext, restart, nullptr, nullptr, 0, 40000, true, kStillMs + 4000});
    rows.push_back({"slideshow." + ext, read_bytes(slideshow), nullptr, nullptr, 0, 40000, false, 21000});
  }
  std::vector<TimedMovie> table = {
      {in, intact, nullptr, nullptr, 0, 40000, false, 3960},
      {"last_10h." + ext, moved({{stamps.back(), kHours10}}), nullptr, in.c_str(), 0, 40000, true},
      {"last_100s." + ext, moved({{stamps.back(), 100 * 90000}}), nullptr, in.c_str(), 0, 40000, true},
      {"last_and_middle_10h." + ext,
       moved({{stamps.back(), kHours10}, {stamps[stamps.size() / 2], kHours10}}), nullptr, in.c_str(), 0,
       40000, true},
      {"joined." + ext, joined, nullptr, in.c_str(), 0, 40000, true},
      {"still_sound_36s." + ext, read_bytes(still_36), nullptr, nullptr, 0, 40000, false, kStillMs},
      {still_in, still_8_bytes, nullptr, nullptr, 0, 40000, false, kStillMs},
  };
  table.insert(table.end(), rows.begin(), rows.end());
  expect_movie_times(game, table, {in, still_in});
}

TEST_F(MovieProcess, MpegTimesTrustNoSingleStampInAProgramStream) {
  expect_mpeg_times_trust_no_single_stamp(game_, "mpg", "-c:v mpeg1video -q:v 4 -c:a mp2 -f mpeg");
}

TEST_F(MovieProcess, MpegTimesTrustNoSingleStampInATransportStream) {
  expect_mpeg_times_trust_no_single_stamp(game_, "ts", "-c:v mpeg2video -q:v 4 -c:a mp2 -f mpegts");
}

// A few rows of each axis of the long-step grid (tools/moviegrid), played
// by the real program: runs of four stamps moved 10 hours on (a transport
// stream with B pictures) and 23.3 s on (an MPEG-1 program stream), and one
// moved back 6 s, keep the intact movie's time with a jump said; a 5.5 s
// still whose only sound is AC-3 (a DVD-style program stream with B
// pictures) and a silent still on a transport stream's last picture keep
// their time; two AC-3 clips an hour apart end within twice one clip; a
// silent slideshow of three pictures 5.5 s apart keeps its time.
TEST_F(MovieProcess, LongStepsOfEachKindPlayForTheirTime) {
  const std::string ts_b = "-c:v mpeg2video -q:v 4 -bf 2 -c:a mp2 -b:a 64k -f mpegts";
  const std::string ps1 = "-c:v mpeg1video -q:v 4 -c:a mp2 -b:a 64k -f mpeg";
  const std::string vob_ac3 = "-c:v mpeg2video -q:v 4 -bf 2 -c:a ac3 -b:a 192k -f vob";
  const fs::path ts = make_times_clip("steps_b.ts", ts_b), mpg = make_times_clip("steps_a.mpg", ps1);
  const fs::path ac3_a = make_times_clip("steps_ac3_a.vob", vob_ac3);
  const fs::path ac3_b = make_times_clip("steps_ac3_b.vob", vob_ac3 + " -output_ts_offset 3604");
  const fs::path still_ac3 = make_movie_from(
      "steps_still_ac3.vob",
      "-f lavfi -i \"testsrc2=size=160x120:rate=25:duration=2,setpts='if(gte(N\\,25)\\,PTS+5.5/TB\\,PTS)'\" "
      "-f lavfi -i sine=frequency=440:duration=8 -fps_mode passthrough " +
          vob_ac3);
  const fs::path last_still = make_movie_from(
      "steps_last_still.ts",
      "-f lavfi -i \"testsrc2=size=160x120:rate=25:duration=2,setpts='if(gte(N\\,49)\\,PTS+6/TB\\,PTS)'\" "
      "-fps_mode passthrough -c:v mpeg2video -q:v 4 -f mpegts");
  const fs::path slideshow =
      make_movie_from("steps_slideshow.ts",
                      "-f lavfi -i \"testsrc2=size=160x120:rate=25:duration=0.12,setpts='5.5*N/TB'\" "
                      "-fps_mode passthrough -c:v mpeg2video -q:v 4 -f mpegts");
  ASSERT_FALSE(ts.empty() || mpg.empty() || ac3_a.empty() || ac3_b.empty() || still_ac3.empty() ||
               last_still.empty() || slideshow.empty());
  const std::vector<std::uint8_t> ts_bytes = read_bytes(ts), mpg_bytes = read_bytes(mpg);
  auto moved = [](std::vector<std::uint8_t> bytes, std::size_t first, std::size_t count, std::int64_t ticks) {
    const std::vector<std::size_t> stamps = video_pts_offsets(bytes);
    for (std::size_t i = first; i < first + count && i < stamps.size(); ++i)
      move_pts(&bytes[stamps[i]], ticks);
    return bytes;
  };
  const std::size_t ts_middle = video_pts_offsets(ts_bytes).size() / 2;
  const std::size_t mpg_middle = video_pts_offsets(mpg_bytes).size() / 2;
  std::vector<std::uint8_t> joined = read_bytes(ac3_a);
  const std::vector<std::uint8_t> later = read_bytes(ac3_b);
  joined.insert(joined.end(), later.begin(), later.end());
  expect_movie_times(game_,
                     {
                         {"steps_b.ts", ts_bytes, nullptr, nullptr, 0, 40000, false, 3960},
                         {"steps_a.mpg", mpg_bytes, nullptr, nullptr, 0, 40000, false, 3960},
                         {"run4_10h.ts", moved(ts_bytes, ts_middle, 4, std::int64_t{10} * 3600 * 90000),
                          "steps_b.ts", nullptr, 0, 40000, true},
                         {"run4_23s.mpg", moved(mpg_bytes, mpg_middle, 4, std::int64_t{1} << 21),
                          "steps_a.mpg", nullptr, 0, 40000, true},
                         {"back_6s.mpg", moved(mpg_bytes, mpg_middle, 1, -6 * 90000), "steps_a.mpg", nullptr,
                          0, 40000, true},
                         {"still_ac3.vob", read_bytes(still_ac3), nullptr, nullptr, 0, 40000, false, 7460},
                         {"last_still.ts", read_bytes(last_still), nullptr, nullptr, 0, 40000, false, 7960},
                         {"joined_ac3.vob", joined, nullptr, "steps_a.mpg", 0, 40000, true},
                         {"slideshow.ts", read_bytes(slideshow), nullptr, nullptr, 0, 40000, false, 11000},
                     },
                     {"steps_b.ts", "steps_a.mpg"});
}

// Reads a wave-driver capture (WAVE_FORMAT_EXTENSIBLE) as mono floats through sox.
std::vector<float> captured_mono(const fs::path& wav, std::uint32_t rate) {
  std::vector<std::uint8_t> raw = command_output("sox '" + wav.string() + "' -t raw -e float -b 32 -c 1 -r " +
                                                 std::to_string(rate) + " - 2>/dev/null");
  std::vector<float> out(raw.size() / 4);
  std::memcpy(out.data(), raw.data(), out.size() * 4);
  return out;
}

// Upward crossings per second in [from, to), with hysteresis.
double frequency(const std::vector<float>& s, std::size_t from, std::size_t to, std::uint32_t rate) {
  std::vector<std::size_t> ups;
  bool low = false;
  for (std::size_t i = from; i < to && i < s.size(); ++i) {
    if (s[i] < -0.02f) low = true;
    if (low && s[i] > 0.02f) {
      ups.push_back(i);
      low = false;
    }
  }
  return ups.size() < 2 ? 0.0 : double(ups.size() - 1) * rate / double(ups.back() - ups.front());
}

TEST_F(MovieProcess, WaveDriverCapturesEachMoviesSine) {
  if (std::system("sox --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox not installed";
  write_script(movie_script(0));
  fs::path wav = game_ / "out.wav";
  fs::path conf = game_ / "alsoft.conf";
  std::ofstream(conf) << "[general]\ndrivers = wave\n[wave]\nfile = " << wav.string() << "\n";
  std::string out = run_velk(game_, "ALSOFT_DRIVERS=wave ALSOFT_CONF='" + conf.string() + "'");
  ASSERT_NE(out.find("DEBUG => movie ended:"), std::string::npos) << out;
  constexpr std::uint32_t kRate = 44100;
  std::vector<float> sound = captured_mono(wav, kRate);
  ASSERT_GT(sound.size(), kRate * 3u);
  // Half-second windows holding the 440 Hz sine (a busy machine may break a
  // few of the 6 s of movie sound).
  int sine_windows = 0;
  for (std::size_t at = 0; at + kRate / 2 <= sound.size(); at += kRate / 2) {
    double f = frequency(sound, at, at + kRate / 2, kRate);
    if (f > 430 && f < 450) sine_windows += 1;
  }
  EXPECT_GE(sine_windows, 4) << out;
}

}  // namespace
}  // namespace velk
