/*
 * Drives demuxed packets through the video and audio decoders and hands the results to the
 * caller's callback. push() and flush() both queue packets in packets_, and drain_packets() works
 * through them in stream order, with pictures passing through frames_ to deliver(). An error stops
 * the drain but leaves the later packets queued for the next call.
 */
#include "mpeg_decoder.hpp"

namespace qo_mpeg2 {

MpegOutput MpegDecoder::to_output(const MpegFrame& frame) {
  MpegOutput::Video v;
  v.rgba.resize(frame.width * frame.height * 4);
  frame.to_rgba(v.rgba);
  // 90 kHz ticks become whole milliseconds, so 180000 gives 2000; a frame without a stamp gets 0.
  v.pts_ms = frame.pts ? *frame.pts * 1000 / 90000 : 0;
  v.width = static_cast<std::uint32_t>(frame.width);
  v.height = static_cast<std::uint32_t>(frame.height);
  return MpegOutput{std::move(v)};
}

MpegOutput MpegDecoder::to_planes_output(SharedFrame frame) {
  MpegOutput::Video v;
  v.pts_ms = frame->pts ? *frame->pts * 1000 / 90000 : 0;
  v.width = static_cast<std::uint32_t>(frame->width);
  v.height = static_cast<std::uint32_t>(frame->height);
  v.planes = std::move(frame);
  return MpegOutput{std::move(v)};
}

void MpegDecoder::deliver(const OutputCallback& out) {
  for (const auto& f : frames_) {
    if (!out) continue;
    out(picture_form_ == PictureForm::Planes ? to_planes_output(f) : to_output(*f));
  }
  frames_.clear();
}

MpegResult<void> MpegDecoder::drain_packets(const OutputCallback& out) {
  while (next_packet_ < packets_.size()) {
    // The index advances before decoding, so a failing packet is not retried: if index 2 of five
    // fails, next_packet_ is 3 and the next call erases three and resumes with the other two.
    MpegPacket& p = packets_[next_packet_++];
    if (p.kind == kPacketVideo && !video_on_) continue;
    if (p.kind == kPacketVideo) {
      const auto err = video_.decode(p.payload, p.pts, frames_);
      deliver(out);  // finished pictures go out before an error
      if (err) return std::unexpected(MpegError::video(*err));
    } else if (p.kind == kPacketAudio && audio_on_) {
      auto r = audio_.push(p.payload, p.pts, out);
      if (!r) return r;
    }
  }
  packets_.clear();
  next_packet_ = 0;
  return {};
}

MpegResult<void> MpegDecoder::push(std::span<const std::uint8_t> chunk, const OutputCallback& out) {
  // Packets left by a failed call come first.
  if (next_packet_ > 0) {
    packets_.erase(packets_.begin(), packets_.begin() + static_cast<std::ptrdiff_t>(next_packet_));
    next_packet_ = 0;
  }
  demuxer_.push(chunk, std::nullopt, packets_);
  return drain_packets(out);
}

MpegResult<void> MpegDecoder::flush(const OutputCallback& out) {
  if (next_packet_ > 0) {
    packets_.erase(packets_.begin(), packets_.begin() + static_cast<std::ptrdiff_t>(next_packet_));
    next_packet_ = 0;
  }
  demuxer_.finish(packets_);  // a stream shorter than the detection window
  auto r = drain_packets(out);
  // Data that stops inside a container packet leaves the last picture cut off.
  const auto err = video_on_ ? video_.flush(frames_, demuxer_.ends_inside_packet()) : std::nullopt;
  // Pictures from the flush go out even when draining failed, and the drain's error takes
  // precedence over the flush's.
  deliver(out);
  if (!r) return r;
  if (err) return std::unexpected(MpegError::video(*err));
  return {};
}

}  // namespace qo_mpeg2
