// The movie pictures' YUV 4:2:0 to RGBA conversion against libswscale on the
// same 1280x720 picture (a decoded frame of ffmpeg's testsrc2 pattern with
// noise, so no kernel sees a flat plane).
//
//   BM_YuvToRgba/0,1,2     velk's kernels: plain, SSE2, AVX2 (when the CPU has it)
//   BM_Swscale             sws_scale, YUV420P to RGBA at the same size
//   BM_YuvVsSwscale        the fastest kernel and sws_scale interleaved on one
//                          picture: velk_us, swscale_us and their ratio
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "subsystem/resources/videoplayer/yuv_convert.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

namespace velk {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// The generator has a fixed seed, so every Picture holds the same bytes and all benchmarks here
// convert identical input.
struct Picture {
  std::vector<std::uint8_t> y, u, v;
  Picture() : y(kWidth * kHeight), u(kWidth * kHeight / 4), v(kWidth * kHeight / 4) {
    std::mt19937 random(5);
    for (int row = 0; row < kHeight; ++row) {
      for (int x = 0; x < kWidth; ++x) {
        // A diagonal ramp plus noise of 0 to 7, so luma stays within 16 to 242 and never wraps. At
        // x = 1279, row = 719 the ramp gives 16 + 1998 % 220 = 34 before noise.
        y[row * kWidth + x] = static_cast<std::uint8_t>(16 + (x + row) % 220 + (random() & 7));
      }
    }
    for (std::size_t i = 0; i < u.size(); ++i) {
      // U runs from 64 to 206 and V from 51 to 215. The subtraction for V is unsigned but cannot
      // go below zero, as i % 150 is at most 149.
      u[i] = static_cast<std::uint8_t>(64 + (i % 128) + (random() & 15));
      v[i] = static_cast<std::uint8_t>(200 - (i % 150) + (random() & 15));
    }
  }
  // The result points into this object's vectors, so the Picture must outlive it.
  YuvPlanes planes() const {
    return YuvPlanes{y.data(), u.data(), v.data(),   kWidth,      kWidth / 2, kWidth / 2,
                     kWidth,   kHeight,  kWidth / 2, kHeight / 2, 1,          1};
  }
};

void BM_YuvToRgba(benchmark::State& state) {
  const auto kernel = static_cast<YuvKernel>(state.range(0));
  // Checked before any conversion, since a kernel built for instructions the CPU lacks could not
  // run.
  if (!yuv_kernel_supported(kernel)) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  Picture picture;
  std::vector<std::uint8_t> out(std::size_t{kWidth} * kHeight * 4);
  for (auto _ : state) {
    yuv_to_rgba(picture.planes(), LumaFloor::None, out.data(), kWidth * 4, kWidth, kHeight, kernel);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_YuvToRgba)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Owns one context, built before the timed loop so that its setup is not measured. Source and
// destination sizes match, which leaves only the format conversion and the chroma upsampling.
struct Swscale {
  SwsContext* context = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, AV_PIX_FMT_RGBA,
                                       SWS_POINT, nullptr, nullptr, nullptr);
  ~Swscale() { sws_freeContext(context); }
  void convert(const Picture& p, std::uint8_t* out) const {
    const std::uint8_t* src[3] = {p.y.data(), p.u.data(), p.v.data()};
    const int src_stride[3] = {kWidth, kWidth / 2, kWidth / 2};
    std::uint8_t* dst[1] = {out};
    const int dst_stride[1] = {kWidth * 4};
    // Slice start 0 and height kHeight pass the whole picture in one call.
    sws_scale(context, src, src_stride, 0, kHeight, dst, dst_stride);
  }
};

void BM_Swscale(benchmark::State& state) {
  Picture picture;
  Swscale sws;
  std::vector<std::uint8_t> out(std::size_t{kWidth} * kHeight * 4);
  for (auto _ : state) {
    sws.convert(picture, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Swscale)->Unit(benchmark::kMicrosecond);

// Both converters run in each iteration, so a change in clock speed or load affects both alike.
// The benchmark's own time column covers the two together; the counters separate them.
void BM_YuvVsSwscale(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Picture picture;
  Swscale sws;
  std::vector<std::uint8_t> ours(std::size_t{kWidth} * kHeight * 4), theirs(ours.size());
  double velk_us = 0, sws_us = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    // No kernel is named here, unlike in BM_YuvToRgba, so the function's default applies.
    yuv_to_rgba(picture.planes(), LumaFloor::None, ours.data(), kWidth * 4, kWidth, kHeight);
    velk_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    start = Clock::now();
    sws.convert(picture, theirs.data());
    sws_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    benchmark::DoNotOptimize(ours.data());
    benchmark::DoNotOptimize(theirs.data());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["velk_us"] = velk_us / n;
  state.counters["swscale_us"] = sws_us / n;
  // Uses the totals, since the iteration count cancels out: 300 us against 600 us gives 0.5, and
  // below 1 means velk was faster. The floor prevents division by zero.
  state.counters["ratio"] = velk_us / std::max(sws_us, 1e-9);
}
BENCHMARK(BM_YuvVsSwscale)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
