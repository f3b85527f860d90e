// Front end of the MPEG-1/2 library: raw file bytes pushed in chunks of any size come
// out, in stream order, as RGBA pictures and float audio blocks through a callback.
//
//   MpegDecoder d;
//   while (read chunk) if (auto r = d.push(chunk, on_output); !r) ...;
//   d.flush(on_output);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio/mpa.hpp"
#include "demux/mod.hpp"
#include "error.hpp"
#include "log.hpp"
#include "output.hpp"
#include "video/decoder.hpp"

namespace qo_mpeg2 {

class MpegDecoder {
 public:
  MpegDecoder() = default;
  explicit MpegDecoder(MpaDecoderFactory audio_factory) : audio_(std::move(audio_factory)) {}

  // Feeds a chunk; calls `out` for each output in stream order. On an error, the outputs
  // delivered before it stay delivered, and the packets after the failing one are kept
  // for the next call.
  MpegResult<void> push(std::span<const std::uint8_t> chunk, const OutputCallback& out);

  // End of input: decodes what is still held (the last picture included) and hands out
  // the pictures kept for display order. When the input stopped inside a container
  // packet (input_ends_inside_packet), the slice the cut leaves damaged is not logged.
  MpegResult<void> flush(const OutputCallback& out);

  void set_log_sink(LogSink sink) { video_.set_log_sink(std::move(sink)); }

  // After flush: the input stopped inside a packet of its container (a file
  // cut short).
  bool input_ends_inside_packet() const { return demuxer_.ends_inside_packet(); }

  // How pictures are handed out: converted to RGBA8 (the default) or as the
  // decoded planes, for a caller that converts them into its own buffer.
  enum class PictureForm : std::uint8_t { Rgba, Planes };
  void set_picture_form(PictureForm form) { picture_form_ = form; }
  // Off: video packets are dropped undecoded, for a caller that wants the sound alone.
  void set_video_decoding(bool on) { video_on_ = on; }
  // Off: audio packets are dropped undecoded, for a caller that wants the pictures alone.
  void set_audio_decoding(bool on) { audio_on_ = on; }

  // Converts a decoded picture into an MpegOutput::Video (RGBA8, time in ms).
  static MpegOutput to_output(const MpegFrame& frame);
  // The picture's planes in an MpegOutput::Video (time in ms), without RGBA.
  static MpegOutput to_planes_output(SharedFrame frame);

 private:
  MpegResult<void> drain_packets(const OutputCallback& out);
  void deliver(const OutputCallback& out);

  MpegAudioStep audio_;
  MpegVideoDecoder video_;
  MpegDemuxer demuxer_;
  std::vector<MpegPacket> packets_;
  std::size_t next_packet_ = 0;
  std::vector<SharedFrame> frames_;
  PictureForm picture_form_ = PictureForm::Rgba;
  bool video_on_ = true;
  bool audio_on_ = true;
};

}  // namespace qo_mpeg2
