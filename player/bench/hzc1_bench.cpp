// HZC1 decode speed against plain zlib `uncompress` of the same payload: a
// 1280x720 32-bit image and a 640x480 8-bit mask. The decoder's cost beyond
// inflating (header checks, allocation, frame split) is the ratio
// BM_Decode / BM_ZlibUncompress - 1. The streaming-zlib and libdeflate inflaters
// are measured on their own too.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <vector>

#include "hzc1_writer.hpp"
#include "subsystem/resources/hzc1/nvsg_texture.hpp"

namespace {

using velk::TextureType;

// Picture-like content: smooth gradients with a little noise and soft alpha
// edges, so that the payload compresses about as real artwork does.
std::vector<std::uint8_t> picture_rgba(int w, int h) {
  std::vector<std::uint8_t> p(std::size_t(w) * h * 4);
  // A fixed seed gives the same noise, and so the same compressed payload, on each run, which
  // keeps timings comparable between runs.
  std::uint32_t noise = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      noise = noise * 1103515245u + 12345u;
      // Bits 16 to 18 are taken because the lowest bits of such a generator repeat after a few
      // steps; the result is 0 to 7.
      std::uint8_t n = static_cast<std::uint8_t>((noise >> 16) & 7);
      std::uint8_t* px = &p[(std::size_t(y) * w + x) * 4];
      px[0] = static_cast<std::uint8_t>(x * 255 / w + n);
      px[1] = static_cast<std::uint8_t>(y * 255 / h + n);
      // The sine keeps this between 28 and 228, so the cast to a byte stays in range.
      px[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.01 + y * 0.02));
      // Distance from the centre in units of half the height, so the opaque shape is a circle and
      // the sides of a wide picture are transparent: at 1280x720 the pixel (0, 360) has r = 640 /
      // 360, about 1.78, and alpha 0.
      double r = std::hypot(x - w / 2.0, y - h / 2.0) / (h / 2.0);
      // Between 0.8 and 1.0 the alpha falls linearly from 255 to 0; r = 0.9 gives 0.1 * 5 * 255,
      // stored as 127.
      px[3] = r < 0.8 ? 255 : r > 1.0 ? 0 : static_cast<std::uint8_t>((1.0 - r) * 5 * 255);
    }
  }
  return p;
}

// One encoded file with the size of its payload before compression, which sizes the output buffers
// and serves as the byte count for throughput.
struct Fixture {
  std::vector<std::uint8_t> file;
  std::size_t raw_size = 0;
};

// Encodes a single frame, so index 0 is the one the image benchmarks ask for. Width and height
// must fit in 16 bits.
Fixture make(hzc1tool::Kind kind, int w, int h) {
  auto image = hzc1tool::from_rgba_frames(kind, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                                          {picture_rgba(w, h)});
  Fixture f;
  // Taken from the image before it is written, since the file holds the payload compressed.
  f.raw_size = image.payload.size();
  f.file = hzc1tool::write(image);
  return f;
}

// Built at the first call and kept until the program ends, so the benchmarks share one file and
// their references stay valid.
const Fixture& fixture32() {
  static const Fixture f = make(hzc1tool::Kind::Single32Bit, 1280, 720);
  return f;
}
const Fixture& fixture8() {
  static const Fixture f = make(hzc1tool::Kind::Single8Bit, 640, 480);
  return f;
}

// Any argument other than 32 selects the 8-bit mask. The benchmarks call this ahead of their timed
// loop, which keeps building the fixture out of the measurement.
const Fixture& pick(const benchmark::State& state) { return state.range(0) == 32 ? fixture32() : fixture8(); }

constexpr std::array kAll{TextureType::Single24Bit, TextureType::Single32Bit, TextureType::Multi32Bit,
                          TextureType::Single8Bit, TextureType::Single1Bit};

void BM_Decode(benchmark::State& state) {
  const Fixture& f = pick(state);
  for (auto _ : state) {
    auto texture = velk::NvsgTexture::decode("bench.hzc1", f.file, kAll);
    if (!texture) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(texture->frames.data());
  }
  // Counts uncompressed bytes, as the other benchmarks here do, so their rates compare directly
  // for the same argument.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.raw_size));
}

// Times decoding and conversion together; BM_FrameToImage gives the conversion's share.
void BM_DecodeToImage(benchmark::State& state) {
  const Fixture& f = pick(state);
  for (auto _ : state) {
    auto texture = velk::NvsgTexture::decode("bench.hzc1", f.file, kAll);
    auto image = texture->frame_to_image(0);
    benchmark::DoNotOptimize(image->pixels.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.raw_size));
}

void BM_FrameToImage(benchmark::State& state) {
  const Fixture& f = pick(state);
  // Decoded once before the loop, so that only the conversion is timed.
  auto texture = velk::NvsgTexture::decode("bench.hzc1", f.file, kAll);
  for (auto _ : state) {
    auto image = texture->frame_to_image(0);
    benchmark::DoNotOptimize(image->pixels.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.raw_size));
}

void BM_ZlibUncompress(benchmark::State& state) {
  const Fixture& f = pick(state);
  // The zlib stream starts 44 bytes into the file; the two inflate benchmarks below skip the same
  // amount, and all three must change together if that offset does.
  const std::uint8_t* payload = f.file.data() + 44;
  uLong payload_len = static_cast<uLong>(f.file.size() - 44);
  for (auto _ : state) {
    std::vector<std::uint8_t> out(f.raw_size);  // the decoder allocates its buffer too
    // Reset in each pass because uncompress reads the buffer's capacity from it and overwrites it
    // with the length produced.
    uLongf out_len = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &out_len, payload, payload_len) != Z_OK)
      state.SkipWithError("uncompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.raw_size));
}

void BM_InflateStreamingZlib(benchmark::State& state) {
  const Fixture& f = pick(state);
  auto payload = std::span<const std::uint8_t>(f.file).subspan(44);
  for (auto _ : state) {
    // Allocated and zeroed inside the timed loop, as in BM_ZlibUncompress, so these rows differ
    // only in the inflater.
    std::vector<std::uint8_t> out(f.raw_size);
    if (!velk::inflate_zlib_exact(payload, out)) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.raw_size));
}

// Same input and buffer handling as BM_InflateStreamingZlib, with inflate_payload as the call
// under test.
void BM_InflateLibdeflate(benchmark::State& state) {
  const Fixture& f = pick(state);
  auto payload = std::span<const std::uint8_t>(f.file).subspan(44);
  for (auto _ : state) {
    std::vector<std::uint8_t> out(f.raw_size);
    if (!velk::inflate_payload(payload, out)) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.raw_size));
}

// Argument: 32 for the 1280x720 32-bit image, 8 for the 640x480 8-bit mask.
BENCHMARK(BM_ZlibUncompress)->Arg(32)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode)->Arg(32)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeToImage)->Arg(32)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameToImage)->Arg(32)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InflateStreamingZlib)->Arg(32)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InflateLibdeflate)->Arg(32)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it has to stand outside the namespace and appear once per executable.
BENCHMARK_MAIN();
