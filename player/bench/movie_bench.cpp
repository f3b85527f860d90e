// Movie playback cost: decode, colour conversion, texture upload and drawing of
// 720p movies, as CPU seconds (all threads) per second of movie. Every picture
// goes into graph 4063 and is drawn by the real renderer through the movie
// sprite into the window target and presented (glFinish before the next), as
// the frame loop shows it. A movie plays in real time beside the game on a
// 2-core machine when this stays below 0.5.
//
//   BM_Mpeg2Movie720p: 10 s of 1280x720 MPEG-2 with MP2 sound (made by ffmpeg)
//   BM_Vc1AdvancedMovie720p: the shared 1280x720 VC-1 Advanced file, five times (10 s)
//   BM_MovieLateness/0 and /1: the two movies played in real time through their
//     backend, polled at 60 Hz like the frame loop: how late the latest picture
//     was shown after its time (max_late_ms), against one frame interval (40 ms)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "rendering/frame_renderer.hpp"
#include "subsystem/resources/motion_manager/mod.hpp"
#include "subsystem/resources/videoplayer/mpeg_decode_thread.hpp"
#include "subsystem/resources/videoplayer/open_movie.hpp"
#include "subsystem/resources/videoplayer/wmv_decode_thread.hpp"
#include "velk_render/gpu_context.hpp"
#include "velk_render/gpu_counters.hpp"
#include "velk_screen.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

fs::path make_mpeg2_movie() {
  fs::path dir = fs::path(VELK_BINARY_DIR) / "movie_fixtures";
  fs::create_directories(dir);
  fs::path out = dir / "bench_720p.mpg";
  if (fs::exists(out)) return out;
  std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=10 -f lavfi -i "
      "sine=frequency=440:duration=10 -c:v mpeg2video -b:v 8M -c:a mp2 -f vob '" +
      (dir / "tmp_bench_720p.mpg").string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  fs::rename(dir / "tmp_bench_720p.mpg", out);
  return out;
}

// A hidden window whose renderer shows graph 4063 through the movie sprite.
struct MovieScreen : bench::VelkScreen {
  MotionManager scene;

  bool open() {
    if (!VelkScreen::open("movie bench", {kWidth, kHeight})) return false;
    scene.prims.set_type(kMoviePrimSprite, PrimType::PrimTypeSprt);
    {
      auto sprite = scene.prims.get_mut(kMoviePrimSprite);
      sprite->src_id = -2;
      sprite->w = kWidth;
      sprite->h = kHeight;
      sprite->alpha = 255;
      sprite->draw = 1;
    }
    scene.prims.attach_child(0, kMoviePrimSprite);
    return true;
  }
  ~MovieScreen() {
    close();
    SDL_Quit();
  }

  // Replaced pictures go back to the decode thread, as the movie player hands them back.
  SharedPicturePool pool = std::make_shared<PicturePool>();

  void show(MovieFrame frame) {
    GraphBuff& graph = scene.graphs[kMovieGraphId];
    std::optional<CpuImage> shown = std::exchange(graph.image, std::nullopt);
    (void)load_from_buff(graph, std::move(frame.rgba), kWidth, kHeight, kWidth, kHeight, 0, 0, 0.0f);
    if (shown) pool->give(std::move(shown->pixels));
    if (frame.opaque) graph.opaque_generation = graph.generation;
    renderer->update_target_size(1.0);
    renderer->prepare_scene(scene);
    renderer->render_virtual_pass();
    renderer->begin_present_pass();
    renderer->present();
    glFinish();
  }
};

// Takes every frame of the decode thread as soon as it comes and shows it.
template <typename Start>
std::size_t play_through(MovieScreen& screen, void (*body)(Start), const fs::path& file) {
  auto [sender, receiver] = make_channel<MovieFrame>(kMovieChannelFrames);
  std::thread thread(
      body, Start{std::move(sender), file, std::make_shared<DecodeControl>(), kWidth, kHeight, screen.pool});
  std::size_t frames = 0;
  std::optional<MovieFrame> frame;
  for (;;) {
    TryRecv r = receiver.try_recv(frame);
    if (r == TryRecv::Disconnected) break;
    if (r == TryRecv::Empty) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    screen.show(std::move(*frame));
    frames += 1;
  }
  thread.join();
  return frames;
}

