// WMA v1/v2 packet layer: media objects are cut into packets of block_align
// bytes; with the bit reservoir each packet is a superframe that finishes
// the frame begun in the previous packet (kept in the reservoir) and carries
// further frames; each frame gives frame_len samples per channel.
#include <algorithm>
#include <cstring>
#include <string>

#include "wma/clones.hpp"
#include "wma/decoder.hpp"

namespace wmv {
namespace {

// Two channels into one interleaved run: d[2i] = l[i], d[2i + 1] = r[i].
WMA_CLONES void interleave_stereo(float* __restrict d, const float* __restrict l, const float* __restrict r,
                                  size_t n) {
  using F8 = float __attribute__((vector_size(32)));
  size_t i = 0;
  // Each pass turns 8 samples per channel into 16 floats: shuffle indices 0-7 pick from a, 8-15
  // from b. With n = 10 one pass covers 0..7 and the scalar loop finishes 8 and 9. The memcpy
  // loads and stores put no alignment demand on the pointers.
  for (; i + 8 <= n; i += 8) {
    F8 a, b;
    std::memcpy(&a, l + i, sizeof a);
    std::memcpy(&b, r + i, sizeof b);
    const F8 lo = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
    const F8 hi = __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
    std::memcpy(d + 2 * i, &lo, sizeof lo);
    std::memcpy(d + 2 * i + 8, &hi, sizeof hi);
  }
  for (; i < n; ++i) {
    d[2 * i] = l[i];
    d[2 * i + 1] = r[i];
  }
}

}  // namespace

// Input may be split anywhere: bytes collect in pending_ and whole packets are taken from it. An
// empty span means end of stream: the first such call drops any partial packet and returns the
// overlap half left by decode_frame, later ones return nothing, and data after it is an error.
WmvResult<std::optional<DecodedAudio>> WmaV1V2Decoder::decode_packet(std::span<const uint8_t> data,
                                                                     uint32_t pts) {
  if (data.empty()) {
    if (flushed_) return std::nullopt;
    flushed_ = true;
    pending_.clear();
    pending_pts_valid_ = false;
    last_superframe_len_ = 0;
    // The tail of the last frame; the start-up delay applies to it as well.
    const size_t skip = std::min(static_cast<size_t>(frame_len_), start_skip_);
    start_skip_ -= skip;
    const size_t n = static_cast<size_t>(frame_len_) - skip;
    if (n == 0) return std::nullopt;
    DecodedAudio tail;
    tail.pts = pts;
    tail.sample_rate = sample_rate_;
    tail.channels = static_cast<uint16_t>(channels_);
    tail.samples.resize(n * static_cast<size_t>(channels_));
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < channels_; ++c)
        tail.samples[i * static_cast<size_t>(channels_) + static_cast<size_t>(c)] =
            ch_[c].frame_out[skip + i];
    return tail;
  }
  if (flushed_) return invalid_data("WMAv1/2 data supplied after decoder flush");

  if (pending_.empty()) {
    pending_pts_valid_ = true;
    pending_pts_ = pts;
  }
  const uint32_t result_pts = pending_pts_;
  pending_.insert(pending_.end(), data.begin(), data.end());

