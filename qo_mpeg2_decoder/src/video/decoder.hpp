// MPEG-1 (ISO/IEC 11172-2) and MPEG-2 (ISO/IEC 13818-2) video decoding: start-code
// splitting, sequence / picture / extension headers, picture management (references,
// field pairing, display reordering, time stamps) and, in slice.cpp and motion.cpp, the
// slice and macroblock layers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "log.hpp"
#include "video/frame.hpp"
#include "video/videodsp.hpp"
#include "video/vlc.hpp"

namespace qo_mpeg2 {

class MpegVideoDecoder {
 public:
  // Sequences larger than this in either dimension are refused as Unsupported.
  static constexpr std::uint64_t kMaxDimension = 4096;
  // A unit (the bytes after a start code) longer than this without the next start code
  // arriving is dropped, so that garbage cannot grow the buffer without bound.
  static constexpr std::size_t kMaxUnitSize = 16 * 1024 * 1024;

  MpegVideoDecoder();

  // Appends bytes (with the 90 kHz time stamp of the packet they start, if any) and
  // decodes every complete unit. Finished pictures are appended to `out` in display
  // order, also when an error ends the call; the failing unit is dropped, so the next
  // call resumes after it.
  std::optional<MpegDecodeError> decode(std::span<const std::uint8_t> bytes, std::optional<std::int64_t> pts,
                                        std::vector<SharedFrame>& out);

  // End of input: the bytes after the last start code form the last unit, the current
  // picture is finished, and the pictures still held are appended in display order.
  // `input_cut`: the input stopped short of its end (a file cut off, a container
  // packet never completed), so the last unit is only what arrived of it: a slice it
  // leaves damaged is not reported, as the data's end is no fault of the stream.
  std::optional<MpegDecodeError> flush(std::vector<SharedFrame>& out, bool input_cut = false);

  void set_log_sink(LogSink sink) { log_ = std::move(sink); }

  // Decodes one slice payload at a macroblock row into the current picture.
  DecodeResult<void> decode_slice(std::uint64_t mb_row, std::span<const std::uint8_t> payload);

  // Test hooks: sequence state.
  std::uint64_t mb_width() const { return mb_width_; }
  std::uint64_t mb_height() const { return mb_height_; }
  // The sequence header's picture size (0 before one).
  std::uint64_t horizontal_size() const { return horizontal_size_; }
  std::uint64_t vertical_size() const { return vertical_size_; }

 private:
  // ---- units and headers (decoder.cpp)
  std::optional<MpegDecodeError> handle_unit(std::uint8_t code, std::span<const std::uint8_t> payload,
                                             std::size_t unit_offset, std::vector<SharedFrame>& out);
  DecodeResult<void> parse_sequence_header(std::span<const std::uint8_t> p);
  DecodeResult<void> parse_extension(std::span<const std::uint8_t> p);
  void parse_group_header(std::span<const std::uint8_t> p);
  bool drops_leading_b_picture() const;
  DecodeResult<void> parse_picture_header(std::span<const std::uint8_t> p, std::size_t unit_offset,
                                          std::vector<SharedFrame>& out);
  DecodeResult<void> handle_slice(std::uint8_t code, std::span<const std::uint8_t> payload,
                                  std::vector<SharedFrame>& out);
  void begin_picture(std::vector<SharedFrame>& out);
  void finish_picture(std::vector<SharedFrame>& out);
  void emit(std::shared_ptr<MpegFrame> frame, std::vector<SharedFrame>& out);
  void finalize_current(std::vector<SharedFrame>& out);
  std::optional<MpegDecodeError> process_units(std::vector<SharedFrame>& out, bool at_end,
                                               bool input_cut = false);
  bool is_field() const { return picture_structure_ == 1 || picture_structure_ == 2; }
  int parity() const { return picture_structure_ == 2 ? 1 : 0; }
  std::uint64_t row_limit() const { return is_field() ? (mb_height_ & ~std::uint64_t{1}) : mb_height_; }
  std::optional<std::int64_t> take_pts_for(std::size_t unit_offset);
  void update_mb_size();
  std::shared_ptr<MpegFrame> new_picture();

  // ---- macroblocks (slice.cpp)
  DecodeResult<void> decode_macroblock(vlc::BitReader& br);
  DecodeResult<void> decode_skipped();
  // `scan`: the picture's scan into blocks stored column by column; `quant`: quant_products
  // of the block's matrix (by stored position).
  DecodeResult<void> decode_block(vlc::BitReader& br, int index, bool intra, const std::uint8_t* scan,
                                  const std::uint16_t* quant);
  DecodeResult<void> read_motion_vectors(vlc::BitReader& br, int dir);
  DecodeResult<int> read_vector_component(vlc::BitReader& br, int dir, int comp, int predictor);
  void reconstruct();
  void reset_dc();
  int quantiser_scale(unsigned code) const;
  const std::uint16_t* quant_products(int matrix);

  // ---- prediction (motion.cpp)
  bool predict_macroblock(int dirs);
  bool predict_direction(int dir, bool average);
  const MpegFrame* reference_for(int dir, int field_select) const;
  void predict_plane_block(int plane, const MpegFrame* ref, int ref_field, int dst_field, int x, int y, int w,
                           int h, int mvx, int mvy, bool average);

  LogSink log_ = stderr_log_sink();

