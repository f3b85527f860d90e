// Playing movies from a pack through the movie syscalls, the way the frame
// drives the player: WMV and MPEG-1 movies made by ffmpeg, stopping early,
// corrupt files, refused containers and the whole-clip sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "host/temp_dir.hpp"
#include "host_api/native_fs.hpp"
#include "movie_fixtures.hpp"
#include "packtool/pack_writer.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/resources/videoplayer/channel_backend.hpp"
#include "subsystem/resources/videoplayer/movie_audio.hpp"
#include "subsystem/resources/videoplayer/movie_steps.hpp"
#include "subsystem/resources/videoplayer/mpeg_decode_thread.hpp"
#include "subsystem/resources/videoplayer/mpeg_hold_witness.hpp"
#include "subsystem/world.hpp"
#include "utils/ffmpeg_log.hpp"
#include "velk_audio/audio_engine.hpp"
#include "velk_audio/audio_engine_backend.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;
using namespace movie_test;

std::string identity_decode(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A video packet stamped `pts` (90 kHz) with 4 KiB of padding in it.
void append_video_packet(std::vector<std::uint8_t>& out, std::int64_t pts) {
  const std::size_t length = 3 + 5 + 4096;
  const std::uint8_t pes[] = {0,
                              0,
                              1,
                              0xE0,
                              static_cast<std::uint8_t>(length >> 8),
                              static_cast<std::uint8_t>(length),
                              0x80,
                              0x80,
                              5,
                              static_cast<std::uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
                              static_cast<std::uint8_t>(pts >> 22),
                              static_cast<std::uint8_t>((pts >> 14) | 1),
                              static_cast<std::uint8_t>(pts >> 7),
                              static_cast<std::uint8_t>((pts << 1) | 1)};
  out.insert(out.end(), std::begin(pes), std::end(pes));
  out.insert(out.end(), 4096, 0xFF);
}

Variant S(std::string v) { return Variant::string(std::move(v)); }
Variant I(std::int32_t v) { return Variant::from_int(v); }

struct Played {
  std::vector<std::vector<std::uint8_t>> frames;  // graph 4063 after each change
  int ticks = 0;
};

class MoviePlayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have_ffmpeg()) return;
    wmv_ = new fs::path(make_wmv());
    mpeg_ = new fs::path(make_mpeg1());
    mp4_ = new fs::path(make_mp4());
  }
  static void TearDownTestSuite() {
    delete wmv_;
    delete mpeg_;
    delete mp4_;
    wmv_ = mpeg_ = mp4_ = nullptr;
  }

  void SetUp() override {
    if (wmv_ == nullptr || wmv_->empty() || mpeg_->empty() || mp4_->empty())
      GTEST_SKIP() << "ffmpeg cannot make the test movies";
    packtool::PackWriter writer;
    writer.add("op.wmv", read_bytes(*wmv_));
    writer.add("op.mpg", read_bytes(*mpeg_));
    std::vector<std::uint8_t> mp4 = read_bytes(*mp4_);
    writer.add("op.mp4", mp4);
    mp4.resize(mp4.size() / 2);
    writer.add("half.mp4", mp4);
    // Cut short inside their data: they open and play up to the cut.
    for (const fs::path* whole : {wmv_, mpeg_}) {
      std::vector<std::uint8_t> cut = read_bytes(*whole);
      cut.resize(cut.size() / 2 + 7);
      writer.add("cut" + whole->extension().string(), cut);
    }
    writer.add("bad.wmv", "this is not a movie");
    writer.add("bad.mpg", "this is not a movie either");
    writer.add("intro.mp4", "no MP4 here");
    game.write("movie.bin", writer.build());
    setenv("JXT_BASE_PATH", game.path().c_str(), 1);
    auto vfs = Vfs::load_packs(std::make_shared<NativeFs>(game.path()), identity_decode);
    ASSERT_TRUE(vfs);
    world.vfs = std::move(*vfs);
    world.window_size = {320, 240};
    world.scale_factor = 1.0;
  }
  void TearDown() override {
    world.video_player_manager.stop(world);
    unsetenv("JXT_BASE_PATH");
  }

  Variant call(std::string_view name, std::vector<Variant> args) {
    auto r = dispatch_syscall(world, name, std::move(args));
    EXPECT_TRUE(r);
    return r ? *r : Variant();
  }

  // Ticks like the frame loop (about 100 Hz) until the movie ends.
  Played play_to_end(std::chrono::seconds limit = 10s) {
    Played played;
    std::uint64_t generation = world.motion_manager.graphs[kMovieGraphId].generation;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (world.video_player_manager.playing() && std::chrono::steady_clock::now() < deadline) {
      tick_movie(world);
      played.ticks += 1;
      const GraphBuff& graph = world.motion_manager.graphs[kMovieGraphId];
      if (graph.generation != generation && graph.image) {
        generation = graph.generation;
        played.frames.push_back(graph.image->pixels);
      }
      std::this_thread::sleep_for(10ms);
    }
    return played;
  }

  const Prim& prim(std::int32_t id) { return *world.motion_manager.prims.get(id); }

  // Ticks until graph 4063 changes from `generation`.
  void tick_until_picture(std::uint64_t generation) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (world.motion_manager.graphs[kMovieGraphId].generation == generation &&
           std::chrono::steady_clock::now() < deadline) {
      tick_movie(world);
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_NE(world.motion_manager.graphs[kMovieGraphId].generation, generation) << "no picture in 60 s";
  }

  static fs::path* wmv_;
  static fs::path* mpeg_;
  static fs::path* mp4_;
  test::TempDir game;
  World world;
};

fs::path* MoviePlayTest::wmv_ = nullptr;
fs::path* MoviePlayTest::mpeg_ = nullptr;
fs::path* MoviePlayTest::mp4_ = nullptr;

