// The real WMV files of the shared media folder run through the WMV decode
// thread to the end of their streams without an error line.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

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
