// WMA Pro against the reference decode (ffmpeg -f f32le): same sample count and layout,
// every sample within one 16-bit LSB.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "wmapro/wmapro_file.hpp"

namespace wmv {
namespace {

using namespace wmapro_test;

// Runs two commands: ffprobe for the channel count, then ffmpeg for the interleaved samples. An
// empty result means that a command could not be started or gave no samples.
std::vector<float> ffmpeg_decode(const std::string& path, unsigned& channels) {
  std::vector<float> out;
  const std::string probe =
      "ffprobe -v error -select_streams a:0 -show_entries stream=channels -of csv=p=0 '" + path + "'";
  FILE* p = popen(probe.c_str(), "r");
  if (!p) return out;
  // Probe output that is not a number becomes 0 channels, which the test then compares with the
  // decoder's own count.
  if (std::fscanf(p, "%u", &channels) != 1) channels = 0;
  pclose(p);
  const std::string cmd = "ffmpeg -v error -nostdin -i '" + path + "' -f f32le -";
  p = popen(cmd.c_str(), "r");
  if (!p) return out;
  float buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, sizeof(float), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

// Rounds before clamping, so 1.0 becomes 32768 and is then held at 32767, while -1.0 gives exactly
// -32768.
int to_s16(float v) {
  const float scaled = std::nearbyint(v * 32768.0f);
  return int(std::fmax(-32768.0f, std::fmin(32767.0f, scaled)));
}

TEST(WmaProReference, Silence2MatchesFfmpegWithinOneLsb) {
  const std::string path = silence2_path();
  const auto file = read_file(path);
  if (file.empty()) GTEST_SKIP() << "shared media absent: " << path;
  // The shell returns a non-zero status when the command does not exist, so a machine without
  // ffmpeg skips the test. After this point, an empty reference is a failure.
  if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
  unsigned ref_channels = 0;
  const std::vector<float> reference = ffmpeg_decode(path, ref_channels);
  ASSERT_FALSE(reference.empty());

  auto objects = read_pro_stream(file);
  ASSERT_TRUE(objects) << objects.error().message();
  auto decoder = WmaProDecoder::create(objects->stream);
  ASSERT_TRUE(decoder) << decoder.error().message();
  auto run = decode_all(*decoder, *objects);
  ASSERT_TRUE(run) << run.error().message();

  EXPECT_EQ(run->channels, ref_channels);
  // This has to be an ASSERT: the loop below indexes both vectors up to the reference size.
  ASSERT_EQ(run->samples.size(), reference.size());
  std::size_t worst = 0;
  int worst_diff = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const int d = std::abs(to_s16(run->samples[i]) - to_s16(reference[i]));
    // The strict comparison keeps the first of equally bad samples. The index counts interleaved
    // values, so in stereo index 7 is channel 1 at time step 3.
    if (d > worst_diff) worst_diff = d, worst = i;
  }
  EXPECT_LE(worst_diff, 1) << "at sample " << worst;
}

}  // namespace
}  // namespace wmv