template <typename Start>
void run(benchmark::State& state, void (*body)(Start), const fs::path& file, int repeats,
         double movie_seconds) {
  MovieScreen screen;
  if (!screen.open()) {
    state.SkipWithError("no GL context");
    return;
  }
  double cpu = 0;
  std::size_t frames = 0;
  std::uint64_t uploaded_before = render::gpu_memory_snapshot().gpu_upload_bytes;
  for (auto _ : state) {
    double before = process_cpu_seconds();
    for (int i = 0; i < repeats; ++i) frames += play_through(screen, body, file);
    cpu += process_cpu_seconds() - before;
  }
  double iterations = double(state.iterations());
  state.counters["frames"] = double(frames) / iterations;
  std::uint64_t uploaded = render::gpu_memory_snapshot().gpu_upload_bytes - uploaded_before;
  state.counters["upload_MiB_per_frame"] =
      double(uploaded) / double(std::max<std::size_t>(frames, 1)) / 1048576.0;
  state.counters["cpu_s_per_movie_s"] = cpu / iterations / movie_seconds;
}

void BM_Mpeg2Movie720p(benchmark::State& state) {
  fs::path file = make_mpeg2_movie();
  if (file.empty()) {
    state.SkipWithError("ffmpeg cannot make the movie");
    return;
  }
  run(state, mpeg_decode_thread, file, 1, 10.0);
}
BENCHMARK(BM_Mpeg2Movie720p)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_Vc1AdvancedMovie720p(benchmark::State& state) {
  fs::path file = fs::path(VELK_SHARED_DIR) / "media/asf/timecode-short-vc1-adv.wmv";
  if (!fs::exists(file)) {
    state.SkipWithError("no shared media");
    return;
  }
  run(state, wmv_decode_thread, file, 5, 10.0);
}
BENCHMARK(BM_Vc1AdvancedMovie720p)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Plays the movie through its backend in real time; the largest delay between
// a picture's time and the poll that showed it, in milliseconds.
double max_lateness_ms(const fs::path& file, int* shown) {
  Vfs none;
  std::string name = file.filename().string();
  MovieRequest request{name, none, nullptr, kWidth, kHeight, true, nullptr};
  auto backend = open_movie_backend_in(file.parent_path(), request);
  if (!backend) return -1;
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> start;
  std::int64_t first_pts = 0;
  double worst = 0;
  auto next = Clock::now();
  for (bool finished = false; !finished;) {
    auto picture = (*backend)->poll_frame();
    auto now = Clock::now();
    if (picture && *picture) {
      if (!start) {
        start = now;
        first_pts = (*picture)->pts;
      }
      double at = std::chrono::duration<double, std::milli>(now - *start).count();
      worst = std::max(worst, at - double((*picture)->pts - first_pts));
      *shown += 1;
    }
    auto done = (*backend)->is_finished();
    finished = !done || *done;
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
  }
  (*backend)->close();
  return worst;
}

void BM_MovieLateness(benchmark::State& state) {
  fs::path file = state.range(0) == 0 ? make_mpeg2_movie()
                                      : fs::path(VELK_SHARED_DIR) / "media/asf/timecode-short-vc1-adv.wmv";
  if (file.empty() || !fs::exists(file)) {
    state.SkipWithError("no movie");
    return;
  }
  double worst = 0;
  int shown = 0;
  for (auto _ : state) worst = std::max(worst, max_lateness_ms(file, &shown));
  state.counters["max_late_ms"] = worst;
  state.counters["pictures"] = double(shown) / double(state.iterations());
}
BENCHMARK(BM_MovieLateness)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
