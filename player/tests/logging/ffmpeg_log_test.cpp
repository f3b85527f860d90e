// FFmpeg's messages through velk's logger: the level each FFmpeg level maps
// to, and a message FFmpeg writes in pieces arriving as one record under the
// target "velk::ffmpeg", prefixed with the name of the object that logs it.
#include "utils/ffmpeg_log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace velk {
namespace {

TEST(FfmpegLog, LevelsMapOntoVelks) {
  struct Case {
    int av;
    std::optional<LogLevel> velk;
  };
  for (Case c : {Case{AV_LOG_QUIET, std::nullopt}, Case{AV_LOG_PANIC, LogLevel::Error},
                 Case{AV_LOG_FATAL, LogLevel::Error}, Case{AV_LOG_ERROR, LogLevel::Error},
                 Case{AV_LOG_WARNING, LogLevel::Warn}, Case{AV_LOG_INFO, LogLevel::Info},
                 Case{AV_LOG_VERBOSE, LogLevel::Debug}, Case{AV_LOG_DEBUG, LogLevel::Debug},
                 Case{AV_LOG_TRACE, LogLevel::Trace}})
    EXPECT_EQ(ffmpeg_log_level(c.av), c.velk) << c.av;
}

struct Record {
  LogLevel level;
  std::string target;
  std::string message;
};

// An object FFmpeg logs for: its first member points at its AVClass.
struct FakeContext {
  const AVClass* av_class;
};

const char* fake_name(void*) { return "mov,mp4,m4a,3gp,3g2,mj2"; }

TEST(FfmpegLog, PiecesOfALineBecomeOneRecord) {
  std::mutex mutex;
  std::vector<Record> records;
  ScopedLogCapture capture([&](LogLevel level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex);
    records.push_back({level, std::string(target), std::string(message)});
  });
  route_ffmpeg_log();
  route_ffmpeg_log();  // a second call changes nothing

  AVClass av_class{};
  av_class.class_name = "AVFormatContext";
  av_class.item_name = fake_name;
  av_class.version = LIBAVUTIL_VERSION_INT;
  FakeContext context{&av_class};
  av_log(&context, AV_LOG_ERROR, "moov atom ");
  av_log(&context, AV_LOG_ERROR, "not %s\n", "found");
  av_log(nullptr, AV_LOG_WARNING, "no object, %d\n", 7);
  av_log(nullptr, AV_LOG_QUIET, "never\n");
  {
    FfmpegLogAsDebug as_debug;
    av_log(&context, AV_LOG_WARNING, "Ignoring maximum wav data size\n");
    av_log(&context, AV_LOG_TRACE, "detail\n");
  }
  av_log(nullptr, AV_LOG_ERROR, "as it is again\n");

  std::lock_guard lock(mutex);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].level, LogLevel::Error);
  EXPECT_EQ(records[0].target, "velk::ffmpeg");
  EXPECT_EQ(records[0].message, "[mov,mp4,m4a,3gp,3g2,mj2] moov atom not found");
  EXPECT_EQ(records[1].level, LogLevel::Warn);
  EXPECT_EQ(records[1].message, "no object, 7");
  EXPECT_EQ(records[2].level, LogLevel::Debug);
  EXPECT_EQ(records[3].level, LogLevel::Trace);
  EXPECT_EQ(records[4].level, LogLevel::Error);
}

}  // namespace
}  // namespace velk