TEST_F(MoviePlayTest, WmvAndMpegPlayToTheEndShowingThePattern) {
  struct Case {
    const char* path;
    fs::path* source;
  };
  for (const Case& c :
       {Case{"movie\\op.wmv", wmv_}, Case{"./movie/op.mpg", mpeg_}, Case{"movie/op.mp4", mp4_}}) {
    SCOPED_TRACE(c.path);
    LogRecorder log;
    ASSERT_TRUE(call("Movie", {S(c.path), I(1)}).truthy());
    EXPECT_TRUE(call("MovieState", {I(0)}).truthy());
    EXPECT_FALSE(call("MovieState", {I(1)}).truthy());
    EXPECT_EQ(prim(kMoviePrimSprite).src_id, -2);
    EXPECT_EQ(prim(kMoviePrimSprite).w, 320);
    EXPECT_EQ(prim(kMoviePrimSprite).parent, kMoviePrimGroup);
    EXPECT_EQ(prim(kMoviePrimGroup).parent, 0);

    Played played = play_to_end();
    EXPECT_FALSE(world.video_player_manager.playing());
    EXPECT_FALSE(call("MovieState", {I(0)}).truthy());
    EXPECT_TRUE(call("MovieState", {I(1)}).truthy());
    EXPECT_EQ(prim(kMoviePrimSprite).draw, 0);
    EXPECT_EQ(prim(kMoviePrimGroup).parent, kNoPrim);
    // 50 frames in 2 s; a slow machine may drop some, never most.
    EXPECT_GE(played.frames.size(), 25u);
    auto references = reference_frames(*c.source, 320, 240);
    ASSERT_FALSE(references.empty());
    for (std::size_t i : {std::size_t{0}, played.frames.size() / 2, played.frames.size() - 1})
      EXPECT_LT(closest_reference(played.frames[i], references), 4.0) << "frame " << i;
    for (const LogLine& line : log.lines()) EXPECT_GT(line.level, LogLevel::Warn) << line.message;
  }
}

TEST_F(MoviePlayTest, MovieStopEndsItEarly) {
  ASSERT_TRUE(call("Movie", {S("movie/op.mpg"), I(1)}).truthy());
  while (world.motion_manager.graphs[kMovieGraphId].generation == 0) {
    tick_movie(world);
    std::this_thread::sleep_for(5ms);
  }
  world.vm_halted = true;
  EXPECT_TRUE(call("MovieStop", {}).is_nil());
  EXPECT_FALSE(world.vm_halted);
  EXPECT_FALSE(world.video_player_manager.playing());
  EXPECT_EQ(prim(kMoviePrimSprite).draw, 0);
  EXPECT_EQ(prim(kMoviePrimGroup).draw, 0);
  EXPECT_EQ(prim(kMoviePrimGroup).parent, kNoPrim);
  // The last picture stays in the graph.
  EXPECT_TRUE(world.motion_manager.graphs[kMovieGraphId].image.has_value());
}

TEST_F(MoviePlayTest, SecondMovieReplacesTheFirst) {
  ASSERT_TRUE(call("Movie", {S("movie/op.wmv"), I(1)}).truthy());
  ASSERT_TRUE(call("Movie", {S("movie/op.mpg"), I(1)}).truthy());
  EXPECT_TRUE(world.video_player_manager.playing());
  // A movie that cannot be opened leaves nothing playing.
  EXPECT_TRUE(call("Movie", {S("movie/none.wmv"), I(1)}).is_nil());
  EXPECT_FALSE(world.video_player_manager.playing());
  EXPECT_EQ(prim(kMoviePrimGroup).parent, kNoPrim);
}

TEST_F(MoviePlayTest, CorruptMoviesEndAndTheGameGoesOn) {
  struct Case {
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"movie/bad.wmv", "WMV decode: AsfWmv2Decoder::open failed: "},
      {"movie/bad.mpg", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LogRecorder log;
    ASSERT_TRUE(call("Movie", {S(c.path), I(1)}).truthy());
    Played played = play_to_end(5s);
    EXPECT_FALSE(world.video_player_manager.playing());
    EXPECT_TRUE(played.frames.empty());
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message));
    }
  }
}

TEST_F(MoviePlayTest, CandidatesAndRefusals) {
  world.motion_manager.prims.get_mut(kMoviePrimGroup)->draw = 1;
  struct Case {
    std::vector<Variant> args;
    std::vector<std::string> debug_lines;
  };
  const Case cases[] = {
      {{S("movie\\ED.WMV"), I(1)},
       {"Movie: start failed for movie/ED.WMV (orig movie\\ED.WMV): vfs.open_stream(movie/ED.WMV)",
        "Movie: start failed for movie/ED.mp4 (orig movie\\ED.WMV): vfs.open_stream(movie/ED.mp4)"}},
      {{S("movie/intro.mp4")},
       {"Movie: start failed for movie/intro.mp4 (orig movie/intro.mp4): load movie intro.mp4 from pack " +
        (game.path() / "movie.bin").string() + ": Mp4FrontEnd::open("}},
      {{S("../movie/op.wmv"), I(1)},
       {"Movie: start failed for ../movie/op.wmv (orig ../movie/op.wmv): movie path leaves the game "
        "directory",
        "Movie: start failed for ../movie/op.mp4 (orig ../movie/op.wmv): movie path leaves the game "
        "directory"}},
      {{S("a.b/intro")}, {"Movie: start failed for a.b/intro (orig a.b/intro): vfs.open_stream(a.b/intro)"}},
      {{I(3), I(1)}, {}},
  };
  for (const Case& c : cases) {
    LogRecorder log;
    EXPECT_TRUE(call("Movie", c.args).is_nil());
    std::vector<std::string> debug;
    for (const LogLine& line : log.lines())
      if (line.level == LogLevel::Debug && line.message.starts_with("Movie: start failed"))
        debug.push_back(line.message);
    ASSERT_EQ(debug.size(), c.debug_lines.size());
    for (std::size_t i = 0; i < debug.size(); ++i)
      EXPECT_EQ(debug[i].rfind(c.debug_lines[i], 0), 0u) << debug[i];
  }
  EXPECT_TRUE(call("MovieState", {I(2)}).is_nil());
  EXPECT_TRUE(call("MovieState", {S("0")}).is_nil());
  EXPECT_TRUE(call("MovieState", {}).is_nil());
  // MovieStop while nothing plays hides the prims again.
  EXPECT_TRUE(call("MovieStop", {}).is_nil());
  EXPECT_EQ(prim(kMoviePrimGroup).draw, 0);
}

