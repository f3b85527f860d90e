// VC-1 picture header parsing (Simple/Main and progressive Advanced).
#include "vc1/vc1_picture_header.hpp"

#include "vc1/vc1_bitplane.hpp"

namespace wmv {

namespace {

struct Fraction {
  uint8_t num, den;
};
// Indexed by the value read_bfraction builds: 0..6 come from the short code alone, 7..20 from the
// extended one.
constexpr Fraction kBfraction[21] = {{1, 2}, {1, 3}, {2, 3}, {1, 4}, {3, 4}, {1, 5}, {2, 5},
                                     {3, 5}, {4, 5}, {1, 6}, {5, 6}, {1, 7}, {2, 7}, {3, 7},
                                     {4, 7}, {5, 7}, {6, 7}, {1, 8}, {3, 8}, {5, 8}, {7, 8}};

// The motion-vector mode tables are indexed by the unary value read from the stream. The High
// tables serve pquant above 12, the Low ones 12 and below. The second-level tables omit
// IntensityComp, so it cannot be chosen twice.
constexpr Vc1MvMode kMvModeHigh[5] = {Vc1MvMode::HalfPelBilinear, Vc1MvMode::OneMv, Vc1MvMode::HalfPel,
                                      Vc1MvMode::IntensityComp, Vc1MvMode::MixedMv};
constexpr Vc1MvMode kMvModeLow[5] = {Vc1MvMode::OneMv, Vc1MvMode::MixedMv, Vc1MvMode::HalfPel,
                                     Vc1MvMode::IntensityComp, Vc1MvMode::HalfPelBilinear};
constexpr Vc1MvMode kMvMode2High[4] = {Vc1MvMode::HalfPelBilinear, Vc1MvMode::OneMv, Vc1MvMode::HalfPel,
                                       Vc1MvMode::MixedMv};
constexpr Vc1MvMode kMvMode2Low[4] = {Vc1MvMode::OneMv, Vc1MvMode::MixedMv, Vc1MvMode::HalfPel,
                                      Vc1MvMode::HalfPelBilinear};

using Plane = std::optional<std::vector<uint8_t>>;

// Hands over the decoded map, or for a raw plane only sets the flag and leaves the map unset,
// since its bits come later with each macroblock. w and h are in macroblocks.
WmvResult<void> read_plane(VideoBitReader& br, uint32_t w, uint32_t h, Plane& plane, bool& raw,
                           const char* error) {
  auto bp = decode_vc1_bitplane(br, w, h);
  if (!bp) return invalid_data(error);
  raw = bp->raw;
  if (!bp->raw) plane = std::move(bp->bits);
  return {};
}

// BFRACTION; returns true when the picture becomes BI.
WmvResult<bool> read_bfraction(VideoBitReader& br, Vc1PictureHeader& h) {
  uint32_t index = WMV_TRY(read_field_bits(br, 3, "BFRACTION"));
  // A short value of 7 is an escape to four more bits. An extension of 2 gives index 9, the
  // fraction 1/6; 14 gives 21, which is rejected, and 15 gives 22, which marks a BI picture.
  if (index == 7) index = 7 + WMV_TRY(read_field_bits(br, 4, "BFRACTION_EXT"));
  if (index == 21) return invalid_data("invalid VC-1 BFRACTION");
  if (index == 22) {
    h.bfraction_num = 0;
    h.bfraction_den = 1;
    return true;
  }
  h.bfraction_num = kBfraction[index].num;
  h.bfraction_den = kBfraction[index].den;
  return false;
}

// Sets pquant, which later fields depend on for table choice and presence, so this must run before
// read_type_fields.
WmvResult<void> read_quantizer(VideoBitReader& br, const Vc1SequenceHeader& seq, Vc1PictureHeader& h) {
  uint32_t pqindex = WMV_TRY(read_field_bits(br, 5, "PQINDEX"));
  if (pqindex == 0) return invalid_data("VC-1 PQINDEX is zero");
  h.pqindex = static_cast<uint8_t>(pqindex);
  if (seq.quantizer == 0) {
    // With quantizer 0 the index maps to a step that is not monotonic: 8 stays 8, 9 becomes 6, 28
    // becomes 25 and 31 stays 31. Tests on pqindex and on pquant are therefore not
    // interchangeable.
    h.pquant = static_cast<uint8_t>(pqindex <= 8    ? pqindex
                                    : pqindex <= 28 ? pqindex - 3
                                    : pqindex == 29 ? 27
                                    : pqindex == 30 ? 29
                                                    : 31);
  } else {
    h.pquant = h.pqindex;
  }
  // Presence depends on the index, not the step: index 9 may mean pquant 6 but still carries no
  // bit.
  h.halfqp = pqindex <= 8 ? WMV_TRY(read_field_bit(br, "HALFQP")) : false;
  // Only quantizer 1 codes the choice in the picture. The other values derive it without consuming
  // bits.
  switch (seq.quantizer) {
    case 0:
      h.pquantizer = pqindex <= 8;
      break;
    case 1:
      h.pquantizer = WMV_TRY(read_field_bit(br, "PQUANTIZER"));
      break;
    case 2:
      h.pquantizer = false;
      break;
    default:
      h.pquantizer = true;
      break;
  }
  return {};
}

// Ends both P and B headers. The fields must be read in exactly this order, and pquant must
// already be set because the alternate quantizer can be coded relative to it.
WmvResult<void> read_transform_tail(VideoBitReader& br, const Vc1SequenceHeader& seq, Vc1PictureHeader& h) {
  h.mvtab = static_cast<uint8_t>(WMV_TRY(read_field_bits(br, 2, "MVTAB")));
  h.cbptab = static_cast<uint8_t>(WMV_TRY(read_field_bits(br, 2, "CBPTAB")));
  if (seq.dquant != 0) {
    Vc1DquantParams dq = WMV_TRY(parse_vc1_vopdquant(br, seq.dquant, h.pquant));
    h.dquantfrm = dq.dquantfrm;
    h.dqbilevel = dq.dqbilevel;
    h.dqprofile = dq.dqprofile;
    h.dq_edge = dq.dq_edge;
    h.altpquant = dq.altpquant;
  }
  if (seq.vstransform) {
    if (WMV_TRY(read_field_bit(br, "TTMBF"))) {
      static constexpr uint8_t kTtfrm[4] = {0, 3, 6, 7};
      // The two-bit field is an index, not the stored value: a field of 2 stores 6.
      h.ttfrm = kTtfrm[WMV_TRY(read_field_bits(br, 2, "TTFRM"))];
      h.picture_level_transform = true;
    } else {
      // Zero is also a valid picture-level value, so users must test picture_level_transform
      // before trusting ttfrm.
      h.ttfrm = 0;
      h.picture_level_transform = false;
    }
  } else {
    h.picture_level_transform = true;
    h.ttfrm = 0;
  }
  h.transacfrm = WMV_TRY(read_field_tristate(br, "TRANSACFRM"));
  // P and B pictures code one AC table choice for both uses, whereas read_i_fields reads two.
  h.transacfrm2 = h.transacfrm;
  h.transdctab = WMV_TRY(read_field_bit(br, "DCTAB"));
  return {};
}

WmvResult<void> read_p_fields(VideoBitReader& br, const Vc1SequenceHeader& seq, Vc1PictureHeader& h,
                              uint32_t w, uint32_t hgt) {
  // Simple and Main streams have already read MVRANGE in parse_simple_main, so the profile test
  // keeps it from being read twice.
  if (seq.profile == Vc1Profile::Advanced && seq.extended_mv) {
    h.mvrange = WMV_TRY(read_field_unary(br, 0, 3, "MVRANGE"));
  }
  // Uses the mapped step: with quantizer 0, index 15 gives pquant 12 and still selects the Low
  // tables.
  bool low = h.pquant <= 12;
  uint8_t k = WMV_TRY(read_field_unary(br, 1, 4, "MVMODE"));
  h.mvmode = low ? kMvModeLow[k] : kMvModeHigh[k];
  // Intensity compensation is signalled in place of a motion mode, so the real mode follows in a
  // second code, together with the luma scale and shift.
  if (h.mvmode == Vc1MvMode::IntensityComp) {
    uint8_t k2 = WMV_TRY(read_field_unary(br, 1, 3, "MVMODE2"));
    h.mvmode2 = low ? kMvMode2Low[k2] : kMvMode2High[k2];
    h.lumscale = static_cast<uint8_t>(WMV_TRY(read_field_bits(br, 6, "LUMSCALE")));
    h.lumshift = static_cast<uint8_t>(WMV_TRY(read_field_bits(br, 6, "LUMSHIFT")));
  } else {
    h.mvmode2 = h.mvmode;
    // A scale of 32 with a shift of 0 is the neutral pair, leaving reference luma unchanged.
    h.lumscale = 32;
    h.lumshift = 0;
  }
  // MixedMv can come from either mode code, so mvmode and mvmode2 must both be set before this
  // test. The plane is present only for that mode.
  if (h.effective_mvmode() == Vc1MvMode::MixedMv) {
    WMV_TRY(read_plane(br, w, hgt, h.mvtypemb_plane, h.mvtypemb_raw, "invalid VC-1 MVTYPE bitplane"));
  }
  WMV_TRY(read_plane(br, w, hgt, h.skipmb_plane, h.skipmb_raw, "invalid VC-1 SKIPMB bitplane"));
  return read_transform_tail(br, seq, h);
}

// B pictures code their motion mode in one bit with no intensity compensation, and carry a
// DIRECTMB plane ahead of SKIPMB.
WmvResult<void> read_b_fields(VideoBitReader& br, const Vc1SequenceHeader& seq, Vc1PictureHeader& h,
                              uint32_t w, uint32_t hgt) {
  if (seq.profile == Vc1Profile::Advanced && seq.extended_mv) {
    h.mvrange = WMV_TRY(read_field_unary(br, 0, 3, "MVRANGE"));
  }
  h.mvmode = WMV_TRY(read_field_bit(br, "MVMODE_B")) ? Vc1MvMode::OneMv : Vc1MvMode::HalfPelBilinear;
  h.mvmode2 = h.mvmode;
  h.lumscale = 32;
  h.lumshift = 0;
  WMV_TRY(read_plane(br, w, hgt, h.directmb_plane, h.directmb_raw, "invalid VC-1 DIRECTMB bitplane"));
  WMV_TRY(read_plane(br, w, hgt, h.skipmb_plane, h.skipmb_raw, "invalid VC-1 SKIPMB bitplane"));
  return read_transform_tail(br, seq, h);
}

WmvResult<void> read_i_fields(VideoBitReader& br, const Vc1SequenceHeader& seq, Vc1PictureHeader& h,
                              uint32_t w, uint32_t hgt) {
  if (seq.profile == Vc1Profile::Advanced) {
    WMV_TRY(read_plane(br, w, hgt, h.acpred_plane, h.acpred_raw, "invalid VC-1 Advanced ACPRED bitplane"));
    // CONDOVER is coded only with overlap on and pquant at most 8. Of its three values only 2 is
    // followed by a per-macroblock plane.
    if (seq.overlap && h.pquant <= 8) {
      h.condover = WMV_TRY(read_field_tristate(br, "CONDOVER"));
      if (h.condover == 2) {
        WMV_TRY(read_plane(br, w, hgt, h.overflags_plane, h.overflags_raw,
                           "invalid VC-1 Advanced OVERFLAGS bitplane"));
      }
    }
  }
  h.transacfrm = WMV_TRY(read_field_tristate(br, "TRANSACFRM"));
  h.transacfrm2 = WMV_TRY(read_field_tristate(br, "TRANSACFRM2"));
  h.transdctab = WMV_TRY(read_field_bit(br, "DCTAB"));
  // The quantizer fields come last here, while in P and B headers they precede the transform type.
  // Simple and Main intra pictures have none.
  if (seq.profile == Vc1Profile::Advanced && seq.dquant != 0) {
    Vc1DquantParams dq = WMV_TRY(parse_vc1_vopdquant(br, seq.dquant, h.pquant));
    h.dquantfrm = dq.dquantfrm;
    h.dqbilevel = dq.dqbilevel;
    h.dqprofile = dq.dqprofile;
    h.dq_edge = dq.dq_edge;
    h.altpquant = dq.altpquant;
  }
  return {};
}

WmvResult<void> read_type_fields(VideoBitReader& br, const Vc1SequenceHeader& seq, Vc1PictureHeader& h,
                                 uint32_t w, uint32_t hgt) {
  switch (h.ptype) {
    case PictureType::P:
      WMV_TRY(read_p_fields(br, seq, h, w, hgt));
      break;
    case PictureType::B:
      WMV_TRY(read_b_fields(br, seq, h, w, hgt));
      break;
    default:
      WMV_TRY(read_i_fields(br, seq, h, w, hgt));
      break;
  }
  // Profile 3 without the two-level flag sets no alternate quantizer for the picture, and the half
  // step is dropped as well. This has to wait until the type fields are read, since HALFQP comes
  // before them.
  if (h.dquantfrm && h.dqprofile == 3 && !h.dqbilevel) h.halfqp = false;
  return {};
}

WmvResult<Vc1PictureHeader> parse_simple_main(std::span<const uint8_t> data, const Vc1SequenceHeader& seq,
                                              uint32_t w, uint32_t hgt) {
  // Tested before the reader is built so that the message names the first field this sequence
  // would have had.
  if (data.empty())
    return invalid_data(seq.finterpflag ? "truncated VC-1 INTERPFRM" : "truncated VC-1 FRMCNT");
  VideoBitReader br(data);
  Vc1PictureHeader h;
  // INTERPFRM and FRMCNT are not kept, but must be consumed so the following fields line up.
  if (seq.finterpflag) WMV_TRY(read_field_bit(br, "INTERPFRM"));
  WMV_TRY(read_field_bits(br, 2, "FRMCNT"));
  if (seq.rangered) h.rangeredfrm = WMV_TRY(read_field_bit(br, "RANGEREDFRM"));
  if (WMV_TRY(read_field_bit(br, "PTYPE"))) {
    h.ptype = PictureType::P;
  } else if (seq.max_b_frames == 0) {
    h.ptype = PictureType::I;
  } else {
    h.ptype = WMV_TRY(read_field_bit(br, "PTYPE")) ? PictureType::I : PictureType::B;
  }
  // The change to BI must come before the tests below: a BI picture carries the seven-bit BF field
  // and may carry RESPIC, and a B picture has neither.
  if (h.ptype == PictureType::B && WMV_TRY(read_bfraction(br, h))) h.ptype = PictureType::BI;
  if (h.ptype == PictureType::I || h.ptype == PictureType::BI) WMV_TRY(read_field_bits(br, 7, "BF"));
  WMV_TRY(read_quantizer(br, seq, h));
  // Read for every picture type in these profiles, intra ones included.
  if (seq.extended_mv) h.mvrange = WMV_TRY(read_field_unary(br, 0, 3, "MVRANGE"));
  if (seq.multires && h.ptype != PictureType::B) {
    h.respic = static_cast<uint8_t>(WMV_TRY(read_field_bits(br, 2, "RESPIC")));
  }
  if (seq.res_x8 && (h.ptype == PictureType::I || h.ptype == PictureType::BI)) {
    if (WMV_TRY(read_field_bit(br, "X8_TYPE"))) return unsupported("VC-1 X8 intra coding");
  }
  if (h.ptype == PictureType::I || h.ptype == PictureType::BI) {
    h.mvmode = h.mvmode2 = Vc1MvMode::OneMv;
  }
  WMV_TRY(read_type_fields(br, seq, h, w, hgt));
  // The bit offset just past the header, where the remaining picture data begins.
  h.header_bits = br.bit_position();
  return h;
}

// Differs from the Simple and Main parser in field order: type comes first, then optional
// sequence-controlled fields, rounding, and the quantizer. Interlaced sequences are refused before
// any bit is read.
WmvResult<Vc1PictureHeader> parse_advanced(std::span<const uint8_t> data, const Vc1SequenceHeader& seq,
                                           uint32_t w, uint32_t hgt) {
  if (seq.interlace) {
    return unsupported("VC-1 Advanced interlaced pictures are not yet supported by the native decoder");
  }
  if (data.empty()) return invalid_data("truncated VC-1 PTYPE");
  VideoBitReader br(data);
  Vc1PictureHeader h;
  // The unary value runs from 0 to 4 and directly indexes the five types below.
  uint8_t ones = WMV_TRY(read_field_unary(br, 0, 4, "PTYPE"));
  static constexpr PictureType kTypes[5] = {PictureType::P, PictureType::B, PictureType::I, PictureType::BI,
                                            PictureType::Skipped};
  h.ptype = kTypes[ones];
  if (seq.tfcntrflag) WMV_TRY(read_field_bits(br, 8, "TFCNTR"));
  if (seq.pulldown) h.rptfrm = static_cast<uint8_t>(WMV_TRY(read_field_bits(br, 2, "RPTFRM")));
  if (seq.panscan_flag) return unsupported("VC-1 Advanced pan-scan picture syntax is unsupported");
  if (h.ptype == PictureType::Skipped) {
    // A skipped picture ends here with no rounding bit. The value 2 lies outside the coded 0 and
    // 1, so it can be told apart from either.
    h.rndctrl = 2;
    h.header_bits = br.bit_position();
    return h;
  }
  h.rndctrl = WMV_TRY(read_field_bit(br, "RNDCTRL"));
  if (seq.finterpflag) WMV_TRY(read_field_bit(br, "INTERPFRM"));
  // Must precede read_type_fields, which picks its branch from ptype: a BI picture needs the intra
  // fields.
  if (h.ptype == PictureType::B && WMV_TRY(read_bfraction(br, h))) h.ptype = PictureType::BI;
  WMV_TRY(read_quantizer(br, seq, h));
  if (seq.postprocflag) WMV_TRY(read_field_bits(br, 2, "POSTPROC"));
  WMV_TRY(read_type_fields(br, seq, h, w, hgt));
  h.header_bits = br.bit_position();
  return h;
}

}  // namespace

const char* to_string(PictureType type) {
  switch (type) {
    case PictureType::I:
      return "I";
    case PictureType::P:
      return "P";
    case PictureType::B:
      return "B";
    case PictureType::BI:
      return "BI";
    case PictureType::Skipped:
      return "Skipped";
  }
  // Reached only for a value outside the enumeration, which gives an empty string, not null.
  return "";
}

// Starts from default parameters and fills in what is coded, so an early return leaves the
// remaining members at their defaults.
WmvResult<Vc1DquantParams> parse_vc1_vopdquant(VideoBitReader& br, uint8_t dquant, uint8_t pquant) {
  Vc1DquantParams dq;
  // With dquant 2 there is no enable bit or profile: only the alternate quantizer is read, and
  // dquantfrm keeps its default. It cannot serve as the sole sign that altpquant was set.
  if (dquant != 2) {
    if (!WMV_TRY(read_field_bit(br, "DQUANTFRM"))) return dq;
    dq.dquantfrm = true;
    dq.dqprofile = static_cast<uint8_t>(WMV_TRY(read_field_bits(br, 2, "DQPROFILE")));
    if (dq.dqprofile == 1 || dq.dqprofile == 2) {
      dq.dq_edge = static_cast<uint8_t>(WMV_TRY(read_field_bits(br, 2, "DQSBEDGE")));
    } else if (dq.dqprofile == 3) {
      dq.dqbilevel = WMV_TRY(read_field_bit(br, "DQBILEVEL"));
      // Without the two-level flag no picture-wide alternate follows, so reading PQDIFF here would
      // consume bits of the next field.
      if (!dq.dqbilevel) return dq;
    }
  }
  uint32_t pqdiff = WMV_TRY(read_field_bits(br, 3, "PQDIFF"));
  // Values 0..6 are offsets from pquant plus one, so pquant 10 with a difference of 2 gives 13.
  // The value 7 escapes to an absolute five-bit quantizer.
  if (pqdiff == 7) {
    dq.altpquant = static_cast<uint8_t>(WMV_TRY(read_field_bits(br, 5, "ABSPQ")));
  } else {
    dq.altpquant = static_cast<uint8_t>(pquant + pqdiff + 1);
  }
  return dq;
}

// Picks the parser by profile and stamps the time afterwards, so a failed parse returns its error
// without a header. The macroblock dimensions must match the picture, because they set how many
// bitplane entries are read.
WmvResult<Vc1PictureHeader> parse_vc1_picture_header(std::span<const uint8_t> data,
                                                     const Vc1SequenceHeader& seq, uint32_t pts_ms,
                                                     uint32_t mb_width, uint32_t mb_height) {
  Vc1PictureHeader h =
      WMV_TRY(seq.profile == Vc1Profile::Advanced ? parse_advanced(data, seq, mb_width, mb_height)
                                                  : parse_simple_main(data, seq, mb_width, mb_height));
  h.pts_ms = pts_ms;
  return h;
}

}  // namespace wmv
