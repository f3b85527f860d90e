// WMA Pro packet and frame layer.
//
// Index:
//   [SECTION] Bit helpers        read_bits_to_bytes, reservoir appends
//   [SECTION] Packets            decode_packet, flush, decode_one_packet, the reservoir
//   [SECTION] Frames             decode_frame, decode_tile_header, output_frame
//
// A packet is block_align bytes: a 4-bit sequence number, 2 unused bits, the count of bits
// that complete the frame begun in an earlier packet, then frame data. Frames that run past
// the packet wait in the reservoir until the header of a later packet completes them.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "wma/pro/decoder.hpp"

namespace wmv {

// [SECTION] Bit helpers

namespace {

// Appends `bits` bits from the reader to `dst` at bit position `dst_bits` (MSB first).
void append_bits(std::vector<std::uint8_t>& dst, std::uint64_t& dst_bits, WmaBitReader& r,
                 std::uint64_t bits) {
  dst.resize(std::size_t((dst_bits + bits + 7) / 8 + 1), 0);
  while (bits > 0) {
    const int k = int(std::min<std::uint64_t>(bits, 8));
    const unsigned value = r.read_bits(k);
    const std::size_t byte = std::size_t(dst_bits >> 3);
    const unsigned shift = unsigned(16 - int(dst_bits & 7) - k);
    const unsigned word = value << shift;
    dst[byte] = std::uint8_t(dst[byte] | (word >> 8));
    dst[byte + 1] = std::uint8_t(dst[byte + 1] | (word & 0xFF));
    dst_bits += unsigned(k);
    bits -= unsigned(k);
  }
  dst.resize(std::size_t((dst_bits + 7) / 8));
}

}  // namespace

std::vector<std::uint8_t> read_bits_to_bytes(WmaBitReader& r, std::uint64_t bits) {
  std::vector<std::uint8_t> out;
  std::uint64_t written = 0;
  out.reserve(std::size_t((bits + 7) / 8) + 1);
  append_bits(out, written, r, bits);
  return out;
}

// [SECTION] Packets

WmvResult<std::optional<DecodedAudio>> WmaProDecoder::decode_packet(std::span<const std::uint8_t> bytes,
                                                                    std::uint32_t pts) {
  if (bytes.empty()) return flush(pts);
  // A flushed decoder has handed out its last overlap; later data would not join up with it.
  if (flushed_) return invalid_data("WMA Pro data supplied after decoder flush");

  if (input_buffer_.empty()) pending_pts_ = pts;
  input_buffer_.insert(input_buffer_.end(), bytes.begin(), bytes.end());
  const std::uint32_t out_pts = pending_pts_.value_or(pts);

  output_.clear();
  output_frames_ = 0;
  std::optional<WmvError> first_error;
  const std::size_t block_align = config_.block_align;
  std::size_t consumed = 0;
  while (input_buffer_.size() - consumed >= block_align) {
    const auto packet = std::span(input_buffer_).subspan(consumed, block_align);
    consumed += block_align;
    ++stats_.packets;
    auto result = decode_one_packet(packet);
    if (!result) {
      // Skip the bad packet: the frame it was carrying is lost, the audio already
      // decoded in this call is kept, and the next packet starts afresh.
      ++stats_.packet_errors;
      stats_.last_error = result.error();
      if (!first_error) first_error = result.error();
      restart_after_bad_packet();
    }
  }
  input_buffer_.erase(input_buffer_.begin(), input_buffer_.begin() + std::ptrdiff_t(consumed));
  if (input_buffer_.empty()) pending_pts_.reset();

  if (output_frames_ == 0) {
    if (first_error) return std::unexpected(std::move(*first_error));
    return std::optional<DecodedAudio>();
  }
  DecodedAudio audio;
  audio.samples = output_;  // a copy: output_ keeps its capacity for the next call
  audio.pts = out_pts;
  audio.sample_rate = config_.sample_rate;
  audio.channels = std::uint16_t(config_.num_channels);
  return std::optional<DecodedAudio>(std::move(audio));
}

// A frame that failed half-way may have left its channels' overlap half-windowed: the
// next frame starts from silence instead, as at the start of a stream.
void WmaProDecoder::restart_after_bad_packet() {
  reservoir_.clear();
  saved_bits_ = 0;
  for (WmaProChannel& ch : channels_) {
    std::fill(ch.buffer.begin(), ch.buffer.end(), 0.0f);
    ch.prev_block_len = config_.samples_per_frame;
  }
}

std::optional<DecodedAudio> WmaProDecoder::flush(std::uint32_t pts) {
  if (flushed_) return std::nullopt;
  flushed_ = true;
  output_.clear();
  output_frames_ = 0;
  if (reservoir_awaits_more_) decode_frames_at_end();
  reservoir_.clear();
  saved_bits_ = 0;
  input_buffer_.clear();
  pending_pts_.reset();

  // A last frame with an end skip marks where the stream's audio ends: the overlap behind
  // it lies past that end and is not handed out.
  const unsigned frame = config_.samples_per_frame;
  const unsigned n = config_.num_channels;
  if (!last_frame_end_skip_) {
    const std::size_t base = output_.size();
    output_.resize(base + std::size_t(frame) * n, 0.0f);
    for (unsigned i = 0; i < frame / 2; ++i)
      for (unsigned c = 0; c < n; ++c) output_[base + std::size_t(i) * n + c] = channels_[c].buffer[i];
  }
  if (output_.empty()) return std::nullopt;
  DecodedAudio audio;
  audio.samples = output_;
  audio.pts = pts;
  audio.sample_rate = config_.sample_rate;
  audio.channels = std::uint16_t(n);
  return audio;
}

// The stream ended while the reservoir waited for bits the last packet's header promised.
// Frames complete with the bits present are decoded; a frame that fails or would read
// past them is undone, and what follows the last frame is fill.
void WmaProDecoder::decode_frames_at_end() {
  const std::vector<std::uint8_t> data = std::move(reservoir_);
  const std::uint64_t bits = std::min<std::uint64_t>(saved_bits_, std::uint64_t(data.size()) * 8);
  reservoir_.clear();
  saved_bits_ = 0;
  WmaBitReader r(data, bits);
  while (frame_may_start(r, bits)) {
    const std::vector<WmaProChannel> channels = channels_;
    const WmaProStats stats = stats_;
    const std::size_t output_size = output_.size();
    const std::uint64_t output_frames = output_frames_;
    const bool skip_next = skip_next_frame_, end_skip = last_frame_end_skip_;
    auto more = decode_frame(r, bits);
    if (!more || r.pos() > bits) {
      channels_ = channels;
      stats_ = stats;
      if (!more) stats_.last_error = more.error();
      output_.resize(output_size);
      output_frames_ = output_frames;
      skip_next_frame_ = skip_next;
      last_frame_end_skip_ = end_skip;
      return;
    }
    if (!*more || last_frame_end_skip_) return;
  }
}

bool WmaProDecoder::frame_may_start(const WmaBitReader& r, std::uint64_t bits) const {
  if (r.pos() >= bits) return false;
  const std::uint64_t left = bits - r.pos();
  if (config_.len_prefix) {
    const unsigned width = config_.frame_size_bits;
    if (left <= width) return false;
    const std::uint64_t declared = r.peek_bits(int(width));
    return declared != 0 && declared <= left;
  }
  // Without a length prefix every frame but the last ends in a 1 bit: bits that are all
  // zero hold no frame.
  WmaBitReader rest = r;
  for (std::uint64_t k = 0; k < left; k += 32) {
    const int n = int(std::min<std::uint64_t>(32, left - k));
    if (rest.read_bits(n) != 0) return true;
  }
  return false;
}

WmvResult<void> WmaProDecoder::decode_one_packet(std::span<const std::uint8_t> packet) {
  WmaBitReader r(packet);
  const std::uint64_t packet_bits = std::uint64_t(packet.size()) * 8;
  const unsigned seq = r.read_bits(4);
  r.skip_bits(2);
  const std::uint64_t completing = r.read_bits(int(config_.frame_size_bits));
  const std::uint64_t remaining = packet_bits > r.pos() ? packet_bits - r.pos() : 0;
  const std::uint64_t available = std::min(completing, remaining);

  if (packet_seen_ && !packet_loss_ && seq != ((last_packet_seq_ + 1) & 15)) packet_loss_ = true;
  packet_seen_ = true;
  last_packet_seq_ = seq;
  reservoir_awaits_more_ = false;

  if (available > 0 && saved_bits_ > 0 && !packet_loss_) {
    append_bits(reservoir_, saved_bits_, r, available);
    if (saved_bits_ > kWmaProMaxReservoirBits) return invalid_data("WMA Pro frame reservoir overflow");
    if (remaining < completing) {  // the frame goes on in a later packet, or ends with the stream
      reservoir_awaits_more_ = true;
      return {};
    }
    WMV_TRY(decode_reservoir());
  } else {
    r.skip_bits(available);
    if (available == 0 && saved_bits_ > 0) {
      reservoir_.clear();
      saved_bits_ = 0;
    }
    if (packet_loss_) {
      reservoir_.clear();
      saved_bits_ = 0;
      packet_loss_ = false;
    }
    if (remaining < completing) return {};
  }

  if (config_.len_prefix) WMV_TRY(decode_prefixed_frames(r, packet_bits));

  // Whatever is left begins the next frame.
  const std::uint64_t rest = packet_bits > r.pos() ? packet_bits - r.pos() : 0;
  if (rest == 0) {
    reservoir_.clear();
    saved_bits_ = 0;
    return {};
  }
  reservoir_ = read_bits_to_bytes(r, rest);
  saved_bits_ = rest;
  stats_.saved_bits += rest;
  if (rest > kWmaProMaxReservoirBits) return invalid_data("WMA Pro frame reservoir overflow");
  return {};
}

WmvResult<void> WmaProDecoder::decode_reservoir() {
  std::vector<std::uint8_t> data = std::move(reservoir_);
  const std::uint64_t bits = saved_bits_;
  reservoir_.clear();
  saved_bits_ = 0;
  if (bits > std::uint64_t(data.size()) * 8) return invalid_data("bitstream size exceeds buffer");
  ++stats_.reservoir_decodes;

  WmaBitReader r(data, bits);
  while (bits - std::min(bits, r.pos()) >= 2) {
    const std::uint64_t start = r.pos();
    const bool more_frames = WMV_TRY(decode_frame(r, bits));
    if (!more_frames || r.pos() <= start) break;
  }
  if (r.pos() == bits) ++stats_.reservoir_exact_ends;
  return {};
}

WmvResult<void> WmaProDecoder::decode_prefixed_frames(WmaBitReader& r, std::uint64_t packet_bits) {
  const unsigned width = config_.frame_size_bits;
  while (packet_bits > r.pos() && packet_bits - r.pos() > width) {
    const std::uint64_t left = packet_bits - r.pos();
    const std::uint64_t declared = r.peek_bits(int(width));
    if (declared == 0 || declared > left) break;
    std::vector<std::uint8_t> frame = read_bits_to_bytes(r, declared);
    if (std::uint64_t(frame.size()) * 8 < declared) return invalid_data("bitstream size exceeds buffer");
    WmaBitReader fr(frame, declared);
    const bool more_frames = WMV_TRY(decode_frame(fr, declared));
    if (fr.pos() != declared) {
      return invalid_data("WMA Pro frame did not consume declared length: " + std::to_string(fr.pos()) +
                          " != " + std::to_string(declared));
    }
    ++stats_.prefixed_frames;
    stats_.prefixed_frame_bits += declared;
    if (!more_frames) break;
  }
  return {};
}

// [SECTION] Frames

WmvResult<bool> WmaProDecoder::decode_frame(WmaBitReader& r, std::uint64_t budget) {
  const unsigned frame_len = config_.samples_per_frame;
  const unsigned n = config_.num_channels;
  const std::uint64_t start = r.pos();
  std::uint64_t declared = 0;
  if (config_.len_prefix) declared = r.read_bits(int(config_.frame_size_bits));

  const bool fixed_tiling = config_.max_subframes == 1 ? true : r.get_bit() != 0;
  WMV_TRY(decode_tile_header(r, fixed_tiling));

  // Post-processing (unused), dynamic range gain (unused), start and end skips.
  if (n >= 2 && r.get_bit() && r.get_bit()) r.skip_bits(4ull * n * n);
  if (config_.drc_present) r.skip_bits(8);
  unsigned skip_start = 0;
  unsigned skip_end = 0;
  if (r.get_bit()) {
    if (r.get_bit()) skip_start = r.read_bits(int(config_.frame_len_bits + 1));
    if (r.get_bit()) skip_end = r.read_bits(int(config_.frame_len_bits + 1));
  }

  for (WmaProChannel& ch : channels_) {
    ch.reuse_sf = false;
    ch.cur_subframe = 0;
    ch.decoded_samples = 0;
  }

  // Subframes in time order: always the channel(s) furthest behind.
  std::array<std::uint8_t, kWmaProMaxChannels> list{};
  std::uint64_t remaining = std::uint64_t(n) * frame_len;
  while (remaining > 0) {
    unsigned min_decoded = frame_len;
    int first = -1;
    for (unsigned c = 0; c < n; ++c) {
      if (channels_[c].decoded_samples < min_decoded) {
        min_decoded = channels_[c].decoded_samples;
        first = int(c);
      }
      channels_[c].grouped = false;
    }
    if (first < 0 || channels_[unsigned(first)].cur_subframe >= channels_[unsigned(first)].num_subframes)
      return invalid_data("WMA Pro broken subframe index");
    const WmaProChannel& lead = channels_[unsigned(first)];
    const unsigned length = lead.subframe_len[lead.cur_subframe];

    unsigned count = 0;
    for (unsigned c = 0; c < n; ++c) {
      WmaProChannel& ch = channels_[c];
      if (ch.decoded_samples == min_decoded && ch.cur_subframe < ch.num_subframes &&
          ch.subframe_len[ch.cur_subframe] == length) {
        list[count++] = std::uint8_t(c);
        ch.decoded_samples += length;
        remaining -= length;
      }
    }
    if (count == 0) return invalid_data("WMA Pro subframe has no channels");
    ++stats_.subframes;
    WMV_TRY(decode_subframe(r, budget, std::span(list).first(count), min_decoded, length));
    for (unsigned k = 0; k < count; ++k) {
      WmaProChannel& ch = channels_[list[k]];
      if (ch.cur_subframe >= ch.num_subframes) return invalid_data("WMA Pro broken subframe");
      ++ch.cur_subframe;
    }
  }

  ++stats_.frames;
  if (skip_next_frame_) {
    skip_next_frame_ = false;
    output_frame(false, 0, 0);
  } else {
    const unsigned end = skip_end < frame_len ? frame_len - skip_end : 0;
    output_frame(true, std::min(skip_start, end), end);
  }
  last_frame_end_skip_ = skip_end != 0;

  // Trailer and the more-frames bit.
  if (config_.len_prefix) {
    const std::uint64_t consumed = r.pos() - start;
    if (consumed + 2 != declared) {
      return invalid_data("WMA Pro frame length mismatch: declared=" + std::to_string(declared) +
                          ", consumed=" + std::to_string(consumed));
    }
    r.skip_bits(1);
  } else {
    while (r.pos() < budget && r.peek_bits(1) == 0) r.skip_bits(1);
  }
  return r.pos() < budget && r.get_bit() != 0;
}

WmvResult<void> WmaProDecoder::decode_tile_header(WmaBitReader& r, bool fixed_tiling) {
  const unsigned frame_len = config_.samples_per_frame;
  const unsigned min_len = config_.min_subframe_len;
  const unsigned n = config_.num_channels;
  std::array<unsigned, kWmaProMaxChannels> total{};
  std::array<bool, kWmaProMaxChannels> takes_part{};
  unsigned min_total = 0;
  unsigned at_min = n;
  for (WmaProChannel& ch : channels_) ch.num_subframes = 0;

  while (min_total < frame_len) {
    const bool last_slot = min_total == frame_len - min_len;
    bool any = false;
    for (unsigned c = 0; c < n; ++c) {
      if (total[c] != min_total) {
        takes_part[c] = false;
      } else {
        takes_part[c] = fixed_tiling || at_min == 1 || last_slot || r.get_bit() != 0;
      }
      any = any || takes_part[c];
    }
    // A slot no channel takes would leave every total unchanged and, with the zero bits
    // read past the end of the data, repeat for ever.
    if (!any) return invalid_data("WMA Pro subframe has no channels");
    unsigned length = min_len;
    if (!last_slot) {
      unsigned shift = 0;
      if (config_.max_subframe_len_bit) {
        if (r.get_bit())
          shift = config_.subframe_len_bits < 2 ? 1 : 1 + r.read_bits(int(config_.subframe_len_bits - 1));
      } else {
        shift = r.read_bits(int(config_.subframe_len_bits));
      }
      length = frame_len >> shift;
      if (length < min_len) return invalid_data("broken WMA Pro subframe length");
    }
    min_total += length;
    for (unsigned c = 0; c < n; ++c) {
      WmaProChannel& ch = channels_[c];
      if (takes_part[c]) {
        if (ch.num_subframes >= kWmaProMaxSubframesPerChannel)
          return invalid_data("WMA Pro num_subframes > 31");
        ch.subframe_len[ch.num_subframes++] = length;
        total[c] += length;
        if (total[c] > frame_len) return invalid_data("WMA Pro channel tiling overflow");
      } else if (total[c] <= min_total) {
        if (total[c] < min_total) {
          min_total = total[c];
          at_min = 1;
        } else {
          ++at_min;
        }
      }
    }
  }

  for (WmaProChannel& ch : channels_) {
    unsigned offset = 0;
    for (unsigned k = 0; k < ch.num_subframes; ++k) {
      ch.subframe_offset[k] = offset;
      offset += ch.subframe_len[k];
    }
    if (offset != frame_len) return invalid_data("WMA Pro incomplete channel tiling");
  }
  return {};
}

// Appends samples [start, end) of the finished frame to the call's output (when `keep`)
// and moves the frame's second-half overlap to the front of each working buffer.
void WmaProDecoder::output_frame(bool keep, unsigned start, unsigned end) {
  const unsigned frame_len = config_.samples_per_frame;
  const unsigned n = config_.num_channels;
  if (keep) {
    ++output_frames_;
    ++stats_.frames_output;
  }
  if (keep && end > start) {
    const std::size_t base = output_.size();
    output_.resize(base + std::size_t(end - start) * n);
    float* out = output_.data() + base;
    for (unsigned c = 0; c < n; ++c) {
      const float* src = channels_[c].buffer.data();
      for (unsigned i = start; i < end; ++i) out[std::size_t(i - start) * n + c] = src[i];
    }
  }
  for (WmaProChannel& ch : channels_)
    std::memmove(ch.buffer.data(), ch.buffer.data() + frame_len, sizeof(float) * (frame_len / 2));
}

}  // namespace wmv