TEST_F(MoviePlayTest, ScaledTargetSizeAndZeroScale) {
  struct Case {
    double scale;
    std::int16_t w, h;
  };
  for (const Case& c : {Case{2.0, 160, 120}, Case{1.5, 320, 240}, Case{0.0, 320, 240}, Case{0.5, 320, 240}}) {
    world.scale_factor = c.scale;
    ASSERT_TRUE(call("Movie", {S("movie/op.mpg"), I(1)}).truthy()) << c.scale;
    EXPECT_EQ(prim(kMoviePrimSprite).w, c.w) << c.scale;
    EXPECT_EQ(prim(kMoviePrimSprite).h, c.h) << c.scale;
  }
}

TEST_F(MoviePlayTest, WholeClipSoundHoldsTheSine) {
  for (const fs::path* movie : {wmv_, mpeg_, mp4_}) {
    SCOPED_TRACE(movie->string());
    WavClip clip = movie == wmv_    ? decode_wmv_audio_clip(*movie)
                   : movie == mpeg_ ? decode_mpeg_audio_clip(*movie)
                                    : decode_mp4_audio_clip(*movie);
    ASSERT_TRUE(clip);
    ASSERT_GT(clip->size(), 44u + 44100);
    EXPECT_NEAR(crossings_per_second(*clip), 880.0, 20.0);
  }
  LogRecorder log;
  EXPECT_FALSE(decode_mpeg_audio_clip(game.path() / "missing.mpg"));
  EXPECT_TRUE(log.contains("MPEG movie audio: no decodable audio track: "));
}

// An MPEG soundtrack decoded into a live stream in the movie's open (a first
// stretch, then the rest) is the whole clip, sample for sample, in a stream
// of unknown length; a file without one gives no stream.
TEST_F(MoviePlayTest, AnMpegSoundtrackStreamedInItsOpenIsTheWholeClip) {
  const fs::path stereo = make_movie_from(
      "streamed.mpg",
      "-f lavfi -i testsrc2=size=160x120:rate=25:duration=3 -f lavfi -i "
      "'aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*1000*t):s=48000:d=3' -c:v mpeg1video -q:v 4 -c:a mp2 "
      "-b:a 192k -f mpeg");
  ASSERT_FALSE(stereo.empty());
  for (const fs::path* movie : {static_cast<const fs::path*>(mpeg_), &stereo}) {
    SCOPED_TRACE(movie->string());
    WavClip clip = decode_mpeg_audio_clip(*movie);
    ASSERT_TRUE(clip);
    for (const std::chrono::milliseconds lead : {0ms, 200ms, std::chrono::milliseconds(1h)}) {
      SCOPED_TRACE(lead.count());
      std::unique_ptr<MpegSoundtrack> track = MpegSoundtrack::open(*movie);
      ASSERT_TRUE(track);
      track->decode_for(lead);
      std::optional<PcmStreamReader> reader = track->take_reader();
      ASSERT_TRUE(reader);
      EXPECT_FALSE(track->take_reader());
      track->decode_rest();
      auto wav = reader->read_to_end();
      ASSERT_TRUE(wav);
      ASSERT_GT(wav->size(), 44u);
      EXPECT_TRUE(std::equal(wav->begin() + 8, wav->begin() + 40, clip->begin() + 8)) << "the format";
      EXPECT_TRUE(std::all_of(wav->begin() + 40, wav->begin() + 44, [](std::uint8_t b) { return b == 0xFF; }))
          << "a stream of unknown length";
      ASSERT_EQ(wav->size(), clip->size());
      EXPECT_TRUE(std::equal(wav->begin() + 44, wav->end(), clip->begin() + 44)) << "the samples";
    }
  }
  LogRecorder log;
  EXPECT_FALSE(MpegSoundtrack::open(game.path() / "missing.mpg"));
  EXPECT_TRUE(log.contains("MPEG movie audio: no decodable audio track: "));
}

// A stereo soundtrack keeps its channels apart in the clip, whatever the
// decoder hands out (planes or interleaved samples): a 440 Hz sine on the
// left, a 1 kHz one on the right.
TEST_F(MoviePlayTest, AStereoClipKeepsItsChannelsApart) {
  const std::string inputs =
      "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
      "'aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*1000*t):s=44100:d=2' ";
  struct Kind {
    const char* name;
    const char* codecs;
    WavClip (*decode)(const fs::path&);
  };
  const Kind kinds[] = {
      {"stereo.wmv", "-c:v wmv2 -b:v 1M -c:a wmav2 -b:a 128k -f asf", decode_wmv_audio_clip},
      {"stereo.mpg", "-c:v mpeg1video -q:v 4 -c:a mp2 -b:a 192k -f mpeg", decode_mpeg_audio_clip},
      {"stereo.mp4", "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k -f mp4",
       decode_mp4_audio_clip}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const fs::path movie = make_movie_from(kind.name, inputs + kind.codecs);
    ASSERT_FALSE(movie.empty());
    WavClip clip = kind.decode(movie);
    ASSERT_TRUE(clip);
    ASSERT_GT(clip->size(), 44u + 4 * 44100);
    EXPECT_EQ((*clip)[22], 2);  // channels
    // Within 4 % (a codec's padding and delay count as frames without
    // crossings); channels swapped would be off by more than half.
    EXPECT_NEAR(crossings_per_second(*clip, 0), 880.0, 35.0);
    EXPECT_NEAR(crossings_per_second(*clip, 1), 2000.0, 80.0);
  }
}

