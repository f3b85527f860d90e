// VC-1 sequence layer (SMPTE 421M 6.1, Annex J for WMV3 STRUCT_C): the
// sequence header of WMV3 (Simple/Main profiles) and WVC1 (Advanced
// profile) streams, the entry-point header, start codes and the removal of
// emulation-prevention bytes. Also the named-field readers every VC-1 header
// field goes through.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/error.hpp"
#include "vlc.hpp"

namespace wmv {

enum class Vc1Profile : uint8_t { Simple = 0, Main = 1, Advanced = 2 };

const char* to_string(Vc1Profile profile);

struct Vc1SequenceHeader {
  uint32_t frame_rate_num = 0;
  uint32_t frame_rate_den = 1;
  uint32_t coded_width = 0;
  uint32_t coded_height = 0;
  uint32_t display_width = 0;
  uint32_t display_height = 0;
  uint8_t level = 0;
  uint8_t max_b_frames = 0;
  uint8_t dquant = 0;
  uint8_t hrd_num_leaky_buckets = 0;
  uint8_t quantizer = 0;
  Vc1Profile profile = Vc1Profile::Simple;
  std::optional<uint8_t> range_mapy;
  std::optional<uint8_t> range_mapuv;
  bool loopfilter = false;
  bool multires = false;
  bool fastuvmc = false;
  bool extended_mv = false;
  bool extended_dmv = false;
  bool vstransform = false;
  bool overlap = false;
  bool syncmarker = false;
  bool rangered = false;
  bool finterpflag = false;
  bool res_x8 = false;
  bool res_fasttx = false;
  bool res_rtm_flag = false;
  bool sprite_mode = false;
  bool postprocflag = false;
  bool pulldown = false;
  bool interlace = false;
  bool tfcntrflag = false;
  bool panscan_flag = false;
  bool refdist_flag = false;
  bool broken_link = false;
  bool closed_entry = false;
};

// Named-field readers: "truncated VC-1 {name}" when the data ends early.
WmvResult<bool> read_field_bit(VideoBitReader& br, const char* name);
WmvResult<uint32_t> read_field_bits(VideoBitReader& br, unsigned n, const char* name);
// 0 / 10 / 11 -> 0 / 1 / 2.
WmvResult<uint8_t> read_field_tristate(VideoBitReader& br, const char* name);
// Bits until one equals `stop` or `max` bits were read; the count before the stop bit.
WmvResult<uint8_t> read_field_unary(VideoBitReader& br, unsigned stop, unsigned max, const char* name);

WmvResult<Vc1SequenceHeader> parse_wmv3_sequence_header(std::span<const uint8_t> struct_c);
WmvResult<Vc1SequenceHeader> parse_wvc1_extradata(std::span<const uint8_t> extradata);
// `data` starts after the entry-point start code, emulation prevention removed.
WmvResult<void> parse_vc1_entry_point(Vc1SequenceHeader& seq, std::span<const uint8_t> data);

// Position of the first 00 00 01 prefix at p with from <= p <= size - 4.
std::optional<size_t> find_start_code(std::span<const uint8_t> data, size_t from);
std::vector<uint8_t> unescape_vc1(std::span<const uint8_t> data);

}  // namespace wmv
