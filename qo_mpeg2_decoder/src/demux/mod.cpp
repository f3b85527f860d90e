// MPEG system layer demultiplexer; see mod.hpp.
//
// Index:
//   [SECTION] PES header
//   [SECTION] Container detection
//   [SECTION] Transport stream
//   [SECTION] Program stream
//   [SECTION] Stamp survey
#include "demux/mod.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace qo_mpeg2 {
namespace {

constexpr std::size_t kTsPacket = 188;
constexpr std::size_t kPackSearchWindow = 4096;

bool is_prefix(const std::uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

constexpr std::size_t kM2tsPacket = 192;
// Packets in a row that begin with the sync byte before the bytes are taken
// to be in step with them.
constexpr std::size_t kSyncRun = 5;

// The first offset from `from` where kSyncRun packets of `stride` bytes (or
// as many as the bytes hold, at least two) begin with the sync byte; npos.
std::size_t find_ts_sync(std::span<const std::uint8_t> b, std::size_t from, std::size_t stride) {
  for (std::size_t at = from; at + kTsPacket <= b.size(); ++at) {
    std::size_t run = 0;
    while (run < kSyncRun && at + run * stride < b.size() && b[at + run * stride] == 0x47) ++run;
    if (run == kSyncRun || (run >= 2 && at + run * stride >= b.size())) return at;
  }
  return std::string::npos;
}

// The packet size of a transport stretch and its first packet: 188-byte
// packets where they sync first, else 192-byte ones.
std::pair<std::size_t, std::size_t> ts_layout(std::span<const std::uint8_t> b) {
  const std::size_t plain = find_ts_sync(b, 0, kTsPacket);
  const std::size_t m2ts = find_ts_sync(b, 0, kM2tsPacket);
  if (m2ts < plain) return {kM2tsPacket, m2ts};
  return {kTsPacket, plain};
}

// First 00 00 01 prefix at or after `from` whose fourth byte is present, or npos.
std::size_t find_start_code(const std::vector<std::uint8_t>& b, std::size_t from) {
  const std::size_t n = b.size();
  for (std::size_t i = from; i + 3 < n; ++i) {
    if (b[i + 2] > 1) {  // neither a 0 nor the 1 of a prefix: skip ahead
      i += 2;
      continue;
    }
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return i;
  }
  return std::string::npos;
}

// Next prefix whose code byte is above 0xB8 (a pack, system or PES start code), or npos.
std::size_t find_system_start_code(const std::vector<std::uint8_t>& b, std::size_t from) {
  for (std::size_t i = find_start_code(b, from); i != std::string::npos; i = find_start_code(b, i + 1)) {
    if (b[i + 3] > 0xB8) return i;
  }
  return std::string::npos;
}

}  // namespace

// [SECTION] PES header

std::int64_t read_pts(const std::uint8_t* b) {
  return (static_cast<std::int64_t>((b[0] >> 1) & 7) << 30) | (static_cast<std::int64_t>(b[1]) << 22) |
         (static_cast<std::int64_t>(b[2] >> 1) << 15) | (static_cast<std::int64_t>(b[3]) << 7) |
         static_cast<std::int64_t>(b[4] >> 1);
}

std::optional<PesHeader> parse_pes_header(std::span<const std::uint8_t> b) {
  if (b.size() < 9 || !is_prefix(b.data())) return std::nullopt;
  if (b[6] >= 0x80 && b[6] <= 0xBF) {  // MPEG-2 PES header
    const std::size_t header_len = b[8];
    const std::size_t payload = 9 + header_len;
    if (payload > b.size()) return std::nullopt;
    PesHeader h{payload, std::nullopt};
    const unsigned flags = b[7] >> 6;
    if ((flags == 2 || flags == 3) && header_len >= 5) h.pts = read_pts(&b[9]);
    return h;
  }
  // MPEG-1 packet header (ISO/IEC 11172-1 2.4.3.3).
  std::size_t i = 6;
  while (i < b.size() && b[i] == 0xFF) ++i;
  if (b.size() - i >= 2 && (b[i] & 0xC0) == 0x40) i += 2;  // STD buffer fields
  if (i >= b.size()) return std::nullopt;
  const std::uint8_t c = b[i];
  if ((c & 0xF0) == 0x20) {
    if (i + 5 <= b.size()) return PesHeader{i + 5, read_pts(&b[i])};
    return PesHeader{i, std::nullopt};
  }
  if ((c & 0xF0) == 0x30) {
    if (i + 10 <= b.size()) return PesHeader{i + 10, read_pts(&b[i])};
    return PesHeader{i, std::nullopt};
  }
  if (c == 0x0F) return PesHeader{i + 1, std::nullopt};
  return PesHeader{i, std::nullopt};
}

// [SECTION] Container detection

void MpegDemuxer::detect_container() {
  const auto& p = pending_;
  if (p.size() >= 3 * kTsPacket && p[0] == 0x47 && p[kTsPacket] == 0x47 && p[2 * kTsPacket] == 0x47) {
    container_ = Container::Transport;
    return;
  }
  if (p.size() < 4) {
    container_ = Container::Elementary;
    return;
  }
  for (std::size_t i = 0; i < kPackSearchWindow && i + 4 <= p.size(); ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xBA) {
      container_ = Container::Program;
      return;
    }
  }
  // A transport stream after other bytes, or in 192-byte packets (each after
  // a 4-byte arrival time): kSyncRun packets in step within the detection window.
  const std::span<const std::uint8_t> window(p.data(), std::min(p.size(), kDetectBytes));
  const auto [stride, first] = ts_layout(window);
  if (first != std::string::npos && first < kPackSearchWindow &&
      first + (kSyncRun - 1) * stride < window.size()) {
    container_ = Container::Transport;
    ts_stride_ = stride;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(first));
    return;
  }
  container_ = Container::Elementary;
}

