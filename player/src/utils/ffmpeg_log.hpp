// FFmpeg's own messages ("moov atom not found", decoder warnings) through
// velk's logger: one av_log callback for the whole process, with the target
// "velk::ffmpeg" and FFmpeg's levels mapped onto velk's, so that the logger's
// filter decides what is written and nothing goes to standard error past it.
#pragma once

#include <optional>

#include "utils/logger.hpp"

namespace velk {

inline constexpr const char* kFfmpegLogTarget = "velk::ffmpeg";

// Installs the callback; later calls (from any thread) do nothing.
void route_ffmpeg_log();

// The velk level of an FFmpeg level (AV_LOG_*); none for AV_LOG_QUIET.
std::optional<LogLevel> ffmpeg_log_level(int av_level);

// While alive, FFmpeg's messages made on this thread are written at debug
// level at most: for a caller that reports FFmpeg's failures as its own errors
// (the sound decoder, whose live movie streams FFmpeg always warns about
// because their WAV header gives no length).
class FfmpegLogAsDebug {
 public:
  FfmpegLogAsDebug();
  ~FfmpegLogAsDebug();
  FfmpegLogAsDebug(const FfmpegLogAsDebug&) = delete;
  FfmpegLogAsDebug& operator=(const FfmpegLogAsDebug&) = delete;

 private:
  bool outer_;
};

}  // namespace velk
