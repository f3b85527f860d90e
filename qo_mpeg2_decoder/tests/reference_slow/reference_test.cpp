// Compares our decode of ffmpeg-made streams (MPEG-1/2, elementary, program and transport
// streams, progressive and interlaced, several GOP structures) and of the real files of
// the shared media folder with ffmpeg's decode: frame count, order, times and planes.
#include "ffmpeg_streams.hpp"

namespace {

using namespace mpeg_test;
namespace fs = std::filesystem;

class GeneratedStream : public ::testing::TestWithParam<StreamSpec> {};

TEST_P(GeneratedStream, MatchesFfmpegDecode) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  const StreamSpec& s = GetParam();
  const fs::path file = generate(s);
  ASSERT_TRUE(fs::exists(file));
  const int exact = compare_with_reference(file, s.width, s.height, s.pix_fmt, s.elementary, s.name);
  RecordProperty("exact_frames", exact);
  std::printf("%s: %d bit-exact frames\n", s.name, exact);
}

INSTANTIATE_TEST_SUITE_P(Streams, GeneratedStream, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

struct MediaFile {
  const char* name;
  int width, height;
};

void PrintTo(const MediaFile& m, std::ostream* os) { *os << m.name; }

class SharedMedia : public ::testing::TestWithParam<MediaFile> {};

TEST_P(SharedMedia, MatchesFfmpegDecode) {
  const fs::path file = fs::path(VELK_SHARED_DIR) / "media" / "mpeg" / GetParam().name;
  if (!fs::exists(file)) GTEST_SKIP() << "shared media file absent: " << file;
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  // Reference outputs go to the build tree, never beside the shared file.
  const fs::path copy = stream_dir() / GetParam().name;
  if (!fs::exists(copy)) fs::copy_file(file, copy);
  compare_with_reference(copy, GetParam().width, GetParam().height, "yuv420p", false, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Files, SharedMedia,
                         ::testing::Values(MediaFile{"wine_quartz_test2.mpg", 64, 48},
                                           MediaFile{"exoplayer_sample_h262_mpeg_audio.ps", 640, 426},
                                           MediaFile{"exoplayer_sample_h262_mpeg_audio.ts", 640, 426}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (auto& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
