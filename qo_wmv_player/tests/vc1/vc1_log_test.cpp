// The decoder's one diagnostic: a media object flagged as a key frame in the
// ASF stream that holds a picture other than I or BI is noted at debug level
// and decodes as its own header says.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "vc1_test_support.hpp"

namespace wmv {
namespace {

// Decodes one sample twice through the same helper, first with the key-frame flags from the file
// and then with each media object flagged as key, and compares the two runs. A log sink collects
// the messages while fingerprints stand for the pictures. The first run has to be silent. The
// second has to log mismatches yet give the same pictures in the same order. A last test repeats
// the forced flags with no sink installed.
struct LogCase {
  const char* file;
  const char* codec;
};

class Vc1KeyFrameLog : public testing::TestWithParam<LogCase> {};

// A cheap fingerprint of a picture: the two decodes compared here come from
// the same decoder, so no reference format is needed.
size_t fingerprint(const YuvFrame& f) {
  auto h = [](const std::vector<uint8_t>& p) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
  };
  // The factors 31 and 961 keep the planes apart: without them, equal U and V planes would cancel
  // out in the XOR.
  return h(f.y) ^ (h(f.u) * 31) ^ (h(f.v) * 961) ^ f.width ^ (size_t{f.height} << 20);
}

struct Decoded {
  std::vector<size_t> pictures;
  std::vector<std::string> messages;
};

Decoded decode_with_flags(const test::VideoTrack& track, bool force_key_frames) {
  Decoded out;
  auto dec = test::open_vc1(track.stream);
  EXPECT_TRUE(dec.has_value());
  if (!dec) return out;
  // The sink writes into out by reference, which works because out is declared before dec and so
  // outlives it.
  dec->set_log_sink([&](const WmvLogRecord& r) {
    EXPECT_EQ(r.level, WmvLogLevel::Debug);
    EXPECT_EQ(r.target, "wmv_decoder::api");
    out.messages.emplace_back(r.message);
  });
  for (const auto& obj : track.objects) {
    // Forcing can set a flag but never clears one, so objects already marked as key are decoded
    // alike in both runs.
    auto frame = dec->decode(obj.data, force_key_frames || obj.key_frame, obj.pts_ms);
    EXPECT_TRUE(frame.has_value());
    // A successful decode may still carry no picture, hence the second test before the value is
    // used.
    if (frame && *frame) out.pictures.push_back(fingerprint(**frame));
  }
  // A picture the decoder still holds after the last object comes out here; without the flush it
  // would be missing from the comparison.
  if (auto last = dec->flush()) out.pictures.push_back(fingerprint(*last));
  return out;
}

TEST_P(Vc1KeyFrameLog, FlagsThatDisagreeAreNotedAndChangeNothing) {
  const LogCase c = GetParam();
  const std::string path = test::shared_media(c.file);
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "shared media not found: " << path;
  auto track = test::read_video_track(test::read_file(path));
  ASSERT_TRUE(track.has_value());

  const Decoded honest = decode_with_flags(*track, false);
  // The message after << is evaluated on failure only, so front() is not called on an empty list.
  EXPECT_TRUE(honest.messages.empty()) << honest.messages.front();

  const Decoded forced = decode_with_flags(*track, true);
  EXPECT_EQ(forced.pictures, honest.pictures);
  EXPECT_FALSE(honest.pictures.empty());
  ASSERT_FALSE(forced.messages.empty());
  std::map<std::string, int> seen;
  // Equal messages are folded into a count, so a failure is reported once per distinct text and
  // not once per picture.
  for (const auto& m : forced.messages) ++seen[m];
  const std::string prefix = std::string("ASF key-frame flag disagrees with ") + c.codec + " PTYPE: ";
  for (const auto& [message, count] : seen) {
    EXPECT_TRUE(message == prefix + "P" || message == prefix + "B" || message == prefix + "Skipped")
        << message << " x" << count;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Vc1KeyFrameLog,
                         testing::Values(LogCase{"timecode-short-vc1-main.wmv", "WMV3"},
                                         LogCase{"timecode-short-vc1-adv.wmv", "WVC1"}),
                         [](const auto& info) { return std::string(info.param.codec); });

TEST(Vc1KeyFrameLog, NoSinkNoRecords) {
  const std::string path = test::shared_media("timecode-short-vc1-main.wmv");
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "shared media not found: " << path;
  auto track = test::read_video_track(test::read_file(path));
  ASSERT_TRUE(track.has_value());
  auto dec = test::open_vc1(track->stream);
  ASSERT_TRUE(dec.has_value());
  for (const auto& obj : track->objects) ASSERT_TRUE(dec->decode(obj.data, true, obj.pts_ms).has_value());
}

}  // namespace
}  // namespace wmv