// An audio backend that records the movie's calls and keeps its live stream.
class MovieAudioRecorder final : public AudioBackend {
 public:
  explicit MovieAudioRecorder(bool streams) : streams_(streams) {}
  Result<void> load(std::uint32_t id, SoundSource source, const Vfs&) override {
    calls.push_back(fmt::format("load {} {}", id, source.as_path() != nullptr ? "<path>" : "<data>"));
    if (auto* bytes = std::get_if<SoundSource::Bytes>(&source.kind)) clip = bytes->data;
    return {};
  }
  Result<void> probe(const SoundSource&, const Vfs&) override { return {}; }
  void keep(std::uint32_t, SoundSource) override {}
  void unload(std::uint32_t id) override { calls.push_back(fmt::format("unload {}", id)); }
  Result<void> play(std::uint32_t id, PlayParams p, AudioDuration fade, const Vfs&) override {
    calls.push_back(
        fmt::format("play {} v={} p={} loop={} fade={}", id, p.volume, p.pan, p.loop, fade.count()));
    return {};
  }
  void set_volume_pan(std::uint32_t, PlayParams, AudioDuration) override {}
  void stop(std::uint32_t id, AudioDuration fade) override {
    calls.push_back(fmt::format("stop {} fade={}", id, fade.count()));
  }
  bool is_playing(std::uint32_t) const override { return false; }
  void set_master_volume(float) override {}
  bool supports_stream() const override { return streams_; }
  Result<void> load_sound_data(std::uint32_t id, std::shared_ptr<SharedAudioSource> source,
                               const Vfs&) override {
    calls.push_back(fmt::format("load_sound_data {}", id));
    stream = std::move(source);
    return {};
  }

  // The stream's bytes until `n` are read or it ends.
  std::vector<std::uint8_t> read_stream(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
      auto r = stream->read(std::span(out).subspan(got));
      if (!r || *r == 0) break;
      got += *r;
    }
    out.resize(got);
    return out;
  }

  std::vector<std::string> calls;
  std::shared_ptr<SharedAudioSource> stream;
  std::shared_ptr<const std::vector<std::uint8_t>> clip;

 private:
  bool streams_;
};

TEST_F(MoviePlayTest, MovieSoundStartsWithTheFirstPictureAndStopsWithTheMovie) {
  const std::string kPlay = "play 8192 v=1 p=0 loop=false fade=0";
  const std::vector<std::string> kStop = {"stop 8192 fade=0", "unload 8192"};
  struct Case {
    const char* path;
    bool streams;
    const char* loaded;
  };
  for (const Case& c :
       {Case{"movie/op.wmv", true, "load_sound_data 8192"}, Case{"movie/op.wmv", false, "load 8192 <data>"},
        Case{"movie/op.mpg", true, "load_sound_data 8192"}, Case{"movie/op.mpg", false, "load 8192 <data>"},
        Case{"movie/op.mp4", true, "load 8192 <data>"}}) {
    SCOPED_TRACE(std::string(c.path) + (c.streams ? " streamed" : ""));
    auto audio = std::make_shared<MovieAudioRecorder>(c.streams);
    world.audio = audio;
    ASSERT_TRUE(call("Movie", {S(c.path), I(1)}).truthy());
    while (world.motion_manager.graphs[kMovieGraphId].generation == 0 || audio->calls.size() < 1) {
      tick_movie(world);
      std::this_thread::sleep_for(5ms);
    }
    tick_movie(world);
    ASSERT_EQ(audio->calls.size(), 2u);
    EXPECT_EQ(audio->calls[0], c.loaded);
    EXPECT_EQ(audio->calls[1], kPlay);
    std::vector<std::uint8_t> wav;
    if (audio->stream) {
      // The live stream: a WAV header, then the 2 s mono sine as it is
      // decoded, then its end.
      wav = audio->read_stream(1 << 22);
      ASSERT_GT(wav.size(), 44u + 44100 * 2 * 19 / 10);
    } else {
      ASSERT_TRUE(audio->clip);
      wav = *audio->clip;
    }
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_NEAR(crossings_per_second(wav), 880.0, 20.0);
    EXPECT_TRUE(call("MovieStop", {}).is_nil());
    EXPECT_EQ(std::vector<std::string>(audio->calls.begin() + 2, audio->calls.end()), kStop);
  }
  // A layer effect plays no sound at all.
  auto audio = std::make_shared<MovieAudioRecorder>(true);
  world.audio = audio;
  ASSERT_TRUE(call("Movie", {S("movie/op.wmv")}).truthy());
  play_to_end();
  EXPECT_TRUE(audio->calls.empty());
}

// A backend whose first tick fails: the play fails and nothing stays half-started.
TEST_F(MoviePlayTest, FailingFirstTickStopsAndCloses) {
  struct FailingBackend final : MovieBackend {
    explicit FailingBackend(bool* closed) : closed_(closed) {}
    Result<std::optional<MoviePicture>> poll_frame() override {
      return MoviePicture{std::vector<std::uint8_t>(4), 65536, 1, 0};  // too wide for a graph
    }
    Result<bool> is_finished() override { return false; }
    void close() override { *closed_ = true; }
    bool* closed_;
  };
  bool closed = false;
  auto played =
      world.video_player_manager.play_backend(std::make_unique<FailingBackend>(&closed), 320, 240, world);
  EXPECT_FALSE(played);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(world.video_player_manager.playing());
  EXPECT_EQ(prim(kMoviePrimGroup).parent, kNoPrim);
}

