/*
 * Pulls ASF packets on demand and turns them into decoded WMA blocks. next() queues its own
 * stream's payloads, feeds them one by one to the assembler and gives each completed object to the
 * decoder. Queue, assembler and decoder keep their state between calls, so a call resumes where
 * the last one returned. At the end of the data one empty packet asks the decoder for what it
 * still holds; after that next() gives nothing.
 */
#include "velk_audio/asf_wma_blocks.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace velk {

AsfWmaBlocks::AsfWmaBlocks(wmv::AsfDemuxer demuxer, wmv::AsfAudioStream stream, wmv::WmaDecoder decoder,
                           WmaBadObjects bad_objects)
    : demuxer_(std::move(demuxer)),
      stream_(std::move(stream)),
      decoder_(std::move(decoder)),
      bad_objects_(bad_objects) {}

wmv::WmvResult<AsfWmaBlocks> AsfWmaBlocks::open(wmv::AsfDemuxer demuxer, wmv::AsfAudioStream stream,
                                                WmaBadObjects bad_objects) {
  wmv::WmaDecoder decoder = WMV_TRY(wmv::WmaDecoder::open(stream));
  return AsfWmaBlocks(std::move(demuxer), std::move(stream), std::move(decoder), bad_objects);
}

wmv::WmvResult<std::optional<wmv::DecodedAudio>> AsfWmaBlocks::next(wmv::ByteSource& source) {
  for (;;) {
    std::optional<wmv::AsfMediaObject> object;
    if (payloads_.empty()) {
      if (flushed_) return std::nullopt;
      auto packet = demuxer_.read_packet(source);
      if (packet) {
        for (wmv::AsfPayload& payload : *packet)
          if (payload.stream_number == stream_.stream_number) payloads_.push_back(std::move(payload));
        continue;
      }
      if (packet.error().kind() != wmv::WmvError::Kind::EndOfStream) return std::unexpected(packet.error());
      // The end of the data: the decoder's last block.
      flushed_ = true;
    } else {
      object = assembler_.push(std::move(payloads_.front()));
      payloads_.pop_front();
      if (!object) continue;
      // Kept for the final flush, which has no object to take a time from.
      last_pts_ = object->pts_ms;
    }
    auto decoded =
        object ? decoder_.decode_packet(object->data, object->pts_ms) : decoder_.decode_packet({}, last_pts_);
    if (!decoded) {
      // With skip_in_row at 8, eight refusals in a row are skipped and the ninth is returned. A
      // refused flush counts as well; if skipped, the next round finds flushed_ set and ends.
      if (++refused_in_row_ > bad_objects_.skip_in_row)
        return std::unexpected(object ? object_error(decoded.error(), *object) : decoded.error());
      continue;
    }
    refused_in_row_ = 0;
    // An empty result means the decoder gave no block for this input, so the loop feeds it more.
    if (*decoded) return decoded;
  }
}

wmv::WmvError AsfWmaBlocks::object_error(const wmv::WmvError& error,
                                         const wmv::AsfMediaObject& object) const {
  const bool data = error.kind() == wmv::WmvError::Kind::InvalidData;
  // Other kinds pass through unchanged, so the caller still sees their kind.
  if (!data && error.kind() != wmv::WmvError::Kind::Unsupported) return error;
  std::string text =
      fmt::format("WMA tag=0x{:04x} block_align={} media_object_len={} pts_ms={}: {}", stream_.format_tag,
                  stream_.block_align, object.data.size(), object.pts_ms, error.text());
  return data ? wmv::WmvError::invalid_data(text) : wmv::WmvError::unsupported(text);
}

}  // namespace velk
