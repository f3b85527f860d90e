// Test support for qo_mpeg2_decoder: a bit writer for hand-made streams, stream builders
// for the headers used by the synthetic cases, and helpers that run the library.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mpeg_decoder.hpp"

namespace mpeg_test {

class BitWriter {
 public:
  void put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) put_bit((value >> i) & 1);
  }
  // A code written as '0'/'1' characters (spaces ignored).
  void code(const char* s) {
    for (; *s; ++s)
      if (*s != ' ') put_bit(*s == '1');
  }
  void align() {
    while (bit_ != 0) put_bit(0);
  }
  void start_code(std::uint8_t code) {
    align();
    bytes_.insert(bytes_.end(), {0, 0, 1, code});
  }
  void raw(const std::vector<std::uint8_t>& b) {
    align();
    bytes_.insert(bytes_.end(), b.begin(), b.end());
  }
  std::vector<std::uint8_t> take() {
    align();
    return std::move(bytes_);
  }

 private:
  void put_bit(int b) {
    if (bit_ == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> bit_);
    bit_ = (bit_ + 1) & 7;
  }
  std::vector<std::uint8_t> bytes_;
  int bit_ = 0;
};

// Sequence header (ISO/IEC 13818-2 6.2.2.1) with default matrices.
inline void sequence_header(BitWriter& w, unsigned width, unsigned height, unsigned frame_rate_code = 3) {
  w.start_code(0xB3);
  w.put(width & 0xFFF, 12);
  w.put(height & 0xFFF, 12);
  w.put(1, 4);  // aspect ratio 1:1
  w.put(frame_rate_code, 4);
  w.put(0x3FFFF, 18);
  w.put(1, 1);  // marker
  w.put(112, 10);
  w.put(0, 1);
  w.put(0, 1);  // load_intra_quantiser_matrix
  w.put(0, 1);  // load_non_intra_quantiser_matrix
}

// Group of pictures header (ISO/IEC 13818-2 6.2.2.6) with a zero time code.
inline void group_header(BitWriter& w, bool closed_gop, bool broken_link) {
  w.start_code(0xB8);
  w.put(0, 25);
  w.put(closed_gop ? 1 : 0, 1);
  w.put(broken_link ? 1 : 0, 1);
}

inline void sequence_extension(BitWriter& w, bool progressive, unsigned h_ext = 0, unsigned v_ext = 0,
                               bool low_delay = false) {
  w.start_code(0xB5);
  w.put(1, 4);
  w.put(0x48, 8);  // Main profile, Main level
  w.put(progressive ? 1 : 0, 1);
  w.put(1, 2);  // 4:2:0
  w.put(h_ext, 2);
  w.put(v_ext, 2);
  w.put(0, 12);
  w.put(1, 1);  // marker
  w.put(0, 8);
  w.put(low_delay ? 1 : 0, 1);
  w.put(0, 2);
  w.put(0, 5);
}

inline void picture_header(BitWriter& w, unsigned type, unsigned temporal_reference = 0) {
  w.start_code(0x00);
  w.put(temporal_reference, 10);
  w.put(type, 3);
  w.put(0xFFFF, 16);
  if (type == 2 || type == 3) w.put(0x7, 4);  // full_pel_forward 0, forward_f_code 7
  if (type == 3) w.put(0x7, 4);
  w.put(0, 1);  // extra_bit_picture
}

// Picture coding extension; f_codes 1 everywhere, frame_pred_frame_dct as given.
inline void picture_coding_extension(BitWriter& w, unsigned structure, bool frame_pred_frame_dct,
                                     bool top_field_first = true, bool progressive_frame = false) {
  w.start_code(0xB5);
  w.put(8, 4);
  for (int i = 0; i < 4; ++i) w.put(1, 4);
  w.put(0, 2);  // intra_dc_precision 8 bits
  w.put(structure, 2);
  w.put(top_field_first ? 1 : 0, 1);
  w.put(frame_pred_frame_dct ? 1 : 0, 1);
  w.put(0, 1);  // concealment_motion_vectors
  w.put(0, 1);  // q_scale_type
  w.put(0, 1);  // intra_vlc_format
  w.put(0, 1);  // alternate_scan
  w.put(0, 1);  // repeat_first_field
  w.put(0, 1);  // chroma_420_type
  w.put(progressive_frame ? 1 : 0, 1);
  w.put(0, 1);  // composite_display_flag
}

