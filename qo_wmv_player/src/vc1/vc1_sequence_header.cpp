// VC-1 sequence header, entry point and start-code helpers.
#include "vc1/vc1_sequence_header.hpp"

namespace wmv {

namespace {

// Turns codec setup bytes into a Vc1SequenceHeader. WMV3 data is read as one packed bit field,
// while WVC1 data is first split at start codes, unescaped, and then parsed as a sequence header
// followed by an entry point. The entry point updates the same struct and depends on the leaky
// bucket count stored by the sequence header, so that order is fixed. Most fields go through
// checked readers, whose error names the field where the data ran out, and WMV_TRY passes that
// error up.
std::unexpected<WmvError> truncated(const char* name) {
  return invalid_data(std::string("truncated VC-1 ") + name);
}

WmvResult<Vc1SequenceHeader> parse_advanced_sequence_header(std::span<const uint8_t> data) {
  // One byte is enough for the three unchecked reads below, which take 2 + 3 + 2 = 7 bits.
  if (data.empty()) return truncated("PROFILE");
  VideoBitReader br(data);
  uint32_t profile = br.read_bits(2);
  uint32_t level = br.read_bits(3);
  uint32_t colordiff = br.read_bits(2);
  if (profile == 0 || profile == 1) {
    return invalid_data(std::string("WVC1 sequence header is not Advanced Profile: ") +
                        to_string(static_cast<Vc1Profile>(profile)));
  }
  if (profile == 2) return unsupported("WVC1 Complex profile is unsupported");
  if (level > 4) return invalid_data("VC-1 Advanced reserved LEVEL " + std::to_string(level));
  if (colordiff != 1) {
    return unsupported("VC-1 Advanced chroma format " + std::to_string(colordiff) +
                       " (only 4:2:0 is supported)");
  }
  Vc1SequenceHeader seq;
  // Set by name, not by cast: the bitstream codes Advanced as 3, but the enum value is 2.
  seq.profile = Vc1Profile::Advanced;
  seq.level = static_cast<uint8_t>(level);
  // This header carries no B-frame limit, so the largest value of the 3-bit WMV3 field is used.
  seq.max_b_frames = 7;
  seq.res_rtm_flag = true;
  // Unused fields must still be read, since each later field is found only by its bit position.
  WMV_TRY(read_field_bits(br, 3, "FRMRTQ_POSTPROC"));
  WMV_TRY(read_field_bits(br, 5, "BITRTQ_POSTPROC"));
  seq.postprocflag = WMV_TRY(read_field_bit(br, "POSTPROCFLAG"));
  // Sizes are coded in steps of two, starting at 2: a field of 959 gives 2 * 959 + 2 = 1920, and
  // the maximum 4095 gives 8192.
  seq.coded_width = 2 * WMV_TRY(read_field_bits(br, 12, "MAX_CODED_WIDTH")) + 2;
  seq.coded_height = 2 * WMV_TRY(read_field_bits(br, 12, "MAX_CODED_HEIGHT")) + 2;
  seq.pulldown = WMV_TRY(read_field_bit(br, "PULLDOWN"));
  seq.interlace = WMV_TRY(read_field_bit(br, "INTERLACE"));
  seq.tfcntrflag = WMV_TRY(read_field_bit(br, "TFCNTRFLAG"));
  seq.finterpflag = WMV_TRY(read_field_bit(br, "FINTERPFLAG"));
  WMV_TRY(read_field_bit(br, "ADV_RESERVED"));
  if (WMV_TRY(read_field_bit(br, "PSF"))) {
    return unsupported("VC-1 Progressive Segmented Frame mode is unsupported");
  }
  // Fallbacks for streams without a display extension: display size equals coded size, and a rate
  // of 0/1 means that none was given.
  seq.display_width = seq.coded_width;
  seq.display_height = seq.coded_height;
  seq.frame_rate_num = 0;
  seq.frame_rate_den = 1;
  if (WMV_TRY(read_field_bit(br, "DISPLAY_EXT"))) {
    uint32_t disp_w = WMV_TRY(read_field_bits(br, 14, "DISP_HORIZ_SIZE"));
    uint32_t disp_h = WMV_TRY(read_field_bits(br, 14, "DISP_VERT_SIZE"));
    if (WMV_TRY(read_field_bit(br, "ASPECT_RATIO_FLAG"))) {
      uint32_t ar = WMV_TRY(read_field_bits(br, 4, "ASPECT_RATIO"));
      // Only the value 15 is followed by an explicit width and height for the aspect ratio; other
      // values add no bits.
      if (ar == 15) {
        WMV_TRY(read_field_bits(br, 8, "ASPECT_HORIZ_SIZE"));
        WMV_TRY(read_field_bits(br, 8, "ASPECT_VERT_SIZE"));
      }
    }
    if (WMV_TRY(read_field_bit(br, "FRAMERATE_FLAG"))) {
      if (WMV_TRY(read_field_bit(br, "FRAMERATEIND"))) {
        uint32_t exp = WMV_TRY(read_field_bits(br, 16, "FRAMERATEEXP"));
        // The rate is coded in 1/32 frame steps, less one: 799 gives 800/32 = 25 frames per
        // second.
        seq.frame_rate_num = exp + 1;
        seq.frame_rate_den = 32;
      } else {
        static constexpr uint32_t kNr[8] = {0, 24, 25, 30, 50, 60, 48, 72};
        static constexpr uint32_t kDr[3] = {0, 1000, 1001};
        uint32_t nr = WMV_TRY(read_field_bits(br, 8, "FRAMERATENR"));
        uint32_t dr = WMV_TRY(read_field_bits(br, 4, "FRAMERATEDR"));
        // Guards both table lookups and skips the unused zero entries. For example, nr 3 and dr 2
        // give 30000/1001, about 29.97; an index out of range leaves the rate at 0/1.
        if (nr >= 1 && nr <= 7 && dr >= 1 && dr <= 2) {
          seq.frame_rate_num = kNr[nr] * 1000;
          seq.frame_rate_den = kDr[dr];
        }
      }
    }
    if (WMV_TRY(read_field_bit(br, "COLOR_FORMAT_FLAG"))) {
      WMV_TRY(read_field_bits(br, 8, "COLOR_PRIM"));
      WMV_TRY(read_field_bits(br, 8, "TRANSFER_CHAR"));
      WMV_TRY(read_field_bits(br, 8, "MATRIX_COEF"));
    }
    // The fields hold the size minus one, so 1919 means 1920.
    seq.display_width = disp_w + 1;
    seq.display_height = disp_h + 1;
  }
  if (WMV_TRY(read_field_bit(br, "HRD_PARAM_FLAG"))) {
    seq.hrd_num_leaky_buckets =
        static_cast<uint8_t>(WMV_TRY(read_field_bits(br, 5, "HRD_NUM_LEAKY_BUCKETS")));
    WMV_TRY(read_field_bits(br, 4, "BIT_RATE_EXPONENT"));
    WMV_TRY(read_field_bits(br, 4, "BUFFER_SIZE_EXPONENT"));
    // The bucket values are dropped, but their count stays in seq because the entry point holds
    // one fullness byte per bucket.
    for (unsigned i = 0; i < seq.hrd_num_leaky_buckets; ++i) {
      WMV_TRY(read_field_bits(br, 16, "HRD_RATE"));
      WMV_TRY(read_field_bits(br, 16, "HRD_BUFFER"));
    }
  }
  return seq;
}

}  // namespace

const char* to_string(Vc1Profile profile) {
  switch (profile) {
    case Vc1Profile::Simple:
      return "Simple";
    case Vc1Profile::Main:
      return "Main";
    case Vc1Profile::Advanced:
      return "Advanced";
  }
  // Reached only for a value outside the enum. Leaving out a default case lets compilers warn when
  // a new profile is not handled.
  return "";
}

WmvResult<bool> read_field_bit(VideoBitReader& br, const char* name) {
  if (br.bits_left() < 1) return truncated(name);
  return br.read_bit() != 0;
}

WmvResult<uint32_t> read_field_bits(VideoBitReader& br, unsigned n, const char* name) {
  if (br.bits_left() < n) return truncated(name);
  return br.read_bits(n);
}

WmvResult<uint8_t> read_field_tristate(VideoBitReader& br, const char* name) {
  if (!WMV_TRY(read_field_bit(br, name))) return uint8_t{0};
  return static_cast<uint8_t>(1 + WMV_TRY(read_field_bit(br, name)));
}

// With stop 0 and max 3, bits 110 return 2 after three reads, and 111 returns 3 with no stop bit
// consumed. Keep max within 255, as the count is a uint8_t.
WmvResult<uint8_t> read_field_unary(VideoBitReader& br, unsigned stop, unsigned max, const char* name) {
  uint8_t count = 0;
  while (count < max) {
    if (static_cast<unsigned>(WMV_TRY(read_field_bit(br, name))) == stop) return count;
    ++count;
  }
  return count;
}

WmvResult<Vc1SequenceHeader> parse_wmv3_sequence_header(std::span<const uint8_t> data) {
  // Four bytes hold exactly the 32 bits of the layout without sprites, up to and including
  // RES_RTM_FLAG. Frame dimensions are not part of it, so the size fields of the result stay 0.
  if (data.size() < 4) return invalid_data("VC-1 sequence header too short");
  VideoBitReader br(data);
  uint32_t profile = br.read_bits(2);
  if (profile == 2) return unsupported("WMV3 Complex profile is not supported by the native decoder");
  if (profile == 3) return unsupported("VC-1 Advanced profile is not WMV3 Simple/Main syntax");
  if (br.read_bit()) return unsupported("VC-1 old interlaced Y411 mode is unsupported");
  Vc1SequenceHeader seq;
  // The cast is valid because 2 and 3 were refused above, and Simple and Main have the same
  // numbers in the bitstream.
  seq.profile = static_cast<Vc1Profile>(profile);
  seq.sprite_mode = br.read_bit() != 0;
  uint32_t frmrtq = br.read_bits(3);
  // Code 5 gives 24000/1001, about 23.976, code 6 gives 24/1, and the rest fall back to 30/1.
  seq.frame_rate_num = frmrtq == 5 ? 24000 : frmrtq == 6 ? 24 : 30;
  seq.frame_rate_den = frmrtq == 5 ? 1001 : 1;
  WMV_TRY(read_field_bits(br, 5, "BITRTQ_POSTPROC"));
  seq.loopfilter = WMV_TRY(read_field_bit(br, "LOOPFILTER"));
  seq.res_x8 = WMV_TRY(read_field_bit(br, "RES_X8"));
  seq.multires = WMV_TRY(read_field_bit(br, "MULTIRES"));
  seq.res_fasttx = WMV_TRY(read_field_bit(br, "RES_FASTTX"));
  seq.fastuvmc = WMV_TRY(read_field_bit(br, "FASTUVMC"));
  seq.extended_mv = WMV_TRY(read_field_bit(br, "EXTENDED_MV"));
  seq.dquant = static_cast<uint8_t>(WMV_TRY(read_field_bits(br, 2, "DQUANT")));
  seq.vstransform = WMV_TRY(read_field_bit(br, "VSTRANSFORM"));
  if (WMV_TRY(read_field_bit(br, "RES_TRANSTAB")))
    return invalid_data("VC-1 reserved RES_TRANSTAB bit is set");
  seq.overlap = WMV_TRY(read_field_bit(br, "OVERLAP"));
  seq.syncmarker = WMV_TRY(read_field_bit(br, "SYNCMARKER"));
  seq.rangered = WMV_TRY(read_field_bit(br, "RANGERED"));
  seq.max_b_frames = static_cast<uint8_t>(WMV_TRY(read_field_bits(br, 3, "MAXBFRAMES")));
  seq.quantizer = static_cast<uint8_t>(WMV_TRY(read_field_bits(br, 2, "QUANTIZER")));
  seq.finterpflag = WMV_TRY(read_field_bit(br, "FINTERPFLAG"));
  if (!seq.sprite_mode) {
    seq.res_rtm_flag = WMV_TRY(read_field_bit(br, "RES_RTM_FLAG"));
  } else {
    // The sprite fields replace RES_RTM_FLAG and bring the total to 63 bits, so this form needs
    // eight bytes.
    WMV_TRY(read_field_bits(br, 11, "SPRITE_WIDTH"));
    WMV_TRY(read_field_bits(br, 11, "SPRITE_HEIGHT"));
    WMV_TRY(read_field_bits(br, 5, "SPRITE_RATE"));
    WMV_TRY(read_field_bit(br, "SPRITE_X8"));
    if (WMV_TRY(read_field_bit(br, "SPRITE_DC"))) return unsupported("VC-1 sprite DC coding is unsupported");
    WMV_TRY(read_field_bits(br, 3, "SPRITE_SLICE"));
    seq.res_rtm_flag = false;
  }
  // A clear RES_FASTTX adds 16 bits, so a header without sprites then needs at least six bytes.
  if (!seq.res_fasttx) WMV_TRY(read_field_bits(br, 16, "RES_FASTTX_PAYLOAD"));
  return seq;
}

WmvResult<Vc1SequenceHeader> parse_wvc1_extradata(std::span<const uint8_t> data) {
  std::optional<std::vector<uint8_t>> seq_payload;
  std::optional<std::vector<uint8_t>> entry_payload;
  size_t pos = 0;
  while (auto p = find_start_code(data, pos)) {
    // In bounds, since find_start_code only reports a prefix that has a fourth byte after it.
    uint8_t suffix = data[*p + 3];
    size_t begin = *p + 4;
    size_t end = find_start_code(data, begin).value_or(data.size());
    // A unit with no payload is skipped, so it cannot replace one found earlier; among units with
    // payload, the last of each type wins.
    if (end > begin) {
      auto payload = unescape_vc1(data.subspan(begin, end - begin));
      if (suffix == 0x0F) seq_payload = std::move(payload);
      if (suffix == 0x0E) entry_payload = std::move(payload);
    }
    if (end >= data.size()) break;
    pos = end;
  }
  if (!seq_payload) return invalid_data("WVC1 extradata has no VC-1 sequence header");
  if (!entry_payload) return invalid_data("WVC1 extradata has no VC-1 entry point");
  Vc1SequenceHeader seq = WMV_TRY(parse_advanced_sequence_header(*seq_payload));
  // Loop filter, DQUANT, overlap and quantizer mode are set here for WVC1, not by the sequence
  // header.
  WMV_TRY(parse_vc1_entry_point(seq, *entry_payload));
  return seq;
}

// Fields are stored as they are read, so a failure part way leaves seq partly updated.
WmvResult<void> parse_vc1_entry_point(Vc1SequenceHeader& seq, std::span<const uint8_t> data) {
  if (data.empty()) return truncated("BROKEN_LINK");
  VideoBitReader br(data);
  seq.broken_link = WMV_TRY(read_field_bit(br, "BROKEN_LINK"));
  seq.closed_entry = WMV_TRY(read_field_bit(br, "CLOSED_ENTRY"));
  seq.panscan_flag = WMV_TRY(read_field_bit(br, "PANSCAN_FLAG"));
  seq.refdist_flag = WMV_TRY(read_field_bit(br, "REFDIST_FLAG"));
  seq.loopfilter = WMV_TRY(read_field_bit(br, "LOOPFILTER"));
  seq.fastuvmc = WMV_TRY(read_field_bit(br, "FASTUVMC"));
  seq.extended_mv = WMV_TRY(read_field_bit(br, "EXTENDED_MV"));
  seq.dquant = static_cast<uint8_t>(WMV_TRY(read_field_bits(br, 2, "DQUANT")));
  seq.vstransform = WMV_TRY(read_field_bit(br, "VSTRANSFORM"));
  seq.overlap = WMV_TRY(read_field_bit(br, "OVERLAP"));
  seq.quantizer = static_cast<uint8_t>(WMV_TRY(read_field_bits(br, 2, "QUANTIZER")));
  // The count must come from the matching sequence header: with 3 buckets, 24 bits are skipped,
  // and a wrong count would shift the fields after them.
  for (unsigned i = 0; i < seq.hrd_num_leaky_buckets; ++i) WMV_TRY(read_field_bits(br, 8, "HRD_FULL"));
  if (WMV_TRY(read_field_bit(br, "CODED_SIZE_FLAG"))) {
    // Replaces the coded size only; the display size keeps its earlier value.
    seq.coded_width = 2 * WMV_TRY(read_field_bits(br, 12, "CODED_WIDTH")) + 2;
    seq.coded_height = 2 * WMV_TRY(read_field_bits(br, 12, "CODED_HEIGHT")) + 2;
  }
  // The bit is present only with extended_mv; otherwise the flag is cleared, so no value from an
  // earlier entry point survives.
  seq.extended_dmv = seq.extended_mv ? WMV_TRY(read_field_bit(br, "EXTENDED_DMV")) : false;
  // Cleared first, so that an absent mapping is distinct from a mapping of 0.
  seq.range_mapy.reset();
  if (WMV_TRY(read_field_bit(br, "RANGE_MAPY_FLAG"))) {
    seq.range_mapy = static_cast<uint8_t>(WMV_TRY(read_field_bits(br, 3, "RANGE_MAPY")));
  }
  seq.range_mapuv.reset();
  if (WMV_TRY(read_field_bit(br, "RANGE_MAPUV_FLAG"))) {
    seq.range_mapuv = static_cast<uint8_t>(WMV_TRY(read_field_bits(br, 3, "RANGE_MAPUV")));
  }
  return {};
}

std::optional<size_t> find_start_code(std::span<const uint8_t> data, size_t from) {
  // The size test comes first because size() - 4 would wrap around on shorter input.
  if (data.size() <= 3 || from > data.size() - 4) return std::nullopt;
  for (size_t p = from; p + 4 <= data.size(); ++p) {
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) return p;
  }
  return std::nullopt;
}

std::vector<uint8_t> unescape_vc1(std::span<const uint8_t> data) {
  // An escape needs four bytes, 00 00 03 and the byte it protects, so shorter input is copied as
  // is.
  if (data.size() < 4) return {data.begin(), data.end()};
  std::vector<uint8_t> out;
  out.reserve(data.size());
  size_t i = 0;
  while (i < data.size()) {
    // 00 00 03 01 becomes 00 00 01, while 00 00 03 04 and a final 03 are kept. The protected byte
    // is copied in the same step, so in 00 00 03 03 the second 03 is not taken for another escape.
    if (data[i] == 3 && i >= 2 && data[i - 1] == 0 && data[i - 2] == 0 && i + 1 < data.size() &&
        data[i + 1] <= 3) {
      out.push_back(data[i + 1]);
      i += 2;
      continue;
    }
    out.push_back(data[i]);
    ++i;
  }
  return out;
}

}  // namespace wmv
