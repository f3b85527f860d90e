// WMA v1/v2 decoding against ffmpeg's reference decode: the sample count and
// channel layout must match and every sample, converted to 16 bits, must be
// within 1 LSB. Covers ffmpeg-made files (v1/v2, mono/stereo, 8 to 48 kHz,
// low and high bit rates: noise coding, band tables, coefficient table pairs)
// and the real sample files (bit reservoir, variable block sizes).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/decoder.hpp"
#include "api/media_object_assembler.hpp"
#include "asf/asf_demuxer.hpp"
#include "command_output.hpp"

namespace wmv {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector and no error here; the failure then shows up
// when the demuxer opens the bytes.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// errors counts the media objects that the decoder refused. Decoding continues after each, so
// samples can be partly filled even when errors is not zero.
struct Decoded {
  std::vector<float> samples;
  uint16_t channels = 0;
  size_t errors = 0;
};

// Decodes the first WMA v1/v2 stream of an ASF file through the library's
// public path: demuxer -> assembler -> WmaDecoder, then one flush call.
Decoded decode_file(const std::vector<uint8_t>& bytes) {
  Decoded d;
  MemoryByteSource src(bytes);
  auto demux = AsfDemuxer::open(src);
  EXPECT_TRUE(demux) << demux.error().message();
  if (!demux) return d;
  // Points into the header held by demux, so it is valid only while demux lives. The first
  // matching stream wins, which agrees with the first audio stream that ffmpeg is asked for when
  // no other audio comes before it.
  const AsfAudioStream* stream = nullptr;
  for (const auto& a : demux->header().audio_streams)
    if (a.format_tag == 0x160 || a.format_tag == 0x161) {
      stream = &a;
      break;
    }
  EXPECT_NE(stream, nullptr);
  if (!stream) return d;
  auto dec = WmaDecoder::open(*stream);
  EXPECT_TRUE(dec) << dec.error().message();
  if (!dec) return d;
  d.channels = stream->channels;
  MediaObjectAssembler assembler;
  uint32_t last_pts = 0;
  for (;;) {
    auto objs = demux->read_packet(src);
    if (!objs) {
      // The loop has no other way out: the end of the stream arrives as an error value, and any
      // other kind fails the test.
      EXPECT_EQ(objs.error().kind(), WmvError::Kind::EndOfStream) << objs.error().message();
      break;
    }
    for (auto& p : *objs) {
      if (p.stream_number != stream->stream_number) continue;
      // A media object may be spread over several payloads. The assembler returns nothing until
      // one is complete, so most of the decoder's input rules are tied to whole objects.
      auto obj = assembler.push(std::move(p));
      if (!obj) continue;
      last_pts = obj->pts_ms;
      auto out = dec->decode_packet(obj->data, obj->pts_ms);
      if (!out) {
        ++d.errors;
        continue;
      }
      if (*out) {
        EXPECT_EQ((*out)->channels, d.channels);
        d.samples.insert(d.samples.end(), (*out)->samples.begin(), (*out)->samples.end());
      }
    }
  }
  // Without the flush the last overlapped frame would be missing and the sample count would fall
  // short of the reference.
  auto tail = dec->decode_packet({}, last_pts);
  if (tail && *tail) d.samples.insert(d.samples.end(), (*tail)->samples.begin(), (*tail)->samples.end());
  return d;
}

int to_s16(float v) {
  float s = v * 32768.0f;
  if (std::isnan(s)) return 0;
  return static_cast<int>(std::lrintf(std::fmin(std::fmax(s, -32768.0f), 32767.0f)));
}

// Its ASSERT lines leave this helper but not the calling test, so the real-file test goes on to
// its next file after a mismatch.
void expect_matches_ffmpeg(const fs::path& file) {
  SCOPED_TRACE(file.filename().string());
  auto ref_bytes = test::command_output("ffmpeg -v error -i '" + file.string() + "' -map 0:a:0 -f f32le -");
  // The reference is raw 32-bit little-endian floats, copied as they are, which presumes a
  // little-endian machine. If ffmpeg fails and prints nothing, the check for an empty reference
  // below catches it.
  std::vector<float> ref(ref_bytes.size() / sizeof(float));
  std::memcpy(ref.data(), ref_bytes.data(), ref.size() * sizeof(float));
  ASSERT_FALSE(ref.empty());
  Decoded ours = decode_file(read_file(file));
  EXPECT_EQ(ours.errors, 0u);
  // The lengths must agree before the loop, which indexes both arrays with one counter.
  ASSERT_EQ(ours.samples.size(), ref.size());
  size_t bad = 0, first_bad = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    if (std::abs(to_s16(ours.samples[i]) - to_s16(ref[i])) > 1) {
      if (bad++ == 0) first_bad = i;
    }
  }
  EXPECT_EQ(bad, 0u) << "first differing sample " << first_bad;
}

