#include "utils/ffmpeg_log.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/log.h>
}

namespace velk {

namespace {

// A message may come in pieces (FFmpeg ends a line with "\n"); a thread's
// pieces are joined until then. A line never grows past this.
constexpr std::size_t kMaxLine = 4096;

thread_local bool t_as_debug = false;

struct PendingLine {
  std::string text;
  LogLevel level = LogLevel::Info;
};

void append_formatted(std::string& out, const char* format, va_list args) {
  char buffer[1024];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (n <= 0) return;
  out.append(buffer, std::min<std::size_t>(std::size_t(n), sizeof buffer - 1));
}

// The name FFmpeg gives the object that logs ("h264", "mov,mp4,m4a,3gp,3g2,mj2").
const char* item_name(void* object) {
  if (object == nullptr) return nullptr;
  const AVClass* avc = *static_cast<const AVClass**>(object);
  if (avc == nullptr) return nullptr;
  return avc->item_name != nullptr ? avc->item_name(object) : avc->class_name;
}

void on_ffmpeg_log(void* object, int av_level, const char* format, va_list args) {
  thread_local PendingLine pending;
  if (pending.text.empty()) {
    std::optional<LogLevel> level = ffmpeg_log_level(av_level);
    if (level && t_as_debug && *level < LogLevel::Debug) level = LogLevel::Debug;
    // Records the logger would not write are not even formatted.
    if (!level || !log_enabled(*level, kFfmpegLogTarget)) return;
    pending.level = *level;
    if (const char* name = item_name(object)) pending.text = std::string("[") + name + "] ";
  }
  append_formatted(pending.text, format, args);
  const bool line_ends = !pending.text.empty() && pending.text.back() == '\n';
  if (!line_ends && pending.text.size() < kMaxLine) return;
  while (!pending.text.empty() && (pending.text.back() == '\n' || pending.text.back() == '\r'))
    pending.text.pop_back();
  log_write(pending.level, kFfmpegLogTarget, pending.text);
  pending.text.clear();
}

}  // namespace

std::optional<LogLevel> ffmpeg_log_level(int av_level) {
  if (av_level <= AV_LOG_QUIET) return std::nullopt;
  if (av_level <= AV_LOG_ERROR) return LogLevel::Error;  // panic, fatal, error
  if (av_level <= AV_LOG_WARNING) return LogLevel::Warn;
  if (av_level <= AV_LOG_INFO) return LogLevel::Info;
  if (av_level <= AV_LOG_DEBUG) return LogLevel::Debug;  // verbose, debug
  return LogLevel::Trace;
}

FfmpegLogAsDebug::FfmpegLogAsDebug() : outer_(std::exchange(t_as_debug, true)) {}
FfmpegLogAsDebug::~FfmpegLogAsDebug() { t_as_debug = outer_; }

void route_ffmpeg_log() {
  static std::once_flag installed;
  std::call_once(installed, [] { av_log_set_callback(on_ffmpeg_log); });
}

}  // namespace velk