// The open waits for the decoder's first picture: one that comes while it
// waits is shown, and the movie's sound started, in the call itself (however
// long the script step goes on after it); one that comes later starts the
// movie at the first tick that finds it.
TEST_F(MoviePlayTest, AFirstPictureThatComesInTheWaitStartsTheMovieInItsCall) {
  const std::vector<std::string> kStarted = {"load 8192 <data>", "play 8192 v=1 p=0 loop=false fade=0"};
  const GraphBuff& graph = world.motion_manager.graphs[kMovieGraphId];
  for (const bool in_time : {true, false}) {
    SCOPED_TRACE(in_time ? "in time" : "after the wait");
    auto audio = std::make_shared<MovieAudioRecorder>(false);
    MovieSoundState sound;
    sound.audio = audio;
    sound.pending_clip = std::make_shared<const std::vector<std::uint8_t>>(64, 0);
    auto [sender, receiver] = make_channel<MovieFrame>(8);
    // The decoder sends its first picture, then stays until the movie is
    // stopped (a decoder that has ended would end the movie).
    std::promise<void> go;
    std::promise<void> stopped;
    std::thread decode(
        [s = std::move(sender), went = go.get_future(), end = stopped.get_future(), in_time]() mutable {
          if (in_time)
            std::this_thread::sleep_for(20ms);
          else
            went.wait();
          s.send(MovieFrame{{9, 9, 9, 255}, 0, 1, 1});
          end.wait();
        });
    const std::uint32_t before = graph.generation;
    ASSERT_TRUE(world.video_player_manager.play_backend(
        std::make_unique<WmvBackend>(std::move(receiver), std::make_shared<DecodeControl>(), std::move(sound),
                                     1, 1),
        1, 1, world, in_time ? 60s : 10ms));
    if (in_time) {
      EXPECT_NE(graph.generation, before);
      EXPECT_EQ(audio->calls, kStarted);
    } else {
      EXPECT_EQ(graph.generation, before);
      EXPECT_TRUE(audio->calls.empty());
      go.set_value();
      for (int i = 0; i < 5000 && graph.generation == before; ++i) {
        tick_movie(world);
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_NE(graph.generation, before);
      EXPECT_EQ(audio->calls, kStarted);
    }
    world.video_player_manager.stop(world);
    stopped.set_value();
    decode.join();
  }
}

// A backend that hands out the given pictures, one per tick, and keeps what
// comes back to it.
struct ScriptedBackend final : MovieBackend {
  std::vector<MoviePicture> pictures;
  std::size_t next = 0;
  std::vector<std::vector<std::uint8_t>>* recycled = nullptr;
  Result<std::optional<MoviePicture>> poll_frame() override {
    if (next == pictures.size()) return std::optional<MoviePicture>();
    return std::optional<MoviePicture>(std::move(pictures[next++]));
  }
  Result<bool> is_finished() override { return false; }
  void recycle(std::vector<std::uint8_t> pixels) override { recycled->push_back(std::move(pixels)); }
  void close() override {}
};

// Each picture replaced by the next goes back to the backend (the same bytes,
// not a copy); a picture said to be opaque marks its generation so, and a
// picture the graph refuses leaves the shown one in place.
TEST_F(MoviePlayTest, ReplacedPicturesGoBackToTheBackend) {
  std::vector<std::vector<std::uint8_t>> recycled;
  auto backend = std::make_unique<ScriptedBackend>();
  backend->recycled = &recycled;
  backend->pictures.push_back(MoviePicture{{1, 1, 1, 255, 1, 1, 1, 255}, 2, 1, 0, true});
  backend->pictures.push_back(MoviePicture{{2, 2, 2, 255, 2, 2, 2, 255}, 2, 1, 40, true});
  backend->pictures.push_back(MoviePicture{{3, 3, 3, 7, 3, 3, 3, 7}, 2, 1, 80, false});
  backend->pictures.push_back(MoviePicture{std::vector<std::uint8_t>(4), 65536, 1, 120, true});
  ScriptedBackend* source = backend.get();
  const GraphBuff& graph = world.motion_manager.graphs[kMovieGraphId];

  ASSERT_TRUE(world.video_player_manager.play_backend(std::move(backend), 2, 1, world));
  ASSERT_TRUE(graph.image.has_value());
  const std::uint8_t* first = graph.image->pixels.data();
  EXPECT_EQ(graph.opaque_generation, graph.generation);

  ASSERT_TRUE(world.video_player_manager.tick(world));
  ASSERT_EQ(recycled.size(), 1u);
  EXPECT_EQ(recycled[0].data(), first);
  EXPECT_EQ(recycled[0], (std::vector<std::uint8_t>{1, 1, 1, 255, 1, 1, 1, 255}));
  EXPECT_EQ(graph.image->pixels[0], 2);
  EXPECT_EQ(graph.opaque_generation, graph.generation);

  ASSERT_TRUE(world.video_player_manager.tick(world));
  EXPECT_EQ(recycled.size(), 2u);
  EXPECT_EQ(graph.image->pixels[3], 7);
  EXPECT_NE(graph.opaque_generation, graph.generation);

  const std::uint64_t generation = graph.generation;
  EXPECT_FALSE(world.video_player_manager.tick(world));
  ASSERT_TRUE(graph.image.has_value());
  EXPECT_EQ(graph.image->pixels, (std::vector<std::uint8_t>{3, 3, 3, 7, 3, 3, 3, 7}));
  EXPECT_EQ(graph.generation, generation);
  EXPECT_EQ(recycled.size(), 2u);
  EXPECT_EQ(source->next, 4u);
  world.video_player_manager.stop(world);
}

// Threads of this process once those that are ending have ended (at most `want`
// stay, or the deadline passes).
std::size_t settled_threads(std::size_t want) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (thread_count() > want && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return thread_count();
}

// Each kind of movie stopped at any point of its play, and movies replacing one
// another, a hundred times each, with the sound on the engine's threads: no
// message, and every decode and sound thread ends. (Run under AddressSanitizer
// and ThreadSanitizer too: closing races with the threads' last steps.)
TEST_F(MoviePlayTest, StoppingAndReplacingMoviesMidPlayLeavesNothingBehind) {
  world.audio = AudioEngineBackend::create({AudioOutputKind::Silent});
  // The engine's lasting threads are made first, as at the start of a game
  // with sound; the decode threads of its pool leave once idle for a while.
  AudioEngineBackend::engine_of(*world.audio)->prepare_output();
  const std::size_t before = settled_threads(0);
  const char* const kinds[] = {"movie/op.wmv", "movie/op.mpg", "movie/op.mp4"};
  LogRecorder log;
  for (int round = 0; round < 100; ++round) {
    for (const char* path : kinds) {
      SCOPED_TRACE(fmt::format("round {} {}", round, path));
      const std::uint64_t generation = world.motion_manager.graphs[kMovieGraphId].generation;
      ASSERT_TRUE(call("Movie", {S(path), I(1)}).truthy());
      // At once, at the first picture, or a few frames into the movie.
      const int frames_after = round % 4 - 1;
      if (frames_after >= 0) tick_until_picture(generation);
      for (int t = 0; t < frames_after * 4; ++t) {
        std::this_thread::sleep_for(10ms);
        tick_movie(world);
      }
      EXPECT_TRUE(call("MovieStop", {}).is_nil());
      EXPECT_FALSE(world.video_player_manager.playing());
    }
    // A movie replaced by another while it plays.
    ASSERT_TRUE(call("Movie", {S(kinds[round % 3]), I(1)}).truthy());
    tick_movie(world);
    ASSERT_TRUE(call("Movie", {S(kinds[(round + 1) % 3]), I(1)}).truthy());
    tick_movie(world);
  }
  EXPECT_TRUE(call("MovieStop", {}).is_nil());
  for (const LogLine& line : log.lines())
    EXPECT_GT(line.level, LogLevel::Warn) << line.target << ": " << line.message;
  EXPECT_EQ(settled_threads(before), before);
}

// A movie file whose data stops early plays up to the cut and ends with one
// warning that names the file and where its data ended.
TEST_F(MoviePlayTest, CutShortMoviesPlayToTheCutWithOneWarning) {
  for (const char* path : {"movie/cut.wmv", "movie/cut.mpg", "movie/half.mp4"}) {
    SCOPED_TRACE(path);
    LogRecorder log;
    ASSERT_TRUE(call("Movie", {S(path), I(1)}).truthy());
    Played played = play_to_end(60s);
    EXPECT_FALSE(world.video_player_manager.playing());
    // About half of the 50 pictures.
    EXPECT_GT(played.frames.size(), 5u);
    EXPECT_LT(played.frames.size(), 45u);
    const std::string file = fs::path(path).filename().string();
    int cut_warnings = 0;
    for (const LogLine& line : log.lines()) {
      if (line.level > LogLevel::Warn || line.target == kFfmpegLogTarget) continue;
      EXPECT_NE(line.message.find(" is cut short: its data ends after picture "), std::string::npos)
          << line.message;
      EXPECT_NE(line.message.find(file), std::string::npos) << line.message;
      EXPECT_NE(line.message.find(" s into the movie)"), std::string::npos) << line.message;
      cut_warnings += 1;
    }
    EXPECT_EQ(cut_warnings, 1);
  }
}

// The times of every picture the MPEG decode thread sends for `file`, taken as fast as they come.
std::vector<std::int64_t> mpeg_picture_times(const fs::path& file) {
  auto [sender, receiver] = make_channel<MovieFrame>(kMovieChannelFrames);
  std::thread thread(mpeg_decode_thread,
                     DecodeThreadStart{std::move(sender), file, std::make_shared<DecodeControl>(), 8, 8, {}});
  std::vector<std::int64_t> times;
  std::optional<MovieFrame> frame;
  for (TryRecv got; (got = receiver.try_recv(frame)) != TryRecv::Disconnected;) {
    if (got == TryRecv::Value)
      times.push_back(frame->pts);
    else
      std::this_thread::sleep_for(1ms);
  }
  thread.join();
  return times;
}

// The MPEG movie with its third video packet's time stamp 10 hours on: the
// decode thread times the pictures from that stamp on (those the demuxer
// times from it as well) at the movie's pace, so they carry the intact
// movie's times exactly, and one line at info level says so.
TEST_F(MoviePlayTest, MpegPictureTimesKeepThePaceAcrossAStampHoursOn) {
  std::vector<std::uint8_t> bytes = read_bytes(*mpeg_);
  const std::optional<std::size_t> pts = video_pts_offset(bytes, 3);
  ASSERT_TRUE(pts);
  move_pts(&bytes[*pts], std::int64_t{10} * 3600 * 90000);
  const fs::path jumped = game.path() / "jump.mpg";
  std::ofstream(jumped, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  LogRecorder log;
  const std::vector<std::int64_t> intact = mpeg_picture_times(*mpeg_);
  EXPECT_FALSE(log.contains("picture times of"));
  ASSERT_EQ(intact.size(), 50u);
  EXPECT_EQ(mpeg_picture_times(jumped), intact);
  int lines = 0;
  for (const LogLine& line : log.lines()) {
    if (line.message.find("jump.mpg jump from ") == std::string::npos) continue;
    lines += 1;
    EXPECT_EQ(line.level, LogLevel::Info);
    EXPECT_NE(line.message.find("MPEG decode: the picture times of "), std::string::npos) << line.message;
  }
  EXPECT_EQ(lines, 1);
}

// The MP4 decode thread is joined when its movie ends or is stopped.
// The stamps of each picture as the MPEG library gives them.
std::vector<std::int64_t> mpeg_stamps(const fs::path& file) {
  std::vector<std::int64_t> out;
  // The pictures alone: the sound is not decoded (its errors are passed over).
  qo_mpeg2::MpegDecoder decoder(
      [](int) -> std::expected<std::unique_ptr<qo_mpeg2::MpaFrameDecoder>, std::string> {
        return std::unexpected("no sound wanted");
      });
  decoder.set_picture_form(qo_mpeg2::MpegDecoder::PictureForm::Planes);
  qo_mpeg2::OutputCallback take = [&out](qo_mpeg2::MpegOutput&& o) {
    if (o.is_video()) out.push_back(o.video().pts_ms);
  };
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  (void)push_through(decoder, bytes, take, is_mpeg_audio_error, [](const qo_mpeg2::MpegError&) {});
  (void)decoder.flush(take);
  return out;
}

// The shared media's MPEG files (B-pictures, a large first stamp, program and
// transport streams) come out of the decode thread with the stamps their
// streams give.
TEST(SharedMediaMpeg, IntactMoviesKeepTheirStamps) {
  int present = 0;
  for (const char* name : {"mpeg/wine_quartz_test2.mpg", "mpeg/exoplayer_sample_h262_mpeg_audio.ps",
                           "mpeg/exoplayer_sample_h262_mpeg_audio.ts"}) {
    const fs::path file = fs::path(VELK_SHARED_DIR) / "media" / name;
    if (!fs::exists(file)) continue;
    present += 1;
    SCOPED_TRACE(name);
    const std::vector<std::int64_t> stamps = mpeg_stamps(file);
    ASSERT_FALSE(stamps.empty());
    auto [sender, receiver] = make_channel<MovieFrame>(kMovieChannelFrames);
    std::thread thread(
        mpeg_decode_thread,
        DecodeThreadStart{std::move(sender), file, std::make_shared<DecodeControl>(), 64, 48, {}});
    std::vector<std::int64_t> shown;
    std::optional<MovieFrame> frame;
    for (TryRecv r; (r = receiver.try_recv(frame)) != TryRecv::Disconnected;) {
      if (r == TryRecv::Value)
        shown.push_back(frame->pts);
      else
        std::this_thread::yield();
    }
    thread.join();
    EXPECT_EQ(shown, stamps);
  }
  if (present == 0) GTEST_SKIP() << "no shared media";
}

// Stills and jumps of ffmpeg-made files, read from the file's start: a still
// held 10 s before 36 s of sound only is confirmed by its sound (and not a
// step from it past the sound's end and the cap); a damaged last stamp is not confirmed,
// nor a damaged middle one whose sound runs on past it (the pictures after
// it go on from the old time); two clips joined, the second an hour later,
// confirm no still between them. Program and transport streams, the latter
// with 192-byte packets and after other bytes too.
TEST(MpegFileStamps, StillsAndJumpsOfFfmpegMadeFiles) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const test::TempDir dir;
  auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path path = dir.path() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  struct Kind {
    const char* ext;
    const char* codecs;
  };
  const Kind kinds[] = {{"mpg", "-c:v mpeg1video -q:v 4 -c:a mp2 -f mpeg"},
                        {"ts", "-c:v mpeg2video -q:v 4 -c:a mp2 -f mpegts"},
                        {"m2ts", "-c:v mpeg2video -q:v 4 -c:a mp2 -f mpegts -mpegts_m2ts_mode 1"}};
  constexpr std::int64_t kHours10Ms = 10LL * 3600 * 1000;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.ext);
    const std::string ext = kind.ext;
    const fs::path still =
        make_still_clip("times_still_48." + ext, 48, std::string(kind.codecs) + " -b:a 128k");
    const fs::path a = make_times_clip("times_a." + ext, std::string(kind.codecs) + " -b:a 64k");
    const fs::path b =
        make_times_clip("times_b." + ext, std::string(kind.codecs) + " -b:a 64k -output_ts_offset 3600");
    ASSERT_FALSE(still.empty() || a.empty() || b.empty());
    const std::vector<std::uint8_t> still_bytes = read_bytes(still);
    std::vector<fs::path> stills = {still};
    if (ext != "mpg") {
      // Other bytes, then the stream from inside its first packet.
      std::vector<std::uint8_t> prefixed(1000, 0);
      prefixed.insert(prefixed.end(), still_bytes.begin() + 100, still_bytes.end());
      stills.push_back(write("prefixed." + ext, prefixed));
    }
    for (const fs::path& file : stills) {
      SCOPED_TRACE(file.filename().string());
      std::vector<std::int64_t> sorted = video_stamps_ms(still_bytes);
      ASSERT_FALSE(sorted.empty());
      std::sort(sorted.begin(), sorted.end());
      const std::int64_t sound_end = sorted.front() + 48000;
      const auto gap = std::adjacent_find(sorted.begin(), sorted.end(),
                                          [](std::int64_t x, std::int64_t y) { return y - x > 5000; });
      ASSERT_NE(gap, sorted.end());
      MpegFileStamps stamps(file);
      EXPECT_TRUE(stamps.confirms(gap[0], gap[1], 0));
      EXPECT_FALSE(stamps.confirms(gap[0], sound_end + kHoldCapSeconds * 1000 + 6000, 0));
    }
    const std::vector<std::uint8_t> intact = read_bytes(a);
    const std::vector<std::size_t> offsets = video_pts_offsets(intact);
    ASSERT_GT(offsets.size(), 10u);
    const std::vector<std::int64_t> intact_ms = video_stamps_ms(intact);
    std::vector<std::uint8_t> damaged = intact;
    move_pts(&damaged[offsets.back()], kHours10Ms * 90);
    MpegFileStamps damaged_last(write("damaged_last." + ext, damaged));
    EXPECT_FALSE(damaged_last.confirms(intact_ms[intact_ms.size() - 2], intact_ms.back() + kHours10Ms, 0));
    // The still's movie with its tenth stamp 6 s on, its sound running past it.
    std::vector<std::uint8_t> damaged_still = still_bytes;
    const std::vector<std::size_t> still_offsets = video_pts_offsets(still_bytes);
    const std::vector<std::int64_t> still_ms = video_stamps_ms(still_bytes);
    ASSERT_GT(still_offsets.size(), 10u);
    move_pts(&damaged_still[still_offsets[10]], 6000 * 90);
    MpegFileStamps damaged_middle(write("damaged_middle." + ext, damaged_still));
    EXPECT_FALSE(damaged_middle.confirms(still_ms[9], still_ms[10] + 6000, 0));

    std::vector<std::uint8_t> joined = intact;
    const std::vector<std::uint8_t> later = read_bytes(b);
    joined.insert(joined.end(), later.begin(), later.end());
    MpegFileStamps joined_stamps(write("joined." + ext, joined));
    const std::vector<std::int64_t> later_ms = video_stamps_ms(later);
    EXPECT_FALSE(joined_stamps.confirms(*std::max_element(intact_ms.begin(), intact_ms.end()),
                                        *std::min_element(later_ms.begin(), later_ms.end()), 0));
  }
}