// Creates the directory if needed and has no clean-up, so encoded files stay there until the next
// run overwrites them.
class Scratch {
 public:
  Scratch() {
    dir_ = fs::path(VELK_BINARY_DIR) / "wma_reference_scratch";
    fs::create_directories(dir_);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

struct EncodeCase {
  int version;
  int channels;
  int rate;
  const char* bit_rate;
};

// Test names may contain only letters, digits and underscores, and must differ within the suite. A
// typical result is v2_stereo_44100_128k.
std::string case_name(const ::testing::TestParamInfo<EncodeCase>& info) {
  const auto& c = info.param;
  return "v" + std::to_string(c.version) + "_" + (c.channels == 1 ? "mono" : "stereo") + "_" +
         std::to_string(c.rate) + "_" + c.bit_rate;
}

class FfmpegMade : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(FfmpegMade, MatchesReferenceDecode) {
  if (!test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const auto& c = GetParam();
  Scratch scratch;
  // The same name serves as file name, so each case writes its own file. The index 0 is a filler,
  // as case_name does not read it.
  const fs::path out = scratch.dir() / (case_name({c, 0}) + ".wma");
  // A tone plus pink noise: energy across the spectrum, so every band is coded.
  const std::string cmd =
      "ffmpeg -v error -threads 1 -y -f lavfi -i sine=frequency=440:duration=2 -f lavfi -i "
      "anoisesrc=d=2:c=pink:a=0.2:seed=7 -filter_complex amix=inputs=2 -ac " +
      std::to_string(c.channels) + " -ar " + std::to_string(c.rate) + " -c:a wmav" +
      std::to_string(c.version) + " -b:a " + c.bit_rate + " '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  expect_matches_ffmpeg(out);
}

// Two versions, two channel counts, five rates and two bit rates make 40 cases.
std::vector<EncodeCase> all_cases() {
  std::vector<EncodeCase> v;
  for (int version : {1, 2})
    for (int channels : {1, 2})
      for (int rate : {8000, 22050, 32000, 44100, 48000})
        for (const char* br : {"24k", "128k"}) v.push_back({version, channels, rate, br});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Wma, FfmpegMade, ::testing::ValuesIn(all_cases()), case_name);

TEST(WmaRealFiles, MatchReferenceDecode) {
  if (!test::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const fs::path dir = fs::path(VELK_SHARED_DIR) / "media" / "asf";
  int found = 0;
  for (const char* name :
       {"silence-1.wma", "miguel.wma", "wine_wmv1_wmav1.wmv", "elephants-dream-320x180-first-minute.wmv"}) {
    // A missing sample is passed over quietly; the test counts as skipped only if none of the four
    // exists.
    if (!fs::exists(dir / name)) continue;
    ++found;
    expect_matches_ffmpeg(dir / name);
  }
  if (found == 0) GTEST_SKIP() << "no sample media at " << dir;
}

}  // namespace
}  // namespace wmv
