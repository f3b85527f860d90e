// AsfWmaBlocks: one WMA stream of an ASF file, block by block: the ASF
// reader's packets, the stream's payloads put back into media objects, each
// object decoded by qo_wmv_player's WMA decoders, and at the end of the data
// what the decoder still holds. The sound decoder (sound effects, music) and
// the movie player's WMV soundtracks both read WMA through it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "api/decoder.hpp"
#include "api/media_object_assembler.hpp"

namespace velk {

// What a media object the WMA decoder refuses does to the stream.
struct WmaBadObjects {
  // Refused objects in a row that are skipped; the next one ends the stream
  // with its error (0: the first refused object does).
  int skip_in_row = 0;
};

class AsfWmaBlocks {
 public:
  // The stream `stream` of the file `demuxer` reads; the source stands at the
  // start of the data.
  static wmv::WmvResult<AsfWmaBlocks> open(wmv::AsfDemuxer demuxer, wmv::AsfAudioStream stream,
                                           WmaBadObjects bad_objects);

  // The next decoded block (it may hold no samples); nothing once the data
  // and the decoder's last block are through. A refused object beyond the
  // policy gives the decoder's error, with the object's place in the text.
  wmv::WmvResult<std::optional<wmv::DecodedAudio>> next(wmv::ByteSource& source);

  const wmv::AsfAudioStream& stream() const { return stream_; }

 private:
  AsfWmaBlocks(wmv::AsfDemuxer demuxer, wmv::AsfAudioStream stream, wmv::WmaDecoder decoder,
               WmaBadObjects bad_objects);

  // The decoder's error for an object it refused, its place added.
  wmv::WmvError object_error(const wmv::WmvError& error, const wmv::AsfMediaObject& object) const;

  wmv::AsfDemuxer demuxer_;
  wmv::AsfAudioStream stream_;
  wmv::WmaDecoder decoder_;
  WmaBadObjects bad_objects_;
  std::deque<wmv::AsfPayload> payloads_;  // of this stream, from the last packet read
  wmv::MediaObjectAssembler assembler_;
  std::uint32_t last_pts_ = 0;
  int refused_in_row_ = 0;
  bool flushed_ = false;
};

}  // namespace velk
