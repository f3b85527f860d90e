// The front end gives the same outputs whatever the chunk size the input is pushed in.
#include "ffmpeg_streams.hpp"

namespace {

using namespace mpeg_test;

// The front end gives the same outputs whatever the chunk size.
class ChunkSizes : public ::testing::TestWithParam<const char*> {};

// Reduces the outputs to one line per picture or audio block, so that a mismatch shows which one
// differs. The picture hash depends on byte order and wraps modulo 2^64; sound is reduced to its
// format, sample count and sum.
std::string digest(const mpeg_test::Decoded& d) {
  std::ostringstream s;
  for (const auto& v : d.video) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : v.rgba) h = (h ^ b) * 1099511628211ull;
    s << "V" << v.pts_ms << ":" << v.width << "x" << v.height << ":" << h << "\n";
  }
  for (const auto& a : d.audio) {
    double sum = 0;
    for (float x : a.samples) sum += x;
    s << "A" << a.pts_ms << ":" << a.sample_rate << ":" << a.channels << ":" << a.samples.size() << ":" << sum
      << "\n";
  }
  return s.str();
}

TEST_P(ChunkSizes, OutputsDoNotDependOnChunking) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  const StreamSpec* spec = find_stream(GetParam());
  ASSERT_TRUE(spec);
  const Bytes data = read_file(generate(*spec));
  const auto whole = mpeg_test::decode_all(data);
  EXPECT_TRUE(whole.errors.empty());
  // The generated streams hold 15 pictures, so this guards against comparing nearly empty digests.
  EXPECT_GT(whole.video.size(), 10u);
  if (!spec->elementary) {
    EXPECT_GT(whole.audio.size(), 0u);
  }
  const std::string expected = digest(whole);
  // One byte at a time splits every start code and header between pushes. Seven shares no factor
  // with the 188-byte transport packet, so the cuts drift through it.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    const auto d = mpeg_test::decode_all(data, chunk);
    EXPECT_TRUE(d.errors.empty()) << chunk;
    EXPECT_EQ(digest(d), expected) << "chunk size " << chunk;
  }
}

// The strings are looked up in kStreams and serve as case names too.
INSTANTIATE_TEST_SUITE_P(Streams, ChunkSizes,
                         ::testing::Values("mpeg2_ps_audio", "mpeg2_ts_audio", "mpeg1_es"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
