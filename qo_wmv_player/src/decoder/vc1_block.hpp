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

// Inverse AC quantization of 64 values (in may equal out): c * (2 q + h),
// plus sign(c) * q with the non-uniform quantizer; zero stays zero. The fast
// version (SSE2 where available) and the plain one it is tested against.
void dequantize_ac_block(const int32_t* in, int32_t* out, int q, int halfstep, bool uniform);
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
