// The real WMV files of the shared media folder run through the WMV decode
// thread to the end of their streams without an error line; the WMV and MPEG
// files come out with the time stamps their streams give.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "subsystem/resources/videoplayer/file_byte_source.hpp"
#include "subsystem/resources/videoplayer/movie_audio.hpp"
#include "subsystem/resources/videoplayer/mpeg_decode_thread.hpp"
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
Drained drain(const fs::path& file, std::uint32_t w, std::uint32_t h,
              void (*decode_thread)(DecodeThreadStart) = wmv_decode_thread) {
  Drained out;
  std::mutex mutex;
  ScopedLogCapture capture([&](LogLevel level, std::string_view, std::string_view message) {
    std::lock_guard lock(mutex);
    if (level <= LogLevel::Warn) out.warnings.emplace_back(message);
  });
  auto [sender, receiver] = make_channel<MovieFrame>(kMovieChannelFrames);
  std::thread thread(decode_thread,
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

std::vector<std::int64_t> mpeg_stamps(const fs::path& file) {
  std::vector<std::int64_t> out;
  qo_mpeg2::MpegDecoder decoder;
  decoder.set_picture_form(qo_mpeg2::MpegDecoder::PictureForm::Planes);
  qo_mpeg2::OutputCallback take = [&out](qo_mpeg2::MpegOutput&& o) {
    if (o.is_video()) out.push_back(o.video().pts_ms);
  };
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  (void)push_through(decoder, bytes, take, is_mpeg_audio_error, [](const qo_mpeg2::MpegError&) {});
  (void)decoder.flush(take);
  return out;
}

// Intact movies keep their stamps exactly: B-pictures shown before the
// picture decoded ahead of them, a large first stamp, held pictures.
TEST(SharedMedia, IntactMoviesKeepTheirStamps) {
  struct Case {
    const char* name;
    void (*decode_thread)(DecodeThreadStart);
    std::vector<std::int64_t> (*stamps)(const fs::path&);
  };
  const Case cases[] = {
      {"asf/timecode-short-vc1-simple.wmv", wmv_decode_thread, wmv_stamps},
      {"asf/timecode-short-vc1-adv.wmv", wmv_decode_thread, wmv_stamps},
      {"asf/timecode-short-wmv8.wmv", wmv_decode_thread, wmv_stamps},
      {"asf/timecode-short.wmv", wmv_decode_thread, wmv_stamps},
      {"asf/elephants-dream-320x180-first-minute.wmv", wmv_decode_thread, wmv_stamps},
      {"mpeg/wine_quartz_test2.mpg", mpeg_decode_thread, mpeg_stamps},
      {"mpeg/exoplayer_sample_h262_mpeg_audio.ps", mpeg_decode_thread, mpeg_stamps},
      {"mpeg/exoplayer_sample_h262_mpeg_audio.ts", mpeg_decode_thread, mpeg_stamps},
  };
  int present = 0;
  for (const Case& c : cases) {
    fs::path file = shared_media(c.name);
    if (!fs::exists(file)) continue;
    present += 1;
    SCOPED_TRACE(c.name);
    const std::vector<std::int64_t> stamps = c.stamps(file);
    ASSERT_FALSE(stamps.empty());
    EXPECT_EQ(drain(file, 64, 48, c.decode_thread).pts, stamps);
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
