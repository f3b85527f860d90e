// The decode thread of a WMV or ASF movie: the video stream is demultiplexed,
// decoded, converted to RGBA at the movie's target size and sent over the
// frame channel, until the stream ends, an error occurs, the stop flag is set
// or the backend is gone.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "api/decoder.hpp"
#include "api/media_object_assembler.hpp"
#include "subsystem/resources/videoplayer/file_byte_source.hpp"
#include "subsystem/resources/videoplayer/movie_frame.hpp"

namespace velk {

// Routes the WMV library's diagnostics into velk's log.
wmv::WmvLogSink wmv_log_sink();

// BT.601 limited-range YUV 4:2:0 to RGBA8 of target_w x target_h pixels,
// nearest-neighbour scaled; target sizes of 0 count as 1.
std::vector<std::uint8_t> yuv_to_rgba(const wmv::YuvFrame& picture, std::uint32_t target_w,
                                      std::uint32_t target_h);
// The same into `out`, which holds at least max(1, target_w) x max(1,
// target_h) x 4 bytes; every one of them is written.
void yuv_to_rgba_into(const wmv::YuvFrame& picture, std::uint32_t target_w, std::uint32_t target_h,
                      std::uint8_t* out);
// The same from a picture read where its decoder keeps it.
void yuv_to_rgba_into(const wmv::YuvView& picture, std::uint32_t target_w, std::uint32_t target_h,
                      std::uint8_t* out);

// One decoded picture with its presentation time in milliseconds. The
// picture is the decoder's own: it is good until the next call that decodes.
struct TimedPicture {
  wmv::YuvView picture;
  std::uint32_t pts_ms = 0;
};

class AsfWmv2Decoder {
 public:
  static wmv::WmvResult<AsfWmv2Decoder> open(std::unique_ptr<wmv::ByteSource> source);

  // The next picture (good until the next call); nothing at the end of the
  // stream (after the picture the decoder held back for display order).
  wmv::WmvResult<std::optional<TimedPicture>> next_frame();

  const wmv::AsfVideoStream& stream() const { return stream_; }
  // The play duration the header declares, in milliseconds after the preroll.
  std::optional<std::int64_t> declared_ms() const;
  // At the end of the stream: the file ended inside its data.
  bool data_cut_short() const { return demuxer_.data_cut_short(); }

 private:
  AsfWmv2Decoder(std::unique_ptr<wmv::ByteSource> source, wmv::AsfDemuxer demuxer, wmv::AsfVideoStream stream,
                 wmv::WmvVideoDecoder decoder);

  std::optional<TimedPicture> flush_held_picture();

  std::unique_ptr<wmv::ByteSource> source_;
  wmv::AsfDemuxer demuxer_;
  wmv::AsfVideoStream stream_;
  wmv::WmvVideoDecoder decoder_;
  wmv::MediaObjectAssembler assembler_;
  std::deque<wmv::AsfPayload> queue_;
  std::optional<std::uint32_t> last_pts_;
  std::uint32_t last_step_ = 1;
  bool flushed_ = false;
};

void wmv_decode_thread(DecodeThreadStart start);

}  // namespace velk
