// Per-decoder VC-1 work state: the per-macroblock and per-block arrays the
// macroblock, block and filter layers share within one picture, and the
// per-picture settings the block layer reads. Sized once when the decoder
// opens; cleared (not freed) per picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vc1_tables/vc1_vlc_tables.hpp"

namespace wmv {

struct Vc1Mv {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Vc1Mv&) const = default;
};

// A fixed-size array left uninitialized at allocation: for stores that are
// always written before they are read (no page-touching fill at open).
template <typename T>
class UninitArray {
 public:
  void allocate(size_t n) {
    data_.reset(new T[n]);
    size_ = n;
  }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* data() { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
};

struct Vc1WorkArrays {
  uint32_t mb_w = 0;
  uint32_t mb_h = 0;
  // Intra predictors, 6 blocks per macroblock for two macroblock rows (row r
  // in slot r & 1; see `predictor_slot`): prediction reads only the current
  // and the previous row.
  UninitArray<int32_t> dc_pred;  // quantized DC
  std::vector<uint8_t> intra;    // 6 per macroblock
  std::vector<int32_t> mb_q;     // signed quantizer per macroblock (0 = none)
  UninitArray<int32_t> ac_row;   // 7 per block: positions 1..7
  UninitArray<int32_t> ac_col;   // 7 per block: positions 8..56
  // 64 values per block of the intra blocks of I/BI/P pictures, for two
  // macroblock rows (row r in slot r & 1): a row's blocks are smoothed and
  // written out while the next row is decoded.
  UninitArray<int32_t> block_store;
  std::vector<uint8_t> cbp_grid;   // coded flags of luma blocks, (2 mb_w) x (2 mb_h)
  std::vector<uint8_t> csp;        // coded 4x4 quadrants per block
  std::vector<uint8_t> block_tt;   // transform type per block
  std::vector<Vc1Mv> mb_mv;        // per macroblock
  std::vector<Vc1Mv> block_mvs;    // 4 per macroblock
  std::vector<Vc1Mv> chroma_mv;    // per macroblock
  std::vector<uint8_t> overflags;  // per macroblock
  uint8_t esc3_level_length = 0;
  uint8_t esc3_run_length = 0;

  void allocate(uint32_t mb_width, uint32_t mb_height);
  size_t predictor_slot(uint32_t mb_row, uint32_t mb_col, int block) const {
    return (size_t{mb_row & 1} * mb_w + mb_col) * 6 + static_cast<size_t>(block);
  }
  int32_t* block_values(uint32_t mb_row, uint32_t mb_col, int block) {
    return &block_store[((size_t{mb_row & 1} * mb_w + mb_col) * 6 + static_cast<size_t>(block)) * 64];
  }
  // Per-picture reset (not block_store, dc_pred, ac_row, ac_col: they are
  // read only where `intra` was set in the same picture).
  void reset_picture();
};

// Picture settings the block layer reads.
struct Vc1BlockParams {
  const Vc1VlcTables* tables = nullptr;
  bool advanced = false;
  bool overlap = false;
  bool integer_transform = false;
  bool res_rtm_flag = false;
  uint8_t pquant = 1;
  uint8_t pqindex = 1;
  bool halfqp = false;
  bool uniform = true;  // pquantizer
  bool dquantfrm = false;
  uint8_t transdctab = 0;
  uint8_t transacfrm = 0;
  bool picture_level_transform = true;
};

}  // namespace wmv