  // Current picture (being decoded) and its state.
  std::shared_ptr<MpegFrame> current_;
  int current_type_ = 0;         // picture type of the current frame (of its first field)
  int awaiting_field_ = 0;       // the current frame holds one field (1 top, 2 bottom) awaiting its pair
  bool second_field_ = false;    // the picture being decoded is the second field of current_
  bool header_pending_ = false;  // a picture header has been parsed; the picture is not begun yet
  bool picture_active_ = false;  // slices go to current_
  bool unit_cut_ = false;        // the unit being handled is what arrived before the input stopped
  std::optional<std::int64_t> header_pts_;

  // Unit buffer and time stamp markers (absolute stream offsets).
  std::vector<std::uint8_t> units_;
  std::size_t units_base_ = 0;     // absolute offset of units_[0]
  std::size_t resume_offset_ = 0;  // where to resume searching for the end of the first unit
  struct PtsMark {
    std::size_t offset;
    std::int64_t pts;
    bool used;
  };
  std::deque<PtsMark> pts_marks_;
  std::vector<std::uint8_t> slice_buf_;  // padded copy of a slice payload

  // Pictures no longer held by anyone are recycled (no new allocation). A recycled
  // picture is not cleared: every macroblock that is decoded writes all its samples,
  // and the areas no macroblock wrote are made black when the picture is finished.
  // A picture whose prediction may lack a reference is cleared to black up front.
  static constexpr std::size_t kPoolSize = 8;
  std::vector<std::shared_ptr<MpegFrame>> pool_;
  std::vector<std::uint8_t> painted_;  // per macroblock of the current frame (field rows for fields)
  bool painted_fields_ = false;        // painted_ counts in field macroblock rows
  bool cleared_ = false;               // the current frame was made black up front
  void mark_painted() {
    if (!cleared_) painted_[mb_y_ * mb_width_ + mb_x_] = 1;
  }
  // Makes black the macroblocks of the current frame that nothing wrote (of one field
  // parity, or all with -1).
  void blacken_unpainted(int parity);

  const dsp::PredictKernels* predict_kernels_ = &dsp::predict_kernels();
  const vlc::Tables* tables_ = &vlc::tables();  // looked up once, not per block
  std::vector<std::uint16_t> mb_types_;
  std::array<std::uint8_t, 17 * 17> scratch_[2]{};

  // Sequence.
  std::uint64_t horizontal_size_ = 0, vertical_size_ = 0;
  std::uint64_t mb_width_ = 0, mb_height_ = 0;
  std::array<std::uint16_t, 64> intra_luma_{}, non_intra_luma_{}, intra_chroma_{}, non_intra_chroma_{};
  // The four matrices (intra luma, intra chroma, non-intra luma, non-intra chroma) in the
  // order blocks are stored (column by column), and their products with a quantiser scale,
  // made on first use. Remade when the matrices (matrices_stored_ cleared) or the scale
  // change.
  alignas(64) std::uint16_t matrix_stored_[4][64] = {};
  alignas(64) std::uint16_t quant_[4][64] = {};
  int quant_scale_[4] = {-1, -1, -1, -1};  // the scale of quant_[m]; -1: not made
  bool matrices_stored_ = false;
  int frame_rate_code_ = 0;
  int frame_rate_ext_n_ = 0, frame_rate_ext_d_ = 0;
  bool mpeg2_ = false;
  bool progressive_sequence_ = true, low_delay_ = false;
  unsigned chroma_format_ = 1;
  std::uint8_t chroma_index_ = 0;

  // Picture.
  unsigned f_code_[2][2] = {{1, 1}, {1, 1}};
  int picture_coding_type_ = 0;
  unsigned temporal_reference_ = 0;
  unsigned intra_dc_precision_ = 0;
  unsigned picture_structure_ = 3;
  bool q_scale_type_ = false;
  bool full_pel_[2] = {false, false};
  bool top_field_first_ = false, frame_pred_frame_dct_ = true, concealment_motion_vectors_ = false;
  bool intra_vlc_format_ = false, alternate_scan_ = false, repeat_first_field_ = false;
  bool chroma_420_type_ = false, progressive_frame_ = true;

  // References.
  std::shared_ptr<MpegFrame> forward_ref_, backward_ref_;

  // Group of pictures: its flags and the reference pictures begun since its header. B
  // pictures that lead an open group without both references are not shown.
  bool closed_gop_ = false, broken_link_ = false;
  int references_in_gop_ = 0;

  // Display-order time stamps for pictures without one.
  std::optional<std::int64_t> last_pts_;
  std::int64_t frames_since_pts_ = 0;

  // Macroblock state.
  std::uint64_t mb_x_ = 0, mb_y_ = 0;
  int qscale_ = 0;
  int pmv_[2][2][2] = {};        // [first/second][forward/backward][h/v]
  int field_select_[2][2] = {};  // [first/second][forward/backward]
  int vectors_[2][2][2] = {};    // vectors of the current macroblock, as used for prediction
  int dmv_[2][2] = {};           // dual-prime derived vectors [field][h/v]
  int motion_type_ = 0;          // 0 frame, 1 16x8, 2 field, 3 dual prime
  int dct_type_ = 0;
  int dc_pred_[3] = {};
  bool intra_ = false;
  int mb_flags_ = 0;
  int block_count_ = 6;
  unsigned cbp_ = 0;  // coded blocks: block i at bit block_count_ - 1 - i
  alignas(64) std::int16_t blocks_[12][64] = {};
  int last_index_[12] = {};  // of the coded blocks: the scan position of the last coefficient
};

}  // namespace qo_mpeg2