// A silent program stream whose pictures step 10 s on, its clock standing at
// 0: the pictures after the step returning to the old time refuse it, and
// otherwise nothing speaks for or against it (held within the cap, on the
// last picture too), whatever mux rate its packs declare; a file cut shorter
// after it was opened, or read from past its end, ends the reading with what
// there is (a step past the cap is a jump).
TEST(MpegFileStamps, ThePicturesAfterASilentStepJudgeIt) {
  const test::TempDir dir;
  auto program_stream = [](std::uint32_t bytes_per_second, const std::vector<std::int64_t>& stamps) {
    std::vector<std::uint8_t> out;
    const std::uint32_t rate = bytes_per_second / 50;
    for (std::int64_t ms : stamps) {
      // A pack header (system clock 0) and a video packet stamped `ms`, 4 KiB of padding in it.
      const std::uint8_t pack[] = {0,
                                   0,
                                   1,
                                   0xBA,
                                   0x44,
                                   0,
                                   4,
                                   0,
                                   4,
                                   1,
                                   static_cast<std::uint8_t>(rate >> 14),
                                   static_cast<std::uint8_t>(rate >> 6),
                                   static_cast<std::uint8_t>((rate << 2) | 3),
                                   0xF8};
      out.insert(out.end(), std::begin(pack), std::end(pack));
      const std::int64_t pts = ms * 90;
      append_video_packet(out, pts);
    }
    return out;
  };
  // 300 pictures in all: the survey reads more than one piece of the file.
  auto pictures = [](std::vector<std::int64_t> head, std::int64_t from) {
    for (std::int64_t ms = from; head.size() < 300; ms += 40) head.push_back(ms);
    return head;
  };
  struct Case {
    const char* name;
    std::vector<std::int64_t> stamps;
    bool confirmed;
  };
  const Case cases[] = {
      {"the pictures carry on from the new time", pictures({0, 40, 80, 120}, 10120), true},
      {"the pictures go on from the old time", pictures({0, 40, 80, 120, 10120}, 160), false},
      {"the last picture", {0, 40, 80, 120, 10120}, true},
  };
  for (const std::uint32_t bytes_per_second : {50u, 2000u, 1'000'000u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bytes_per_second) + " bytes a second");
      const fs::path path = dir.path() / "still.mpg";
      const std::vector<std::uint8_t> bytes = program_stream(bytes_per_second, c.stamps);
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      MpegFileStamps stamps(path);
      EXPECT_EQ(stamps.confirms(120, 10120, 0), c.confirmed);
    }
  }
  // Cut to a third once open, and asked from past the end.
  const std::vector<std::uint8_t> bytes = program_stream(2000, pictures({0, 40, 80, 120}, 10120));
  const fs::path path = dir.path() / "shrinking.mpg";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  MpegFileStamps stamps(path);
  fs::resize_file(path, bytes.size() / 3);
  EXPECT_FALSE(stamps.confirms(120, 36000120, 0));
  EXPECT_TRUE(stamps.confirms(120, 10120, 0));
  EXPECT_TRUE(stamps.confirms(120, 10120, bytes.size()));
  EXPECT_FALSE(stamps.confirms(120, 10120 + kHoldCapSeconds * 1000, bytes.size()));
}

