// The decode thread of an MPEG-1/2 movie: the file is pushed through the MPEG
// library in 64 KiB chunks, and its pictures are converted from their planes
// to RGBA8 at the movie's target size and sent over the frame channel. The
// stop flag ends it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "log.hpp"
#include "mpeg_decoder.hpp"
#include "subsystem/resources/videoplayer/movie_frame.hpp"

namespace velk {

inline constexpr std::size_t kMpegReadChunk = 65536;

// Routes the MPEG library's warnings into velk's log.
qo_mpeg2::LogSink mpeg_log_sink();

// Pushes a chunk. An error that `tolerate` accepts is reported to `on_tolerated`
// and the packets after the failing one are still decoded; any other error is
// returned.
qo_mpeg2::MpegResult<void> push_through(qo_mpeg2::MpegDecoder& decoder, std::span<const std::uint8_t> chunk,
                                        const qo_mpeg2::OutputCallback& out,
                                        bool (*tolerate)(const qo_mpeg2::MpegError&),
                                        const std::function<void(const qo_mpeg2::MpegError&)>& on_tolerated);

bool is_mpeg_audio_error(const qo_mpeg2::MpegError& error);
bool is_mpeg_video_error(const qo_mpeg2::MpegError& error);

// A decoded picture as RGBA8 at target_width x target_height (0 taken as 1):
// the library's BT.601 conversion (luma below 16 raised to 16) and
// nearest-neighbour scaling, in one pass.
std::vector<std::uint8_t> mpeg_picture_rgba(const qo_mpeg2::MpegFrame& picture, std::uint32_t target_width,
                                            std::uint32_t target_height);
// The same into `out`, which holds at least max(1, target_width) x
// max(1, target_height) x 4 bytes; every one of them is written.
void mpeg_picture_rgba_into(const qo_mpeg2::MpegFrame& picture, std::uint32_t target_width,
                            std::uint32_t target_height, std::uint8_t* out);

void mpeg_decode_thread(DecodeThreadStart start);

}  // namespace velk