void MpegDemuxer::push(std::span<const std::uint8_t> chunk, std::optional<std::int64_t> pts,
                       std::vector<MpegPacket>& out) {
  pending_.insert(pending_.end(), chunk.begin(), chunk.end());
  if (container_ == Container::Unknown) {
    if (pts && !early_pts_) early_pts_ = pts;
    if (pending_.size() < kDetectBytes) return;
    detect_container();
    if (!pts) pts = early_pts_;
  }
  demux_pending(pts, out);
}

void MpegDemuxer::finish(std::vector<MpegPacket>& out) {
  if (container_ != Container::Unknown) return;
  detect_container();
  demux_pending(early_pts_, out);
}

std::optional<std::int64_t> MpegDemuxer::last_video_pts(std::span<const std::uint8_t> head,
                                                        std::span<const std::uint8_t> tail) {
  const MpegStamps stamps = survey_stamps(survey_container(head), tail);
  for (auto it = stamps.stamps.rbegin(); it != stamps.stamps.rend(); ++it)
    if (it->kind == MpegStamp::Kind::Video) return it->pts;
  return std::nullopt;
}

bool MpegDemuxer::ends_inside_packet() const {
  switch (container_) {
    case Container::Transport:
      return !pending_.empty() && pending_[0] == 0x47;  // less than a 188-byte packet
    case Container::Program:
      // An open-length packet has no declared end to fall short of; three bytes
      // or fewer are only kept in case they begin a start code.
      if (open_kind_ >= 0 || pending_.size() <= 3) return false;
      if (pending_.size() < 6) return true;            // a packet header cut short
      return ((pending_[4] << 8) | pending_[5]) != 0;  // its declared length runs past the data
    case Container::Elementary:
    case Container::Unknown:
      break;
  }
  return false;
}

void MpegDemuxer::demux_pending(std::optional<std::int64_t> pts, std::vector<MpegPacket>& out) {
  switch (container_) {
    case Container::Elementary:
      if (!pending_.empty()) {
        out.push_back(MpegPacket{pts, std::move(pending_), elementary_kind_});
        pending_ = {};
      }
      break;
    case Container::Transport:
      push_transport(out);
      break;
    case Container::Program:
      push_program(out);
      break;
    case Container::Unknown:
      break;
  }
}

// [SECTION] Transport stream