// The survey of one step reads at most kSurveyBytes however long the file
// (here 20 MiB of pictures that never go on from the step's new time, so
// nothing settles it), and once kMaxUndecided surveys went undecided the
// file's later steps are judged by the cap unread; a step the pictures after
// it refuse at once is read no further than they are.
TEST(MpegFileStamps, EachStepReadsABoundedStretch) {
  const test::TempDir dir;
  auto write_ps = [&](const std::string& name, std::size_t packs, const std::vector<std::int64_t>& head) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < packs; ++i) {
      const std::uint8_t pack[] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0x10, 3, 0xF8};
      out.insert(out.end(), std::begin(pack), std::end(pack));
      const std::int64_t pts = (i < head.size() ? head[i] : head.back()) * 90;
      append_video_packet(out, pts);
    }
    const fs::path path = dir.path() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return path;
  };
  // 5000 packets of 4 KiB: the pictures stand at 10160 after the step.
  MpegFileStamps stuck(write_ps("stuck.mpg", 5000, {0, 40, 80, 120, 10120, 10160}));
  for (int i = 0; i < MpegFileStamps::kMaxUndecided; ++i) {
    EXPECT_TRUE(stuck.confirms(120, 10120, 0));
    EXPECT_LE(stuck.last_bytes(), MpegFileStamps::kSurveyBytes);
    EXPECT_GT(stuck.last_bytes(), MpegFileStamps::kSurveyBytes - MpegFileStamps::kSurveyPiece);
  }
  EXPECT_TRUE(stuck.confirms(120, 10120, 0));
  EXPECT_EQ(stuck.last_bytes(), 0u);
  EXPECT_FALSE(stuck.confirms(120, 10120 + kHoldCapSeconds * 1000, 0));
  EXPECT_EQ(stuck.last_bytes(), 0u);
  // A stamp 10 hours on whose next picture returns: one piece is read.
  constexpr std::int64_t kHours10Ms = 10LL * 3600 * 1000;
  std::vector<std::int64_t> intact;
  for (std::int64_t ms = 0; ms < 200000; ms += 40) intact.push_back(ms);
  std::vector<std::int64_t> damaged = intact;
  damaged[4] += kHours10Ms;
  MpegFileStamps refused(write_ps("refused.mpg", 5000, damaged));
  EXPECT_FALSE(refused.confirms(120, kHours10Ms + 160, 0));
  EXPECT_EQ(refused.last_bytes(), MpegFileStamps::kSurveyPiece);
}

