// VC-1 block layer (SMPTE 421M 7.1.4, 8.1): intra blocks with DC/AC
// prediction, inter blocks with variable-size transforms, and the AC
// coefficient symbols with their three escape modes.
#pragma once

#include <cstdint>

#include "api/error.hpp"
#include "decoder/vc1_context.hpp"
#include "vlc.hpp"

namespace wmv {

struct AcSymbol {
  uint32_t run = 0;
  int32_t level = 0;
  bool last = false;
};

struct DecodedInterBlock {
  int32_t residual[64];
  uint8_t transform = 0;  // 0, 3, 6 or 7
  uint8_t coded_subblock_pattern = 0;
};

int vc1_dc_step(int q);

// Inverse AC quantization of one value: c * (2 q + h) (the low 32 bits of
// the product), plus sign(c) * q with the non-uniform quantizer; zero stays
// zero. The block layer applies it to each coefficient as it is read.
class AcDequantizer {
 public:
  AcDequantizer(int q, int halfstep, bool uniform)
      : scale_(static_cast<uint32_t>(2 * q + halfstep)), offset_(uniform ? 0 : q) {}
  int32_t operator()(int32_t c) const {
    const auto product = static_cast<int32_t>(static_cast<uint32_t>(c) * scale_);
    return product + (c > 0 ? offset_ : c < 0 ? -offset_ : 0);
  }

 private:
  uint32_t scale_;
  int32_t offset_;
};

// The same over 64 values (in may equal out), written out plainly.
void dequantize_ac_block_reference(const int32_t* in, int32_t* out, int q, int halfstep, bool uniform);

WmvResult<AcSymbol> decode_vc1_ac_symbol(Vc1WorkArrays& work, VideoBitReader& br,
                                         const Vc1BlockParams& params, int table);

// Returns the 64 dequantized coefficients in `out`.
WmvResult<void> decode_vc1_intra_block(Vc1WorkArrays& work, VideoBitReader& br, const Vc1BlockParams& params,
                                       uint32_t mb_row, uint32_t mb_col, int block, bool coded, int32_t q,
                                       bool acpred, bool picture_intra, int ac_table, int32_t* out);

// `tt` < 0: read TTBLK; else bits 0-2 the type, bit 3 macroblock-level signal.
WmvResult<void> decode_vc1_inter_block(Vc1WorkArrays& work, VideoBitReader& br, const Vc1BlockParams& params,
                                       int32_t q, int tt, bool first_block, DecodedInterBlock& out);

}  // namespace wmv
