// VC-1 picture layer (SMPTE 421M 7.1.1): the Simple/Main picture header of
// WMV3 and the progressive Advanced picture header of WVC1, with the
// quantizer derivation and VOPDQUANT.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "api/error.hpp"
#include "vc1/vc1_sequence_header.hpp"
#include "vlc.hpp"

namespace wmv {

// Holds the values decoded from one VC-1 picture header and declares the functions that parse
// them. Parsing a picture needs a finished sequence header, plus the frame size in macroblocks.
// Results come back by value, and two small accessors derive the motion mode in force and the
// group of macroblock quantizer settings from the stored fields.
enum class PictureType : uint8_t { I = 0, P = 1, B = 2, BI = 3, Skipped = 4 };
const char* to_string(PictureType type);

// 0 one-MV half-pel bilinear, 1 one-MV, 2 one-MV half-pel, 3 intensity
// compensation, 4 mixed-MV.
enum class Vc1MvMode : uint8_t {
  HalfPelBilinear = 0,
  OneMv = 1,
  HalfPel = 2,
  IntensityComp = 3,
  MixedMv = 4
};

struct Vc1DquantParams {
  bool dquantfrm = false;
  bool dqbilevel = false;
  uint8_t dqprofile = 0;
  uint8_t dq_edge = 0;
  uint8_t altpquant = 0;
};

struct Vc1PictureHeader {
  std::optional<std::vector<uint8_t>> acpred_plane;
  std::optional<std::vector<uint8_t>> overflags_plane;
  std::optional<std::vector<uint8_t>> skipmb_plane;
  std::optional<std::vector<uint8_t>> directmb_plane;
  std::optional<std::vector<uint8_t>> mvtypemb_plane;
  uint64_t header_bits = 0;
  uint32_t pts_ms = 0;
  uint32_t bfraction_num = 1;
  uint32_t bfraction_den = 2;
  bool halfqp = false;
  bool rangeredfrm = false;
  bool acpred_raw = false;
  bool overflags_raw = false;
  bool skipmb_raw = false;
  bool directmb_raw = false;
  bool mvtypemb_raw = false;
  bool picture_level_transform = true;
  uint8_t transdctab = 0;
  bool dquantfrm = false;
  bool dqbilevel = false;
  uint8_t dqprofile = 0;
  uint8_t dq_edge = 0;
  uint8_t altpquant = 0;
  uint8_t rndctrl = 2;
  PictureType ptype = PictureType::I;
  Vc1MvMode mvmode = Vc1MvMode::OneMv;
  Vc1MvMode mvmode2 = Vc1MvMode::OneMv;
  uint8_t pqindex = 1;
  uint8_t pquant = 1;
  bool pquantizer = true;
  uint8_t mvrange = 0;
  uint8_t rptfrm = 0;
  uint8_t condover = 0;
  // The defaults mean no change: the standard adds 32 to a nonzero LUMSCALE, so 32 gives 64/64 =
  // 1, with shift 0.
  uint8_t lumscale = 32;
  uint8_t lumshift = 0;
  uint8_t mvtab = 0;
  uint8_t cbptab = 0;
  uint8_t ttfrm = 0;
  uint8_t transacfrm = 0;
  uint8_t transacfrm2 = 0;
  uint8_t respic = 0;  // RESPIC (Simple/Main with MULTIRES); nonzero is refused by the decoder

  // Intensity compensation is signalled in place of a motion mode, so the real mode then sits in
  // mvmode2.
  Vc1MvMode effective_mvmode() const { return mvmode == Vc1MvMode::IntensityComp ? mvmode2 : mvmode; }
  // Filled by position, so the order must match Vc1DquantParams; swapping two uint8_t fields would
  // still compile.
  Vc1DquantParams dquant() const { return {dquantfrm, dqbilevel, dqprofile, dq_edge, altpquant}; }
};

WmvResult<Vc1PictureHeader> parse_vc1_picture_header(std::span<const uint8_t> data,
                                                     const Vc1SequenceHeader& seq, uint32_t pts_ms,
                                                     uint32_t mb_width, uint32_t mb_height);
// Needs the final pquant, because VOPDQUANT can code the alternate quantizer as a difference from
// it.
WmvResult<Vc1DquantParams> parse_vc1_vopdquant(VideoBitReader& br, uint8_t dquant, uint8_t pquant);

}  // namespace wmv