void MpegDemuxer::push_transport(std::vector<MpegPacket>& out) {
  std::size_t pos = 0;
  const std::size_t n = pending_.size();
  while (n - pos >= kTsPacket) {
    // The arrival time before a 192-byte packet.
    if (ts_stride_ == kM2tsPacket && pending_[pos] != 0x47 && n - pos >= kM2tsPacket &&
        pending_[pos + kM2tsPacket - kTsPacket] == 0x47)
      pos += kM2tsPacket - kTsPacket;
    if (pending_[pos] != 0x47) {
      const auto it = std::find(pending_.begin() + static_cast<std::ptrdiff_t>(pos), pending_.end(), 0x47);
      if (it == pending_.end()) {
        pos = n;
        break;
      }
      pos = static_cast<std::size_t>(it - pending_.begin());
      if (n - pos < kTsPacket) break;
    }
    const std::uint8_t* pkt = &pending_[pos];
    pos += kTsPacket;
    const std::uint16_t pid = static_cast<std::uint16_t>(((pkt[1] & 0x1F) << 8) | pkt[2]);
    const bool unit_start = (pkt[1] & 0x40) != 0;
    const bool has_adaptation = (pkt[3] & 0x20) != 0;
    const bool has_payload = (pkt[3] & 0x10) != 0;
    if (!has_payload) continue;
    std::size_t offset = 4;
    if (has_adaptation) {
      if (pkt[4] >= 183) continue;
      offset = 5 + pkt[4];
    }
    std::span<const std::uint8_t> payload(pkt + offset, kTsPacket - offset);

    if (unit_start && payload.size() >= 4 && is_prefix(payload.data())) {
      const std::uint8_t id = payload[3];
      if (!video_pid_known_ && id >= 0xE0 && id <= 0xEF) {
        video_pid_known_ = true;
        video_pid_ = pid;
      } else if (!audio_pid_known_ && id >= 0xC0 && id <= 0xDF) {
        audio_pid_known_ = true;
        audio_pid_ = pid;
      }
    }
    std::uint8_t kind;
    if (video_pid_known_ && pid == video_pid_) {
      kind = kPacketVideo;
    } else if (audio_pid_known_ && pid == audio_pid_) {
      kind = kPacketAudio;
    } else {
      continue;
    }

    MpegPacket packet;
    packet.kind = kind;
    if (unit_start) {
      if (const auto header = parse_pes_header(payload)) {
        if (header->payload_offset >= payload.size()) continue;  // header only: nothing to pass on
        packet.pts = header->pts;
        payload = payload.subspan(header->payload_offset);
      }
    }
    packet.payload.assign(payload.begin(), payload.end());
    out.push_back(std::move(packet));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
}

// [SECTION] Program stream

// Video ids share kind 0. Audio is locked to the first audio stream id seen, as the
// transport path locks to the first audio PID; other audio streams are not passed on.
bool MpegDemuxer::classify_ps_stream(std::uint8_t id, std::uint8_t& kind) {
  if (id >= 0xE0 && id <= 0xEF) {
    kind = kPacketVideo;
    return true;
  }
  if (id >= 0xC0 && id <= 0xDF) {
    if (audio_stream_id_ == 0) audio_stream_id_ = id;
    kind = kPacketAudio;
    return true;
  }
  return false;
}

void MpegDemuxer::push_program(std::vector<MpegPacket>& out) {
  std::size_t pos = 0;  // where the last search began
  const std::size_t n = pending_.size();
  for (;;) {
    if (open_kind_ >= 0) {
      // Rest of an open-length packet that was passed on in pieces.
      const std::size_t end = find_system_start_code(pending_, pos);
      const std::size_t stop = end != std::string::npos ? end : (n >= 3 ? std::max(pos, n - 3) : pos);
      if (end == std::string::npos && stop - pos < kOpenPacketLimit) break;
      if (stop > pos && !open_skip_) {
        out.push_back(
            MpegPacket{std::nullopt,
                       std::vector<std::uint8_t>(pending_.begin() + static_cast<std::ptrdiff_t>(pos),
                                                 pending_.begin() + static_cast<std::ptrdiff_t>(stop)),
                       static_cast<std::uint8_t>(open_kind_)});
      }
      pos = stop;
      if (end == std::string::npos) break;
      open_kind_ = -1;
    }
    const std::size_t start = find_start_code(pending_, pos);
    if (start == std::string::npos) {
      // No prefix: keep only the bytes that may begin one.
      pos = n >= 3 ? std::max(pos, n - 3) : pos;
      break;
    }
    pos = start;
    const std::uint8_t id = pending_[start + 3];
    std::uint8_t kind = 0;
    const bool wanted = classify_ps_stream(id, kind);
    const bool skip_only = !wanted || (kind == kPacketAudio && id != audio_stream_id_);
    if (id < 0xBB) {  // pack header, end code, or a stray video start code: scan on through it
      pos = start + 4;
      continue;
    }
    if (start + 6 > n) break;
    const std::size_t length = (static_cast<std::size_t>(pending_[start + 4]) << 8) | pending_[start + 5];
    std::size_t end;
    if (length != 0) {
      end = start + 6 + length;
      if (end > n) break;
    } else if (id == 0xBB || !wanted) {
      // A zero length is meaningless outside audio/video PES packets: step over the code.
      pos = start + 4;
      continue;
    } else {
      end = find_system_start_code(pending_, start + 6);
      if (end == std::string::npos) {
        if (n - start < kOpenPacketLimit) break;
        // Pass on what has arrived and continue the packet in pieces.
        end = n - 3;
        open_kind_ = kind;
        open_skip_ = skip_only;
      }
    }
    if (!skip_only) {
      std::span<const std::uint8_t> packet(pending_.data() + start, end - start);
      MpegPacket mp;
      mp.kind = kind;
      if (const auto header = parse_pes_header(packet)) {
        if (header->payload_offset < packet.size()) {
          mp.pts = header->pts;
          mp.payload.assign(packet.begin() + static_cast<std::ptrdiff_t>(header->payload_offset),
                            packet.end());
          out.push_back(std::move(mp));
        }
      } else {
        mp.payload.assign(packet.begin() + 4, packet.end());
        out.push_back(std::move(mp));
      }
    }
    pos = end;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
}

// [SECTION] Stamp survey

namespace {

using StampKind = MpegStamp::Kind;

// Whether the payload of a private stream 1 packet in a transport stream is
// sound: AC-3 (and E-AC-3) or DTS frames begin it, as muxers align them.
bool private_payload_is_sound(std::span<const std::uint8_t> p) {
  if (p.size() >= 2 && p[0] == 0x0B && p[1] == 0x77) return true;
  return p.size() >= 4 && p[0] == 0x7F && p[1] == 0xFE && p[2] == 0x80 && p[3] == 0x01;
}

// Whether a private stream 1 substream of a program stream is sound: AC-3 and
// DTS (0x80-0x8F) and LPCM (0xA0-0xAF), as DVDs number them; subpictures
// (0x20-0x3F) and the rest are not.
bool private_substream_is_sound(std::uint8_t sub) {
  return (sub >= 0x80 && sub <= 0x8F) || (sub >= 0xA0 && sub <= 0xAF);
}

void survey_transport(std::span<const std::uint8_t> b, MpegStamps& out) {
  const auto [stride, first] = ts_layout(b);
  // Bytes that hold no packets in step: a stretch read on after them begins
  // where a run of packets could still begin.
  const std::size_t no_sync = b.size() > kSyncRun * stride ? b.size() - kSyncRun * stride : 0;
  out.whole = first == std::string::npos ? no_sync : first;
  std::optional<std::uint16_t> video_pid, clock_pid;
  for (std::size_t at = first; at != std::string::npos && at + kTsPacket <= b.size();) {
    if (b[at] != 0x47) {
      at = find_ts_sync(b, at + 1, stride);
      out.whole = at == std::string::npos ? std::max(out.whole, no_sync) : at;
      continue;
    }
    const std::uint8_t* pkt = &b[at];
    at += stride;
    // A 192-byte packet's arrival time comes before its sync byte.
    out.whole = std::min(at, b.size());
    const auto pid = static_cast<std::uint16_t>(((pkt[1] & 0x1F) << 8) | pkt[2]);
    std::size_t offset = 4;
    if ((pkt[3] & 0x20) != 0) {
      const std::size_t length = pkt[4];
      if (length >= 7 && length <= 183 && (pkt[5] & 0x10) != 0 && (!clock_pid || *clock_pid == pid)) {
        clock_pid = pid;
        out.stamps.push_back({StampKind::Clock, pid,
                              std::int64_t{pkt[6]} << 25 | std::int64_t{pkt[7]} << 17 |
                                  std::int64_t{pkt[8]} << 9 | std::int64_t{pkt[9]} << 1 | pkt[10] >> 7});
      }
      offset = 5 + length;
    }
    if ((pkt[3] & 0x10) == 0 || (pkt[1] & 0x40) == 0 || offset + 9 > kTsPacket) continue;
    const std::span<const std::uint8_t> payload(pkt + offset, kTsPacket - offset);
    if (!is_prefix(payload.data())) continue;
    const std::uint8_t id = payload[3];
    if (!video_pid && id >= 0xE0 && id <= 0xEF) video_pid = pid;
    const auto header = parse_pes_header(payload);
    if (!header || !header->pts) continue;
    if (pid == video_pid) {
      out.stamps.push_back({StampKind::Video, pid, *header->pts});
    } else if ((id >= 0xC0 && id <= 0xDF) ||
               (id == 0xBD && header->payload_offset < payload.size() &&
                private_payload_is_sound(payload.subspan(header->payload_offset)))) {
      out.stamps.push_back({StampKind::Sound, pid, *header->pts});
    }
  }
}

void survey_program(std::span<const std::uint8_t> b, MpegStamps& out) {
  const std::size_t n = b.size();
  std::size_t at = 0;
  for (; at + 6 <= n;) {
    if (!is_prefix(&b[at])) {
      ++at;
      continue;
    }
    const std::uint8_t id = b[at + 3];
    if (id == 0xBA) {
      std::uint64_t rate = 0;
      const bool mpeg2 = (b[at + 4] >> 6) == 1;
      if (at + (mpeg2 ? 14 : 12) > n) break;  // a pack header cut at the end
      if (mpeg2) {                            // MPEG-2 pack header
        const std::uint8_t* h = &b[at + 4];
        out.stamps.push_back({StampKind::Clock, 0,
                              std::int64_t{h[0] >> 3 & 7} << 30 | std::int64_t{h[0] & 3} << 28 |
                                  std::int64_t{h[1]} << 20 | std::int64_t{h[2] >> 3} << 15 |
                                  std::int64_t{h[2] & 3} << 13 | std::int64_t{h[3]} << 5 | h[4] >> 3});
        rate = std::uint64_t{h[6]} << 14 | std::uint64_t{h[7]} << 6 | h[8] >> 2;
        at += 14 + (b[at + 13] & 7);
      } else if ((b[at + 4] >> 4) == 2 && at + 12 <= n) {  // MPEG-1 pack header
        out.stamps.push_back({StampKind::Clock, 0, read_pts(&b[at + 4])});
        rate = std::uint64_t{b[at + 9] & 0x7Fu} << 15 | std::uint64_t{b[at + 10]} << 7 | b[at + 11] >> 1;
        at += 12;
      } else {
        at += 4;
      }
      if (out.mux_rate == 0) out.mux_rate = rate * 50;  // coded in units of 50 bytes per second
      continue;
    }
    if (id < 0xBB) {
      at += 4;
      continue;
    }
    const std::size_t length = (std::size_t{b[at + 4]} << 8) | b[at + 5];
    if (length != 0 && at + 6 + length > n) break;  // a packet cut at the end
    const bool video = id >= 0xE0 && id <= 0xEF;
    if (video || (id >= 0xC0 && id <= 0xDF) || id == 0xBD) {
      const std::span<const std::uint8_t> packet = b.subspan(at, std::min(n - at, 6 + length));
      const auto header = parse_pes_header(packet);
      std::uint16_t stream = id;
      bool wanted = true;
      if (id == 0xBD) {
        // The substream id is the payload's first byte.
        wanted = header && header->payload_offset < packet.size() &&
                 private_substream_is_sound(packet[header->payload_offset]);
        if (wanted) stream = static_cast<std::uint16_t>(0xBD00 | packet[header->payload_offset]);
      }
      if (wanted && header && header->pts)
        out.stamps.push_back({video ? StampKind::Video : StampKind::Sound, stream, *header->pts});
    }
    // An open-length packet is scanned through for the next start code.
    at += length != 0 ? 6 + length : 6;
  }
  // Fewer than a packet header's bytes are left to the next stretch.
  out.whole = std::min(at, n);
}

}  // namespace

MpegDemuxer::Container MpegDemuxer::survey_container(std::span<const std::uint8_t> head) {
  MpegDemuxer probe;
  probe.pending_.assign(head.begin(), head.end());
  probe.detect_container();
  return probe.container_;
}

MpegStamps MpegDemuxer::survey_stamps(Container container, std::span<const std::uint8_t> bytes) {
  MpegStamps out;
  if (container == Container::Transport)
    survey_transport(bytes, out);
  else if (container == Container::Program)
    survey_program(bytes, out);
  else
    out.whole = bytes.size();
  return out;
}

}  // namespace qo_mpeg2
