// AsfDemuxer: the ASF container layer. Reads the Header Object (File
// Properties and Stream Properties with their WAVEFORMATEX / BITMAPINFOHEADER
// data and audio-spread parameters), finds the Data Object, then reads data
// packets one at a time, puts fragmented media objects back together per
// stream, undoes audio spreading, and returns complete media objects.
//
// Usage:
//   MemoryByteSource src(bytes);
//   AsfDemuxer demux = WMV_TRY(AsfDemuxer::open(src));   // src now at data_start
//   for (;;) {
//     auto objects = demux.read_packet(src);             // EndOfStream = normal end
//     ...
//   }
//
// At the end of the data (the Data Object's end, or a file cut short) the
// objects still being collected come out once, flagged `truncated`, with the
// bytes that arrived; a packet cut short gives what it holds. Then every call
// is EndOfStream.
//
// Limits beyond the container's own rules: header objects must nest inside
// their parent, packets are at most kMaxAsfPacketSize bytes, media objects at
// most kMaxAsfMediaObjectSize bytes, and reading stops (EndOfStream) at the
// end of the Data Object.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "api/error.hpp"
#include "asf/byte_source.hpp"

namespace wmv {

inline constexpr uint32_t kMaxAsfPacketSize = 1u << 22;       // 4 MiB
inline constexpr uint32_t kMaxAsfMediaObjectSize = 1u << 25;  // 32 MiB
inline constexpr uint64_t kMaxAsfHeaderChildRead = 1u << 24;  // parsed children are read whole

using AsfGuid = std::array<uint8_t, 16>;

struct AsfSpreadParams {
  uint8_t span = 0;
  uint16_t virtual_packet_len = 0;
  uint16_t virtual_chunk_len = 0;
  bool operator==(const AsfSpreadParams&) const = default;
};

struct AsfVideoStream {
  uint8_t stream_number = 0;
  uint32_t fourcc = 0;  // biCompression: four bytes in file order, read little-endian
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> codec_private;
};

struct AsfAudioStream {
  uint8_t stream_number = 0;
  uint16_t format_tag = 0;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t bit_rate = 0;
  uint16_t block_align = 0;
  uint16_t bits_per_sample = 0;
  std::vector<uint8_t> codec_private;
  AsfSpreadParams spread;
};

struct AsfHeader {
  std::optional<uint64_t> duration_ms;
  std::vector<AsfVideoStream> video_streams;
  std::vector<AsfAudioStream> audio_streams;
  uint64_t data_start = 0;
  uint64_t data_end = 0;  // end of the Data Object (absolute)
  uint64_t packet_count = 0;
  uint32_t max_packet_size = 0;
  uint32_t min_packet_size = 0;
  uint32_t preroll_ms = 0;
};

// One complete media object (or, when built by other sources, a fragment).
// A truncated object is what arrived of an object the data ends inside: the
// bytes from its start up to the first missing one; object_size stays the
// size the file declared.
struct AsfPayload {
  uint8_t stream_number = 0;
  bool key_frame = false;
  bool truncated = false;
  uint32_t media_object_number = 0;
  uint32_t offset_into_object = 0;
  uint32_t object_size = 0;
  uint32_t pts_ms = 0;
  std::vector<uint8_t> data;
};

struct AsfReassemblySlot {
  std::vector<uint8_t> buffer;  // size = the object being collected
  uint32_t received = 0;
  uint32_t media_object_number = 0;
  uint32_t pts_ms = 0;
  bool gap = false;
  bool key_frame = false;
  // Byte ranges [start, end) copied in, to refuse objects with holes.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
};

struct AsfObjectHeader {
  AsfGuid guid{};
  uint64_t size = 0;
};

// 16-byte GUID + u64 size; size < 24 is "ASF object size < 24".
// A source that ends inside the header is Io.
WmvResult<AsfObjectHeader> read_asf_object_header(ByteSource& source);

// Output chunk i = input chunk d * (i mod s) + i div s, where d = p / c.
std::vector<uint8_t> descramble_audio_spread(const AsfSpreadParams& spread, std::vector<uint8_t> bytes);

class AsfDemuxer {
 public:
  static WmvResult<AsfDemuxer> open(ByteSource& source);

  // Reads exactly max_packet_size bytes and returns the media objects that
  // this packet completes, in completion order. At the end of the data: the
  // truncated objects (once), then EndOfStream.
  WmvResult<std::vector<AsfPayload>> read_packet(ByteSource& source);

  const AsfHeader& header() const { return header_; }
  // The source ended before the end of the Data Object it declared (a file
  // cut short); known once read_packet has met the end of the data.
  bool data_cut_short() const { return data_cut_short_; }
  std::vector<uint8_t> descramble_audio_spread(uint8_t stream_number, std::vector<uint8_t> bytes) const;

 private:
  AsfDemuxer() = default;
  struct PacketParser;

  // The objects still being collected, as truncated payloads; the slots are emptied.
  std::vector<AsfPayload> take_unfinished_objects();

  AsfHeader header_;
  std::array<bool, 128> is_audio_{};
  std::array<AsfSpreadParams, 128> spread_{};
  std::array<AsfReassemblySlot, 128> slots_{};
  std::vector<uint8_t> packet_;  // reused packet buffer
  bool times_near_top_ = false;  // a presentation time in the top quarter of 32 bits was read
  bool data_ended_ = false;
  bool data_cut_short_ = false;
};

}  // namespace wmv