// dct_dc_size_luminance / chrominance codes (B-12, B-13) for sizes 0..8.
inline const char* dc_size_code(bool luma, int size) {
  static const char* const kLuma[] = {"100", "00", "01", "101", "110", "1110", "11110", "111110", "1111110"};
  static const char* const kChroma[] = {"00",    "01",     "10",      "110",     "1110",
                                        "11110", "111110", "1111110", "11111110"};
  return luma ? kLuma[size] : kChroma[size];
}

inline void dc_differential(BitWriter& w, bool luma, int diff) {
  int size = 0;
  for (int m = diff < 0 ? -diff : diff; m; m >>= 1) ++size;
  w.code(dc_size_code(luma, size));
  if (size) w.put(static_cast<std::uint32_t>(diff > 0 ? diff : diff + (1 << size) - 1), size);
}

// One slice of intra macroblocks whose luma is flat `luma` and chroma 128 (DC only).
inline void intra_slice(BitWriter& w, unsigned slice_code, unsigned mb_count, int luma) {
  w.start_code(static_cast<std::uint8_t>(slice_code));
  w.put(1, 5);  // quantiser_scale_code
  w.put(0, 1);  // extra_bit_slice
  for (unsigned mb = 0; mb < mb_count; ++mb) {
    w.code("1");  // macroblock_address_increment 1
    w.code("1");  // macroblock_type: intra
    for (int b = 0; b < 6; ++b) {
      const bool is_luma = b < 4;
      const int diff = is_luma ? (b == 0 && mb == 0 ? luma - 128 : 0) : 0;
      dc_differential(w, is_luma, diff);
      w.code("10");  // end of block
    }
  }
}

struct Decoded {
  std::vector<qo_mpeg2::MpegOutput::Video> video;
  std::vector<qo_mpeg2::MpegOutput::Audio> audio;
  std::vector<qo_mpeg2::MpegError> errors;
};

// Pushes `data` in chunks of `chunk` bytes (0: all at once), then flushes.
inline Decoded decode_all(const std::vector<std::uint8_t>& data, std::size_t chunk = 0) {
  Decoded d;
  qo_mpeg2::MpegDecoder decoder;
  decoder.set_log_sink({});
  auto on = [&](qo_mpeg2::MpegOutput&& o) {
    if (o.is_video()) {
      d.video.push_back(std::get<qo_mpeg2::MpegOutput::Video>(std::move(o.value)));
    } else {
      d.audio.push_back(std::get<qo_mpeg2::MpegOutput::Audio>(std::move(o.value)));
    }
  };
  const std::size_t step = chunk == 0 ? std::max<std::size_t>(data.size(), 1) : chunk;
  for (std::size_t pos = 0; pos < data.size(); pos += step) {
    std::span<const std::uint8_t> part(data.data() + pos, std::min(step, data.size() - pos));
    if (auto r = decoder.push(part, on); !r) d.errors.push_back(r.error());
  }
  if (auto r = decoder.flush(on); !r) d.errors.push_back(r.error());
  return d;
}

// Decodes with the video decoder alone, returning the pictures in display order.
inline std::vector<qo_mpeg2::SharedFrame> decode_video(
    const std::vector<std::uint8_t>& es, std::vector<qo_mpeg2::MpegDecodeError>* errors = nullptr) {
  qo_mpeg2::MpegVideoDecoder v;
  v.set_log_sink({});
  std::vector<qo_mpeg2::SharedFrame> frames;
  if (auto e = v.decode(es, std::nullopt, frames); e && errors) errors->push_back(*e);
  if (auto e = v.flush(frames); e && errors) errors->push_back(*e);
  return frames;
}

}  // namespace mpeg_test
