// The real WMV files of the shared media folder run through the WMV decode
// thread to the end of their streams without an error line, with the time
// stamps their streams give.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "subsystem/resources/videoplayer/file_byte_source.hpp"
#include "subsystem/resources/videoplayer/movie_audio.hpp"
#include "subsystem/resources/videoplayer/wmv_decode_thread.hpp"
#include "utils/logger.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

fs::path shared_media(std::string_view name) {
  return fs::path(VELK_SHARED_DIR) / "media" / std::string(name);
}

struct Drained {
  std::size_t frames = 0;
  std::vector<std::int64_t> pts;
  std::vector<std::string> warnings;
};

// Runs the decode thread on `file` and takes its frames as fast as they come.
Drained drain(const fs::path& file, std::uint32_t w, std::uint32_t h) {
  Drained out;
  std::mutex mutex;
  ScopedLogCapture capture([&](LogLevel level, std::string_view, std::string_view message) {
    std::lock_guard lock(mutex);
    if (level <= LogLevel::Warn) out.warnings.emplace_back(message);
  });
  auto [sender, receiver] = make_channel<MovieFrame>(kMovieChannelFrames);
  std::thread thread(wmv_decode_thread,
                     DecodeThreadStart{std::move(sender), file, std::make_shared<DecodeControl>(), w, h, {}});
  std::optional<MovieFrame> frame;
  for (;;) {
    TryRecv r = receiver.try_recv(frame);
    if (r == TryRecv::Disconnected) break;
    if (r == TryRecv::Value) {
      EXPECT_EQ(frame->rgba.size(), std::size_t{w} * h * 4);
      out.frames += 1;
      out.pts.push_back(frame->pts);
    } else {
      std::this_thread::yield();
    }
  }
  thread.join();
  return out;
}

TEST(SharedMediaWmv, EveryFilePlaysToTheEnd) {
  struct Case {
    const char* name;
    std::size_t min_frames;
  };
  const Case cases[] = {
      {"asf/timecode-short-vc1-simple.wmv", 60},
      {"asf/timecode-short-vc1-main.wmv", 60},
      {"asf/timecode-short-wmv9.wmv", 61},
      {"asf/timecode-short-vc1-adv.wmv", 60},
      {"asf/timecode-short-wmv8.wmv", 61},
      {"asf/timecode-short.wmv", 41},
      {"asf/elephants-dream-320x180-first-minute.wmv", 1440},
  };
  int present = 0;
  for (const Case& c : cases) {
    fs::path file = shared_media(c.name);
    if (!fs::exists(file)) continue;
    present += 1;
    SCOPED_TRACE(c.name);
    Drained drained = drain(file, 640, 360);
    EXPECT_GE(drained.frames, c.min_frames);
    EXPECT_TRUE(drained.warnings.empty()) << drained.warnings.front();
  }
  if (present == 0) GTEST_SKIP() << "no shared media";
}

// The stamps of each picture as the decoders give them, before the decode
// threads time them.
std::vector<std::int64_t> wmv_stamps(const fs::path& file) {
  std::vector<std::int64_t> out;
  auto source = FileByteSource::open(file);
  if (!source) return out;
  auto decoder = AsfWmv2Decoder::open(std::move(*source));
  if (!decoder) return out;
  for (;;) {
    auto next = decoder->next_frame();
    if (!next || !*next) return out;
    out.push_back((*next)->pts_ms);
  }
}

// Intact movies keep their stamps exactly (B-pictures shown before the
// picture decoded ahead of them among them).
TEST(SharedMediaWmv, IntactMoviesKeepTheirStamps) {
  int present = 0;
  for (const char* name :
       {"asf/timecode-short-vc1-simple.wmv", "asf/timecode-short-vc1-adv.wmv", "asf/timecode-short-wmv8.wmv",
        "asf/timecode-short.wmv", "asf/elephants-dream-320x180-first-minute.wmv"}) {
    fs::path file = shared_media(name);
    if (!fs::exists(file)) continue;
    present += 1;
    SCOPED_TRACE(name);
    const std::vector<std::int64_t> stamps = wmv_stamps(file);
    ASSERT_FALSE(stamps.empty());
    EXPECT_EQ(drain(file, 64, 48).pts, stamps);
  }
  if (present == 0) GTEST_SKIP() << "no shared media";
}

TEST(SharedMediaWmv, WmaSoundtrackBecomesAClip) {
  fs::path file = shared_media("asf/elephants-dream-320x180-first-minute.wmv");
  if (!fs::exists(file)) GTEST_SKIP() << "no shared media";
  WavClip clip = decode_wmv_audio_clip(file);
  ASSERT_TRUE(clip);
  // About a minute of 16-bit stereo.
  EXPECT_GT(clip->size(), 44u + 50u * 44100 * 4);
}

}  // namespace
}  // namespace velk