TEST_F(MoviePlayTest, Mp4ThreadIsReleasedAtTheEndAndAtStop) {
  auto settled = [](std::size_t want) {
    for (int i = 0; i < 200 && thread_count() > want; ++i) std::this_thread::sleep_for(10ms);
    return thread_count();
  };
  std::size_t before = settled(1);
  LogRecorder log;
  ASSERT_TRUE(call("Movie", {S("movie/op.mp4"), I(1)}).truthy()) << [&] {
    std::string all;
    for (auto& l : log.lines()) all += l.message + "\n";
    return all;
  }();
  EXPECT_GT(thread_count(), before);
  play_to_end();
  EXPECT_EQ(thread_count(), before);

  ASSERT_TRUE(call("Movie", {S("movie/op.mp4"), I(1)}).truthy());
  tick_movie(world);
  EXPECT_TRUE(call("MovieStop", {}).is_nil());
  EXPECT_EQ(thread_count(), before);
}

TEST_F(MoviePlayTest, BrokenMp4FilesGiveTheMessageAndTheGameGoesOn) {
  LogRecorder log;
  // Cut in the middle of its pictures: it opens, plays what there is and ends.
  ASSERT_TRUE(call("Movie", {S("movie/half.mp4"), I(1)}).truthy());
  Played played = play_to_end(5s);
  EXPECT_FALSE(world.video_player_manager.playing());
  EXPECT_GT(played.frames.size(), 0u);
  EXPECT_TRUE(log.contains("MP4 decode: "));
  // Not MP4 at all: it does not open.
  EXPECT_TRUE(call("Movie", {S("movie/intro.mp4"), I(1)}).is_nil());
  EXPECT_FALSE(world.video_player_manager.playing());
}

}  // namespace
}  // namespace velk
