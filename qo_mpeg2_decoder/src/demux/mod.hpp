// MPEG system layer: splits transport streams (ISO/IEC 13818-1, 188-byte packets, or
// 192-byte ones that each begin with a 4-byte arrival time; the first may follow other bytes),
// MPEG-1 system / MPEG-2 program streams (ISO/IEC 11172-1, 13818-1 pack and PES
// structure) and bare video elementary streams into elementary-stream packets.
//
// Streams are found by their PES stream ids alone: no PAT, PMT, pack header, system
// header or stream map is parsed. Input comes in chunks of any size; whatever a chunk
// leaves incomplete waits in `pending_` for the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qo_mpeg2 {

inline constexpr std::uint8_t kPacketVideo = 0;
inline constexpr std::uint8_t kPacketAudio = 1;

struct MpegPacket {
  std::optional<std::int64_t> pts;  // 90 kHz, 33 bits as coded
  std::vector<std::uint8_t> payload;
  std::uint8_t kind = kPacketVideo;  // kPacketVideo or kPacketAudio
};

struct PesHeader {
  std::size_t payload_offset = 0;
  std::optional<std::int64_t> pts;
};

// Parses the PES header at the start of `bytes` (which begin with 00 00 01 id).
// None when the bytes hold no PES header (fewer than 9 bytes, no prefix, or a header
// reaching past the bytes given).
std::optional<PesHeader> parse_pes_header(std::span<const std::uint8_t> bytes);

// The 33-bit time stamp coded in five bytes (ISO/IEC 13818-1 2.4.3.7); markers unchecked.
std::int64_t read_pts(const std::uint8_t* five);

// One time stamp found in a stretch of a program or transport stream, 90 kHz
// as coded (33 bits).
struct MpegStamp {
  enum class Kind : std::uint8_t {
    Video,  // a PES packet of the pictures (the first video stream or PID)
    Sound,  // a PES packet of any sound stream: MPEG audio, or private stream 1
            // holding AC-3, DTS or LPCM
    Clock,  // a pack header's SCR, or a PCR (its 90 kHz base) of the first PID carrying one
  };
  Kind kind = Kind::Video;
  // Which sound stream: the PES stream id in a program stream (private
  // stream 1 as 0xBD00 | its substream id), the PID in a transport stream.
  std::uint16_t stream = 0;
  std::int64_t pts = 0;
};

// The time stamps found in a stretch of a program or transport stream, in
// stream order (a transport packet's PCR before the PES header it carries).
// A packet that the stretch holds only in part is left to the next stretch,
// which begins at `whole`.
struct MpegStamps {
  std::vector<MpegStamp> stamps;
  std::uint64_t mux_rate = 0;  // bytes per second by the first pack header; 0 without one
  // The bytes before the first packet the stretch holds only in part (all of
  // them when it ends on a packet's end): where a survey reading on goes next.
  std::size_t whole = 0;
};

class MpegDemuxer {
 public:
  enum class Container : std::uint8_t { Unknown = 0, Elementary = 1, Transport = 2, Program = 3 };

  // An open-length PES packet (PES_packet_length 0) is passed on in pieces once this
  // many bytes of it wait for their end, so that `pending_` stays bounded.
  static constexpr std::size_t kOpenPacketLimit = 256 * 1024;

  // The container is decided on this many leading bytes (enough for the transport test
  // at 0/188/376 and the pack start code search over offsets 0..4095), so that the
  // decision does not depend on how the input is cut into chunks.
  static constexpr std::size_t kDetectBytes = 4096 + 3;

  // Appends the chunk, detects the container once kDetectBytes have arrived, and appends
  // every packet the pending bytes now complete to `out`, in stream order. `pts` is given
  // only to elementary-stream packets.
  void push(std::span<const std::uint8_t> chunk, std::optional<std::int64_t> pts,
            std::vector<MpegPacket>& out);

  // End of input: a stream shorter than kDetectBytes is detected on what there is, and
  // its packets are passed on.
  void finish(std::vector<MpegPacket>& out);

  Container container() const { return container_; }

  // The time stamp (90 kHz) of the last video packet in `tail`, the end of a
  // stream whose first bytes are `head` (they tell the container; the tail may
  // begin inside a packet). None when the tail holds no stamped video packet,
  // or the stream is elementary.
  static std::optional<std::int64_t> last_video_pts(std::span<const std::uint8_t> head,
                                                    std::span<const std::uint8_t> tail);
  // The container of a stream whose first bytes are `head`, as detection
  // decides it.
  static Container survey_container(std::span<const std::uint8_t> head);
  // Every time stamp of `bytes`, a stretch of a program or transport stream
  // that may begin and end inside a packet (the packet cut at its end is not
  // read: see MpegStamps::whole); nothing for other containers.
  static MpegStamps survey_stamps(Container container, std::span<const std::uint8_t> bytes);

  // After the last push: the data stopped inside a packet of the program or
  // transport stream (the file was cut short). Elementary streams have no
  // packets to tell it by.
  bool ends_inside_packet() const;
  std::size_t pending_size() const { return pending_.size(); }

 private:
  void detect_container();
  void demux_pending(std::optional<std::int64_t> pts, std::vector<MpegPacket>& out);
  void push_transport(std::vector<MpegPacket>& out);
  void push_program(std::vector<MpegPacket>& out);
  bool classify_ps_stream(std::uint8_t id, std::uint8_t& kind);

  std::vector<std::uint8_t> pending_;
  bool video_pid_known_ = false;
  std::uint16_t video_pid_ = 0;
  bool audio_pid_known_ = false;
  std::uint16_t audio_pid_ = 0;
  std::size_t ts_stride_ = 188;  // 192 for packets that each follow a 4-byte arrival time
  std::uint8_t elementary_kind_ = kPacketVideo;
  std::optional<std::int64_t> early_pts_;  // time stamp given while detection waited
  Container container_ = Container::Unknown;
  // Program streams: the audio stream id chosen (first seen), 0 while none.
  std::uint8_t audio_stream_id_ = 0;
  // Program streams: kind of an open-length packet cut at kOpenPacketLimit whose rest
  // is still being passed on, or -1.
  int open_kind_ = -1;
  bool open_skip_ = false;  // that open packet belongs to a stream not passed on
};

}  // namespace qo_mpeg2