  DecodedAudio out;
  out.pts = result_pts;
  out.sample_rate = sample_rate_;
  out.channels = static_cast<uint16_t>(channels_);
  std::optional<WmvError> first_error;
  size_t consumed = 0;
  // With block_align_ = 1000 and 2500 bytes pending, two packets are decoded and 500 bytes wait
  // for the next call. packet points into pending_, so the erase has to come after the loop.
  while (pending_.size() - consumed >= block_align_) {
    std::span<const uint8_t> packet(pending_.data() + consumed, block_align_);
    consumed += block_align_;
    auto frames = decode_one_packet(packet);
    if (!frames) {
      // One bad packet costs only its own samples: the reservoir frame that
      // would continue it is dropped, and decoding goes on with the next packet.
      if (!first_error) first_error = frames.error();
      last_superframe_len_ = 0;
      last_bitoffset_ = 0;
      continue;
    }
    size_t n = *frames * static_cast<size_t>(frame_len_);
    // Start-up samples are cut across packet borders: with 4096 left to skip, a packet of three
    // 2048-sample frames yields 6144 - 4096 = 2048 samples per channel.
    const size_t skip = std::min(n, start_skip_);
    start_skip_ -= skip;
    n -= skip;
    if (n == 0) continue;
    const size_t base = out.samples.size();
    out.samples.resize(base + n * static_cast<size_t>(channels_));
    float* dst = out.samples.data() + base;
    if (channels_ == 1) {
      std::memcpy(dst, packet_out_[0].data() + skip, n * sizeof(float));
    } else {
      interleave_stereo(dst, packet_out_[0].data() + skip, packet_out_[1].data() + skip, n);
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(consumed));
  if (pending_.empty()) pending_pts_valid_ = false;

  // Decoded samples take precedence: an error is reported only when the whole call produced none.
  if (!out.samples.empty()) return out;
  if (first_error) return std::unexpected(*first_error);
  return std::nullopt;
}

// Decodes one packet into packet_out_; returns the number of frames written.
WmvResult<size_t> WmaV1V2Decoder::decode_one_packet(std::span<const uint8_t> packet) {
  const uint64_t packet_bits = uint64_t{block_align_} * 8;
  WmaBitReader r(packet);
  // Every frame of a packet that decodes writes all its samples (a packet that fails is
  // dropped whole), so the buffers are only sized, not cleared.
  auto prepare = [&](size_t frames) {
    for (int c = 0; c < channels_; ++c) packet_out_[c].resize(frames * static_cast<size_t>(frame_len_));
  };
  std::array<float*, kMaxChannels> outs{};
  auto out_ptrs = [&]() {
    for (int c = 0; c < channels_; ++c) outs[c] = packet_out_[c].data();
    return outs;
  };

  if (!use_bit_reservoir_) {
    prepare(1);
    WMV_TRY(decode_frame(r, out_ptrs(), 0));
    return size_t{1};
  }

  r.skip_bits(4);  // superframe index
  const int f = static_cast<int>(r.read_bits(4));
  // f counts the frame that finishes the reservoir data. With an empty reservoir that frame has no
  // beginning, so one fewer is decoded.
  int nb = last_superframe_len_ == 0 ? f - 1 : f;
  if (nb <= 0) {
    const int64_t left = static_cast<int64_t>(packet_bits) - 8;
    if (nb < 0 || left <= 8)
      return invalid_data("nb_frames is " + std::to_string(nb) + " bits left " + std::to_string(left));
    // No frame can be completed here, so everything after the header byte joins the reservoir. The
    // left <= 8 test has already ruled out a block_align_ below 3, so block_align_ - 1 cannot
    // wrap.
    if (last_superframe_len_ + block_align_ - 1 > kMaxSuperframeSize)
      return invalid_data("bit reservoir overflow");
    std::memcpy(reservoir_.data() + last_superframe_len_, packet.data() + 1, block_align_ - 1);
    last_superframe_len_ += block_align_ - 1;
    return size_t{0};
  }
  const size_t total_frames = static_cast<size_t>(nb);
  prepare(total_frames);

  // Number of bits at the head of this packet that still belong to the reservoir frame.
  const uint32_t bit_offset = WMV_TRY(r.get_bits(byte_offset_bits_ + 3));
  if (r.bits_left() < static_cast<int64_t>(bit_offset)) return invalid_data("Invalid last frame bit offset");

  size_t offset = 0;
  if (last_superframe_len_ > 0) {
    if (last_superframe_len_ + (uint64_t{bit_offset} + 7) / 8 > kMaxSuperframeSize)
      return invalid_data("bit reservoir overflow");
    uint8_t* q = reservoir_.data() + last_superframe_len_;
    uint32_t len = bit_offset;
    // The last partial byte is left-aligned so that the bits follow on without a gap: 21 bits give
    // two full bytes and 5 bits shifted up by 3. t then marks the exact bit where the frame's data
    // ends.
    for (; len > 7; len -= 8) *q++ = static_cast<uint8_t>(r.read_bits(8));
    if (len > 0) *q++ = static_cast<uint8_t>(r.read_bits(static_cast<int>(len)) << (8 - len));
    const uint64_t t = uint64_t{last_superframe_len_} * 8 + bit_offset;
    WmaBitReader rr(std::span<const uint8_t>(reservoir_.data(), static_cast<size_t>((t + 7) / 8)), t);
    // The first kept byte may begin with bits the previous packet already used up.
    rr.set_pos(static_cast<uint64_t>(last_bitoffset_));
    WMV_TRY(decode_frame(rr, out_ptrs(), 0));
    offset = static_cast<size_t>(frame_len_);
    --nb;
  }

  // 8 header bits, the offset field of byte_offset_bits_ + 3 bits, then the old frame's bits. With
  // byte_offset_bits_ = 9 and bit_offset = 21, p = 41: byte 5, bit 1. If the reservoir was empty,
  // this steps over the orphaned bits.
  const uint64_t p = static_cast<uint64_t>(byte_offset_bits_) + bit_offset + 11;
  if (p > 0x3FFFF || p > packet_bits) return invalid_data("invalid superframe pos");
  const size_t start_byte = static_cast<size_t>(p / 8);
  WmaBitReader fr(packet.subspan(start_byte));
  fr.set_pos(p % 8);
  // Raised only after the reservoir frame, which continues data of the previous packet; it is
  // meant for the frames that begin here.
  reset_block_lengths_ = true;
  for (int i = 0; i < nb; ++i) {
    WMV_TRY(decode_frame(fr, out_ptrs(), offset));
    offset += static_cast<size_t>(frame_len_);
  }

  // fr counts from start_byte, so the byte-aligned part of p is added back. If p = 41 and fr.pos()
  // = 1003, consumed = 1043: bytes from 130 on are kept, with their first 3 bits marked as used.
  const uint64_t consumed = (p & ~uint64_t{7}) + fr.pos();
  last_bitoffset_ = static_cast<int>(consumed % 8);
  const int64_t n = static_cast<int64_t>(block_align_) - static_cast<int64_t>(consumed / 8);
  const size_t keep = n > 0 ? static_cast<size_t>(n) : 0;
  if (keep > kMaxSuperframeSize) return invalid_data("invalid reservoir len");
  last_superframe_len_ = keep;
  if (keep > 0) std::memmove(reservoir_.data(), packet.data() + consumed / 8, keep);
  return total_frames;
}

WmvResult<void> WmaV1V2Decoder::decode_frame(WmaBitReader& reader, std::array<float*, kMaxChannels> out,
                                             size_t offset) {
  block_pos_ = 0;
  for (;;) {
    const bool done = WMV_TRY(decode_block(reader));
    if (done) break;
  }
  const size_t fl = static_cast<size_t>(frame_len_);
  for (int c = 0; c < channels_; ++c) {
    // The first half of frame_out is finished output. The second half still needs the overlap of
    // the next frame, so it moves down to become the first half; at end of stream decode_packet
    // emits it as the tail.
    float* fo = ch_[c].frame_out.data();
    std::memcpy(out[c] + offset, fo, fl * sizeof(float));
    std::memmove(fo, fo + fl, fl * sizeof(float));
  }
  return {};
}

}  // namespace wmv
