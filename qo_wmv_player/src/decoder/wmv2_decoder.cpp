// WMV2 video decoder: picture layer (codec-private settings, picture-start
// search, I/P headers, skip maps), macroblock layer (coded-block patterns,
// motion-vector prediction, transform switching) and block coefficients (DC
// prediction, run/level codes with three escape modes, AC prediction,
// inverse quantisation). Reconstruction kernels live in wmv2_dsp.
//
// Index:
//   [SECTION] Constants and scan tables
//   [SECTION] Code tables
//   [SECTION] Picture buffers
//   [SECTION] Decoder context
//   [SECTION] Codec-private settings
//   [SECTION] Picture-start search
//   [SECTION] Block coefficients
//   [SECTION] Motion compensation
//   [SECTION] Macroblock layer: I pictures
//   [SECTION] Macroblock layer: P pictures
//   [SECTION] Deblocking
//   [SECTION] Picture layer
//   [SECTION] Public interface
#include "decoder/wmv2_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decoder/wmv2_dsp.hpp"
#include "vc1_tables/vc1_vlc_tables.hpp"
#include "vlc.hpp"
#include "wmv2_tables.hpp"

namespace wmv {

// [SECTION] Constants and scan tables
namespace {

constexpr std::array<uint8_t, 32> kLumaDcScale = {8,  8,  8,  8,  8,  8,  9,  9,  10, 10, 11,
                                                  11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16,
                                                  17, 17, 18, 18, 19, 19, 20, 20, 21, 21};
constexpr std::array<uint8_t, 32> kChromaDcScale = {8,  8,  8,  8,  8,  9,  9,  10, 10, 11, 11,
                                                    12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17,
                                                    17, 18, 18, 19, 19, 20, 20, 21, 21, 22};

using Scan = std::array<uint8_t, 64>;
// Each entry is the raster index, 8 * row + column, of the coefficient at that scan position.
// Position 1 maps to 8, the start of the second row, and position 2 to 1, in the first row.
constexpr Scan kInterScan = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                             48, 56, 41, 33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 49, 57, 58,
                             50, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 51, 59, 60, 52,
                             44, 37, 30, 23, 31, 38, 45, 53, 61, 62, 54, 46, 39, 47, 55, 63};
constexpr Scan kIntraScan = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                             33, 48, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 56, 49, 57, 42,
                             35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 58, 51, 59, 44, 37,
                             30, 23, 31, 38, 45, 52, 60, 53, 61, 46, 39, 47, 54, 62, 55, 63};
// Used when AC prediction is on and the DC prediction came from above; kIntraLeftScan serves
// prediction from the left. This order favours the first rows (0, 1, 8, 2, 3), the other one the
// first column (0, 8, 16).
constexpr Scan kIntraTopScan = {0,  1,  8,  2,  3,  9,  16, 24, 17, 10, 4,  5,  11, 18, 25, 32,
                                40, 48, 33, 26, 19, 12, 6,  7,  13, 20, 27, 34, 41, 56, 49, 57,
                                42, 35, 28, 21, 14, 15, 22, 29, 36, 43, 50, 58, 51, 44, 37, 30,
                                23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};
constexpr Scan kIntraLeftScan = {0,  8,  16, 1,  24, 32, 40, 9,  2,  3,  10, 17, 25, 48, 56, 41,
                                 33, 26, 18, 11, 4,  5,  12, 19, 27, 34, 49, 57, 50, 42, 35, 28,
                                 20, 13, 6,  7,  14, 21, 29, 36, 43, 51, 58, 59, 52, 44, 37, 30,
                                 22, 15, 23, 31, 38, 45, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};
// Scan has 64 entries and only 32 are given, so the rest are 0. A position from 32 on in a half
// block therefore lands on coefficient 0 and still indexes inside the array.
constexpr Scan kScan8x4 = {0,  1,  2,  8,  3,  9, 10, 16, 4,  11, 17, 24, 18, 12, 5,  19,
                           25, 13, 20, 26, 27, 6, 21, 28, 14, 22, 29, 7,  30, 15, 23, 31};
constexpr Scan kScan4x8 = {0,  8,  1,  16, 9,  24, 17, 2,  32, 10, 25, 40, 18, 48, 33, 26,
                           56, 41, 34, 3,  49, 57, 11, 42, 19, 50, 27, 58, 35, 43, 51, 59};

// cbp_table by 3 * ((qscale > 10) + (qscale > 20)) + code.
constexpr std::array<uint8_t, 9> kCbpTableMap = {0, 2, 1, 1, 0, 2, 2, 1, 0};

// Unfiltered prediction does not clamp its position, so the border has to hold the whole reach of
// a vector. A vector of -63 half samples moves a block at the left edge to column -32, because the
// shift rounds down.
constexpr int kLumaBorder = 48;    // extended border of reference luma planes
constexpr int kChromaBorder = 24;  // and chroma planes

// Keeps the low 16 bits, so a value out of range wraps and does not saturate: 40000 becomes
// -25536.
inline int16_t wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

// Codes 0 -> 0, 10 -> 1, 11 -> 2 (table and transform selectors).
inline uint32_t read_ternary(VideoBitReader& r) {
  if (!r.read_bit()) return 0;
  return 1 + r.read_bit();
}

}  // namespace

// [SECTION] Code tables
namespace {

// Every code table of the decoder. The AC coding sets, the DC differentials
// and the I-picture macroblock code are the VC-1 tables, code for code (the
// process-wide set, built once); the P-picture macroblock and motion-vector
// codes are WMV2's own, built at open.
struct Wmv2CodeTables {
  const Vlc* intra_mb = nullptr;
  const Vlc* dc[2][2] = {};         // [dc_table][luma, chroma]
  const AcCodingTable* ac[6] = {};  // intra 0..2, inter 0..2
  Vlc p_mb[4];
  Vlc mv[2];

  Wmv2CodeTables() {
    using namespace wmv2_tables;
    const Vc1VlcTables& shared = Vc1VlcTables::get();
    intra_mb = &shared.i_cbpcy;
    for (size_t t = 0; t < 2; ++t)
      for (size_t p = 0; p < 2; ++p) dc[t][p] = &shared.dc[2 * t + p];
    // Slots 0 to 2 hold the intra sets and 3 to 5 the inter sets; kAcSetInVc1 gives the place of
    // each in the shared VC-1 array. Block decoding relies on this order when it adds 3 to a
    // selector.
    for (size_t i = 0; i < 6; ++i) ac[i] = &shared.ac[kAcSetInVc1[i]];
    for (size_t t = 0; t < 4; ++t) {
      std::vector<VlcCode> items;
      // The list index is the symbol. Its bit 6 marks an inter macroblock and its low six bits are
      // the coded-block pattern, as decode_p_macroblocks takes it apart.
      for (size_t i = 0; i < 128; ++i)
        items.push_back({kPMbCodes[t][i].code, kPMbCodes[t][i].length, static_cast<int32_t>(i)});
      p_mb[t] = Vlc::build(items);
    }
    for (size_t t = 0; t < 2; ++t) {
      // Codes are assigned in list order from a 32-bit counter.
      std::vector<VlcCode> items;
      // Holds the next free code, left-aligned in 32 bits. Lengths 1, 2, 2 move it through 0, 2^31
      // and 2^31 + 2^30, whose top bits give the codes 0, 10 and 11. A complete set ends at 2^32,
      // which needs the 64-bit type.
      uint64_t counter = 0;
      for (size_t i = 0; i < 1100; ++i) {
        int len = kMvLengths[t][i];
        // An entry of length 0 has no code and takes no code space, so the next entry gets the
        // code this one would have had.
        if (len == 0) continue;
        items.push_back({static_cast<uint32_t>(counter >> (32 - len)), static_cast<uint8_t>(len),
                         static_cast<int32_t>(kMvSymbols[t][i])});
        counter += uint64_t{1} << (32 - len);
      }
      mv[t] = Vlc::build(items);
    }
  }

  // Built once per process (thread-safe), never freed: a decode thread may still run
  // while the process exits.
  static const Wmv2CodeTables& shared() {
    static const Wmv2CodeTables& t = *new Wmv2CodeTables();
    return t;
  }
};

}  // namespace

// [SECTION] Picture buffers
namespace {

// One plane covering whole macroblocks, with an extended border around it.
struct Plane {
  std::vector<uint8_t> data;
  int width = 0;   // coded width (multiple of 8 or 16)
  int height = 0;  // coded height
  int border = 0;
  int stride = 0;

  void init(int w, int h, int b, uint8_t fill) {
    width = w;
    height = h;
    border = b;
    stride = w + 2 * b;
    data.assign(static_cast<size_t>(stride) * static_cast<size_t>(h + 2 * b), fill);
  }
  // Coordinates count from the first coded sample and may go outside the coded area as far as the
  // border reaches. For a coded width of 16 and a border of 48 the stride is 112, so at(0, 0) is
  // byte 48 * 112 + 48 = 5424 and at(-48, -48) is byte 0.
  uint8_t* at(int x, int y) {
    return data.data() + static_cast<ptrdiff_t>(y + border) * stride + (x + border);
  }
  const uint8_t* at(int x, int y) const {
    return data.data() + static_cast<ptrdiff_t>(y + border) * stride + (x + border);
  }
  // Replicates the coded area's edge samples into the border.
  void extend_edges() {
    // The sides are filled first, because the rows copied above and below afterwards span the
    // whole stride. That is how the corners get the corner samples; in the reverse order they
    // would keep old border content.
    for (int y = 0; y < height; ++y) {
      uint8_t* row = at(0, y);
      std::memset(row - border, row[0], static_cast<size_t>(border));
      std::memset(row + width, row[width - 1], static_cast<size_t>(border));
    }
    const uint8_t* first = at(-border, 0);
    const uint8_t* last = at(-border, height - 1);
    for (int y = 1; y <= border; ++y) {
      std::memcpy(at(-border, -y), first, static_cast<size_t>(stride));
      std::memcpy(at(-border, height - 1 + y), last, static_cast<size_t>(stride));
    }
  }
};

struct Picture {
  Plane y, u, v;
  void init(int mb_width, int mb_height) {
    y.init(16 * mb_width, 16 * mb_height, kLumaBorder, 16);
    u.init(8 * mb_width, 8 * mb_height, kChromaBorder, 128);
    v.init(8 * mb_width, 8 * mb_height, kChromaBorder, 128);
  }
};

}  // namespace

// [SECTION] Decoder context
struct Wmv2PictureState {
  uint8_t skip_type = 0;
  uint32_t cbp_table = 0;
  bool mc_filter = false;
  bool per_mb_transform = false;
  uint8_t transform_type = 0;
  bool per_mb_tables = false;
  uint8_t luma_rl_set = 0;
  uint8_t chroma_rl_set = 0;
  uint32_t dc_table = 0;
  uint32_t mv_table = 0;
  // Field widths for escape mode 3. Zero means that no mode 3 code has been met yet in this
  // picture; the first one carries both widths and later ones reuse them.
  uint8_t escape3_level_bits = 0;
  uint8_t escape3_run_bits = 0;
  int qscale = 1;
  bool no_rounding = false;  // half-sample averages round down (alternates per P picture)
};

// Everything one decoder keeps between calls. cur is written while a picture is decoded, and ref
// is the last finished picture, used for both prediction and output. The arrays get their sizes in
// open and keep them.
struct Wmv2Context {
  uint32_t width = 0, height = 0;
  int mb_width = 0, mb_height = 0;
  Wmv2StreamFlags flags;
  Wmv2PictureState state;
  const Wmv2CodeTables* tables = &Wmv2CodeTables::shared();
  // Start offset chosen for the first object that gave a header reading. Later objects try it
  // first and prefer it.
  std::optional<size_t> cached_offset;

  // Work arrays.
  // DC and AC predictor stores. An entry counts only when its macroblock's
  // intra_stamp equals picture_stamp (an intra macroblock of this picture);
  // any other reads as DC 1024 and zero AC, so nothing is cleared per picture.
  std::vector<int32_t> dc_store;      // 6 per macroblock, scaled DC values
  std::vector<int16_t> ac_store;      // 16 per block: first column 0..7, first row 8..15
  std::vector<uint32_t> intra_stamp;  // per macroblock
  uint32_t picture_stamp = 0;
  std::vector<uint8_t> coded_block_flags;  // luma block grid, stride 2 * mb_width
  // In half luma samples. Skipped and intra macroblocks store a zero vector, so their neighbours
  // predict from them as if they stood still.
  std::vector<int32_t> mv_store;           // (x, y) per macroblock
  std::vector<uint8_t> skip_map;

  Picture cur, ref;
  bool has_ref = false;
};

// [SECTION] Codec-private settings
Wmv2StreamFlags parse_wmv2_extradata(std::span<const uint8_t> extradata, uint32_t mb_height) {
  Wmv2StreamFlags f;
  // One slice over the whole picture is the default. It stays when the extradata has fewer than
  // four bytes or the slice count is 0.
  f.slice_height = std::max<uint64_t>(mb_height, 1);
  if (extradata.size() < 4) return f;
  uint32_t bits = (uint32_t{extradata[0]} << 24) | (uint32_t{extradata[1]} << 16) |
                  (uint32_t{extradata[2]} << 8) | uint32_t{extradata[3]};
  // Counts from the most significant bit, so bit(16) is the top bit of the third byte.
  auto bit = [&](int i) { return ((bits >> (31 - i)) & 1) != 0; };
  // Bits 0..15: frame rate and bit rate, unused by the decoder.
  f.mc_filter_allowed = bit(16);
  f.loop_filter = bit(17);
  f.transform_switch_allowed = bit(18);
  f.intra_variant_allowed = bit(19);
  f.mv_choice_allowed = bit(20);
  f.per_mb_tables_allowed = bit(21);
  uint32_t slices = (bits >> (31 - 24)) & 7;
  // 30 macroblock rows in 2 slices give 15, so slices start at rows 0 and 15. More slices than
  // rows give 0, which decode_p_macroblocks tests for before it takes a remainder.
  if (slices != 0) f.slice_height = mb_height / slices;
  return f;
}

// [SECTION] Picture-start search
std::optional<Wmv2HeaderReading> scan_wmv2_header_candidates(std::span<const uint8_t> b, uint32_t mb_width,
                                                             uint32_t mb_height) {
  if (b.empty()) return std::nullopt;
  Wmv2HeaderReading r;
  r.p_picture = (b[0] & 0x80) != 0;
  if (r.p_picture) {
    r.qscale = static_cast<uint8_t>((b[0] >> 2) & 31);
    r.bit_position = 6;
  } else {
    if (b.size() < 2) return std::nullopt;
    r.qscale = static_cast<uint8_t>(b[1] >> 3);
    r.bit_position = 13;
  }
  // A quantiser of 0 rules the offset out as a picture start.
  if (r.qscale == 0) return std::nullopt;
  // Skip types 2 and 3 send one flag per row or column, and a set flag has no macroblock bits
  // behind it. If all are set, they lie back to back from bit 8, so they can be tested here
  // without parsing the map. The first clear flag settles the question.
  if (r.p_picture && (b[0] & 2)) {
    uint32_t skip_type = b[0] & 3;
    uint64_t count = skip_type == 3 ? mb_width : mb_height;
    uint64_t pos = 8;  // bit position from b[0]
    r.all_skipped = true;
    while (count > 0) {
      uint64_t chunk = std::min<uint64_t>(count, 25);
      if (pos + chunk > b.size() * 8) return std::nullopt;
      for (uint64_t k = 0; k < chunk; ++k, ++pos) {
        if (!((b[pos >> 3] >> (7 - (pos & 7))) & 1)) r.all_skipped = false;
      }
      if (!r.all_skipped) break;
      count -= chunk;
    }
  }
  return r;
}

namespace {

// Plausibility of a reading: walks the start of the picture; 0 when a code
// walk meets an invalid code or the end of the data, else 1.
int score_wmv2_header_reading(const Wmv2Context& c, VideoBitReader r, const Wmv2HeaderReading& h) {
  const Wmv2StreamFlags& f = c.flags;
  if (!h.p_picture) {
    // A set flag selects the coding that decode_i_picture refuses as unsupported. Its layout is
    // not parsed, so the walk ends here with a score of 1.
    if (f.intra_variant_allowed && r.read_bit()) return 1;
    uint32_t p = f.per_mb_tables_allowed ? r.read_bit() : 0;
    if (!p) {
      read_ternary(r);
      read_ternary(r);
    }
    uint32_t dc_table = r.read_bit();
    // The first macroblock is read in the field order of decode_i_macroblocks. The reader was
    // passed by value, so the walk does not move the caller's position.
    int32_t code = c.tables->intra_mb->read_checked(r);
    if (code < 0) return 0;
    r.read_bit();
    if (p && code != 0) read_ternary(r);
    for (int n = 0; n < 6; ++n) {
      int32_t v = c.tables->dc[dc_table][n < 4 ? 0 : 1]->read_checked(r);
      if (v < 0) return 0;
      // A zero differential has no sign bit. Symbol 119 is followed by eight more bits and then a
      // sign, as in read_dc_differential; both places have to agree.
      if (v == 0) continue;
      if (v == 119) r.skip_bits(8);
      r.skip_bits(1);
    }
    return 1;
  }
  uint32_t skip_type = r.read_bits(2);
  uint32_t s = 0;
  if (skip_type == 1) {
    s = r.read_bit();
  } else if (skip_type >= 2) {
    s = r.read_bit() ? 1 : r.read_bit();
  }
  uint32_t code = read_ternary(r);
  if (f.mc_filter_allowed) r.skip_bits(1);
  if (f.transform_switch_allowed && r.read_bit()) read_ternary(r);
  uint32_t p = f.per_mb_tables_allowed ? r.read_bit() : 0;
  if (!p) read_ternary(r);
  r.skip_bits(1);  // DC table
  uint32_t mv_table = r.read_bit();
  if (s) return 1;
  uint32_t table = kCbpTableMap[3 * ((h.qscale > 10) + (h.qscale > 20)) + std::min<uint32_t>(code, 2)];
  int32_t mb = c.tables->p_mb[std::min<uint32_t>(table, 3)].read_checked(r);
  if (mb < 0) return 0;
  if (mb & 0x40) {
    int32_t mv = c.tables->mv[mv_table].read_checked(r);
    if (mv < 0) return 0;
    return 1;
  }
  r.skip_bits(1);
  if (p && (mb & 0x3f)) read_ternary(r);
  int32_t dc = c.tables->dc[0][0]->read_checked(r);
  if (dc < 0) return 0;
  return 1;
}

}  // namespace

// [SECTION] Block coefficients
namespace {

struct BlockErrors {
  const char* tcoeff;
  const char* escape1;
  const char* escape2;
};
constexpr BlockErrors kIntraErrors = {"WMV2: tcoeff VLC underrun", "WMV2: escape1 VLC underrun",
                                      "WMV2: escape2 VLC underrun"};
constexpr BlockErrors kInterErrors = {"WMV2: inter tcoeff VLC underrun", "WMV2: inter escape1 VLC underrun",
                                      "WMV2: inter escape2 VLC underrun"};
constexpr const char* kNegativeIndex = "WMV2: negative coeff index (bitstream damaged)";

// Reads the run/level codes of one block into `block` (scan positions via
// `scan`). Intra blocks store signed levels from position 1 on; inter blocks
// store dequantised values from position 0 on. Returns an error text or null.
template <bool kIntra>
const char* read_run_levels(Wmv2PictureState& st, VideoBitReader& r, const AcCodingTable& set,
                            const uint8_t* scan, int qscale, int16_t* block) {
  const BlockErrors& err = kIntra ? kIntraErrors : kInterErrors;
  const int32_t escape = static_cast<int32_t>(set.escape_index);
  const int32_t first_last = static_cast<int32_t>(set.first_last_index);
  // The OR keeps qadd odd: qscale 5 gives qmul 10 and qadd 5, qscale 4 gives 8 and 3. An inter
  // level of 3 at qscale 5 becomes 3 * 10 + 5 = 35.
  const int32_t qmul = 2 * qscale;
  const int32_t qadd = (qscale - 1) | 1;
  // The scan position filled last. In an intra block position 0 belongs to the DC value, so a run
  // of 0 leads to position 1; in an inter block it leads to position 0.
  int i = kIntra ? 0 : -1;
  for (;;) {
    int32_t sym = set.vlc.read_checked(r);
    if (sym < 0) return err.tcoeff;
    int run, level, last;
    int32_t value;
    // A plain code gives run and magnitude from the tables, and a sign bit follows. Symbols from
    // first_last_index on also end the block.
    if (sym != escape) {
      run = set.run_table[sym];
      level = set.level_table[sym];
      last = sym >= first_last;
      int32_t mag = kIntra ? level : level * qmul + qadd;
      value = r.read_bit() ? -mag : mag;
    } else if (r.peek_bits(1) == 1) {
      // Escape mode 1, prefix 1: a second code follows, and its level is raised by the
      // max_level_by_run entry for its run and last flag. A table level of 2 with an entry of 3
      // gives 5.
      r.skip_bits(1);
      int32_t s2 = set.vlc.read_checked(r);
      if (s2 < 0) return err.escape1;
      if (s2 == escape) {
        run = 65;
        last = 0;
        level = set.max_level_by_run[0][1];
        value = kIntra ? level : level * qmul;
      } else {
        run = set.run_table[s2];
        last = s2 >= first_last;
        level = set.level_table[s2] + set.max_level_by_run[last][run];
        int32_t mag = kIntra ? level : level * qmul + qadd;
        value = r.read_bit() ? -mag : mag;
      }
    } else if (r.peek_bits(2) == 1) {
      // Escape mode 2, prefix 01: here the run of the second code is extended and the level stays.
      // A table run of 2 with a max_run_by_level entry of 4 gives 2 + 4 + 1 = 7.
      r.skip_bits(2);
      int32_t s2 = set.vlc.read_checked(r);
      if (s2 < 0) return err.escape2;
      if (s2 == escape) {
        run = 65;
        last = 0;
        value = 0;
      } else {
        level = set.level_table[s2];
        last = s2 >= first_last;
        run = set.run_table[s2] + set.max_run_by_level[last][std::min(level, 64)] + 1;
        int32_t mag = kIntra ? level : level * qmul + qadd;
        value = r.read_bit() ? -mag : mag;
      }
    } else {
      // Escape mode 3, prefix 00: last flag, run, sign and level come as plain fields, without a
      // table.
      r.skip_bits(2);
      last = static_cast<int>(r.read_bit());
      // The widths are sent once per picture, inside its first mode 3 code, between the last flag
      // and the run. reset_intra_stores sets them to 0 before each picture, which makes this
      // branch run again.
      if (st.escape3_level_bits == 0) {
        if (qscale < 8) {
          uint32_t w = r.read_bits(3);
          // Values 1 to 7 are the width itself. A 0 takes one more bit and gives 8 or 9.
          if (w == 0) w = 8 + r.read_bit();
          st.escape3_level_bits = static_cast<uint8_t>(w);
        } else {
          // From qscale 8 on, the width is 2 plus the number of zero bits before a 1, so 001 gives
          // 4. Six zeros reach the limit of 8, and then no closing 1 is read.
          uint32_t w = 2;
          while (w < 8 && r.peek_bits(1) == 0) {
            r.skip_bits(1);
            ++w;
          }
          if (w < 8) r.skip_bits(1);
          st.escape3_level_bits = static_cast<uint8_t>(w);
        }
        st.escape3_run_bits = static_cast<uint8_t>(r.read_bits(2) + 3);
      }
      run = static_cast<int>(r.read_bits(st.escape3_run_bits));
      bool negative = r.read_bit() != 0;
      int32_t lv = static_cast<int32_t>(r.read_bits(st.escape3_level_bits));
      int32_t signed_level = negative ? -lv : lv;
      if (kIntra) {
        value = signed_level;
      } else {
        value = signed_level > 0 ? signed_level * qmul + qadd : signed_level * qmul - qadd;
      }
    }
    // Adding 192 marks the end of the block within the position itself. From i = 3, a run of 2
    // with the last flag gives 198, and 198 - 192 = 6 is the position. A position above 62 without
    // the flag also ends the block and is placed at 63.
    i += run + 1 + (last ? 192 : 0);
    if (i > 62) {
      int p = i - 192;
      if (p < 0 || p > 63) p = 63;
      block[scan[p]] = wrap16(value);
      return nullptr;
    }
    if (i < 0) return kNegativeIndex;
    block[scan[i]] = wrap16(value);
  }
}

// Inter 8x8 blocks and the 8x4 / 4x8 halves: dequantised coefficients along `scan`.
inline const char* decode_wmv2_inter_block(Wmv2PictureState& st, VideoBitReader& r, const AcCodingTable& set,
                                           const uint8_t* scan, int qscale, int16_t* block) {
  return read_run_levels<false>(st, r, set, scan, qscale, block);
}

// The clamped quantiser is the table index, so entry 0 is not used. At qscale 5 a luma block
// scales by 8 and a chroma block by 9.
inline int block_dc_scale(int n, int qscale) {
  int q = std::clamp(qscale, 1, 31);
  return n < 4 ? kLumaDcScale[static_cast<size_t>(q)] : kChromaDcScale[static_cast<size_t>(q)];
}

// Reads one DC differential; invalid codes and the end of data give 0.
int32_t read_dc_differential(const Vlc& vlc, VideoBitReader& r) {
  int32_t v = vlc.read_checked(r);
  // The early return matters for the bit position, because a zero has no sign bit. After symbol
  // 119 the magnitude comes as eight bits, up to 255, followed by the sign.
  if (v <= 0) return 0;
  if (v == 119) v = static_cast<int32_t>(r.read_bits(8));
  return r.read_bit() ? -v : v;
}

// DC prediction from the left (A), above-left (B) and above (C) blocks.
// Returns the prediction and whether it came from above.
std::pair<int32_t, bool> predict_wmv2_dc(const Wmv2Context& c, int mb_x, int mb_y, int n, int s) {
  // 1024 is the DC of a mid-grey block, 8 * 128, and stands for a neighbour outside the picture or
  // not intra in this picture. The sign test has to come first, because a negative coordinate
  // would turn into a huge index.
  auto stored = [&](int bx, int by, int bn) -> int32_t {
    if (bx < 0 || by < 0) return 1024;
    const size_t mb = static_cast<size_t>(by) * static_cast<size_t>(c.mb_width) + static_cast<size_t>(bx);
    if (c.intra_stamp[mb] != c.picture_stamp) return 1024;
    return c.dc_store[mb * 6 + static_cast<size_t>(bn)];
  };
  int32_t a, b, cc;
  if (n < 4) {
    // Luma blocks are addressed on a picture-wide grid, so a neighbour may lie in this macroblock
    // or another. Block 1 of macroblock (3, 2) is at (7, 4), and its left neighbour (6, 4) is
    // block 0 of the same macroblock.
    int X = 2 * mb_x + (n & 1), Y = 2 * mb_y + (n >> 1);
    auto grid = [&](int x, int y) -> int32_t {
      if (x < 0 || y < 0) return 1024;
      return stored(x >> 1, y >> 1, 2 * (y & 1) + (x & 1));
    };
    a = grid(X - 1, Y);
    b = grid(X - 1, Y - 1);
    cc = grid(X, Y - 1);
  } else {
    a = stored(mb_x - 1, mb_y, n);
    b = stored(mb_x - 1, mb_y - 1, n);
    cc = stored(mb_x, mb_y - 1, n);
  }
  // The store holds scaled values, so each is divided by this block's scale with rounding: 1024 at
  // scale 10 gives (1024 + 5) / 10 = 102.
  int half = s >> 1;
  a = (a + half) / s;
  b = (b + half) / s;
  cc = (cc + half) / s;
  // Equal gradients predict from above, as the encoder does.
  // Equal gradients predict from the left.
  if (std::abs(b - a) < std::abs(cc - b)) return {cc, true};
  // With a = 130, b = 100 and cc = 110 the differences are 30 and 10, so the left value 130 is
  // used. The flag also decides the scan order and the source of AC prediction.
  return {a, false};
}

// One intra block: 64 dequantised coefficients into `block` (zeroed by the caller).
const char* decode_wmv2_intra_block(Wmv2Context& c, VideoBitReader& r, int mb_x, int mb_y, int n, bool coded,
                                    bool ac_pred, int qscale, int16_t* block) {
  Wmv2PictureState& st = c.state;
  const int s = block_dc_scale(n, qscale);
  const Vlc& dc_vlc = *c.tables->dc[st.dc_table][n < 4 ? 0 : 1];
  int32_t diff = read_dc_differential(dc_vlc, r);
  auto [pred, from_top] = predict_wmv2_dc(c, mb_x, mb_y, n, s);
  int32_t dc_level = pred + diff;
  const size_t mb_index =
      static_cast<size_t>(mb_y) * static_cast<size_t>(c.mb_width) + static_cast<size_t>(mb_x);
  // Stored for coded and uncoded blocks alike, since the blocks to the right and below predict
  // from it.
  c.dc_store[mb_index * 6 + static_cast<size_t>(n)] = dc_level * s;

  const uint8_t* scan =
      !ac_pred ? kIntraScan.data() : (from_top ? kIntraTopScan.data() : kIntraLeftScan.data());
  // A block that is not coded still has its DC value, read above, and AC prediction below may
  // still fill its first row or column.
  if (coded) {
    // Chroma blocks of an intra macroblock take their codes from slots 3 to 5, the sets that inter
    // blocks use.
    const AcCodingTable& set = n < 4 ? *c.tables->ac[std::min<int>(st.luma_rl_set, 2)]
                                     : *c.tables->ac[3 + std::min<int>(st.chroma_rl_set, 2)];
    if (const char* e = read_run_levels<true>(st, r, set, scan, qscale, block)) return e;
  }

  int16_t* store = &c.ac_store[(mb_index * 6 + static_cast<size_t>(n)) * 16];
  if (ac_pred) {
    // Neighbour block for AC prediction (see the DC direction).
    int nx = mb_x, ny = mb_y, nb = n;
    // From above, blocks 0 and 1 use the lower pair of the macroblock above, and blocks 2 and 3
    // the upper pair of their own. From the left, the pairs are columns instead. Chroma blocks use
    // the same plane of the neighbouring macroblock.
    if (from_top) {
      switch (n) {
        case 0:
          ny -= 1;
          nb = 2;
          break;
        case 1:
          ny -= 1;
          nb = 3;
          break;
        case 2:
          nb = 0;
          break;
        case 3:
          nb = 1;
          break;
        default:
          ny -= 1;
          break;
      }
    } else {
      switch (n) {
        case 0:
          nx -= 1;
          nb = 1;
          break;
        case 1:
          nb = 0;
          break;
        case 2:
          nx -= 1;
          nb = 3;
          break;
        case 3:
          nb = 2;
          break;
        default:
          nx -= 1;
          break;
      }
    }
    const size_t nmb = static_cast<size_t>(ny) * static_cast<size_t>(c.mb_width) + static_cast<size_t>(nx);
    // nmb has no meaning when nx or ny is -1, so both are tested before it is used as an index.
    // The stamp limits prediction to this picture, where qscale is the same everywhere, so levels
    // can be added without rescaling.
    if (nx >= 0 && ny >= 0 && c.intra_stamp[nmb] == c.picture_stamp) {
      const int16_t* ns = &c.ac_store[(nmb * 6 + static_cast<size_t>(nb)) * 16];
      if (from_top) {
        for (int k = 1; k < 8; ++k) block[k] = wrap16(block[k] + ns[8 + k]);
      } else {
        for (int k = 1; k < 8; ++k) block[8 * k] = wrap16(block[8 * k] + ns[k]);
      }
    }
  }
  // What is kept are levels after prediction and before dequantisation, so prediction chains from
  // block to block. They are stored with ac_pred off too, because a later block may want them.
  // Below the dequantisation loop this would store values in the wrong unit.
  for (int k = 1; k < 8; ++k) {
    store[k] = block[8 * k];
    store[8 + k] = block[k];
  }

  block[0] = wrap16(dc_level * s);
  const int32_t qmul = 2 * qscale;
  const int32_t qadd = (qscale - 1) | 1;
  // Starts at 1 because the DC value already has its own scale. Zeros stay zero, and the offset
  // moves other levels away from zero: -2 at qscale 5 gives -20 - 5 = -25.
  for (int k = 1; k < 64; ++k) {
    int32_t v = block[k];
    if (v > 0)
      block[k] = wrap16(v * qmul + qadd);
    else if (v < 0)
      block[k] = wrap16(v * qmul - qadd);
  }
  return nullptr;
}

}  // namespace

// [SECTION] Motion compensation
namespace {

// Plain half-sample prediction of one macroblock from `ref` into `cur`.
void wmv2_motion_compensate(Picture& cur, const Picture& ref, int mb_x, int mb_y, int mvx, int mvy,
                            bool no_rounding) {
  const Plane& ry = ref.y;
  Plane& cy = cur.y;
  // The shift takes the whole samples, rounded down, and the low bit the half sample. For mvx = -3
  // that is -2 plus a half, or -1.5 samples.
  interpolate_halfpel_block(cy.at(16 * mb_x, 16 * mb_y), cy.stride,
                            ry.at(16 * mb_x + (mvx >> 1), 16 * mb_y + (mvy >> 1)), ry.stride, mvx & 1,
                            mvy & 1, 16, 16, no_rounding);
  // In chroma samples the vector is mvx / 4, and any remainder becomes a half. So mvx 5, 6 and 7
  // all give cx = 3, which is 1.5 samples.
  int cx = 2 * (mvx >> 2) + ((mvx & 3) != 0 ? 1 : 0);
  int cyv = 2 * (mvy >> 2) + ((mvy & 3) != 0 ? 1 : 0);
  const Plane* rp[2] = {&ref.u, &ref.v};
  Plane* cp[2] = {&cur.u, &cur.v};
  for (int k = 0; k < 2; ++k) {
    interpolate_halfpel_block(cp[k]->at(8 * mb_x, 8 * mb_y), cp[k]->stride,
                              rp[k]->at(8 * mb_x + (cx >> 1), 8 * mb_y + (cyv >> 1)), rp[k]->stride, cx & 1,
                              cyv & 1, 8, 8, no_rounding);
  }
}

// Four-tap filtered prediction of one macroblock.
void wmv2_motion_compensate_filtered(Picture& cur, const Picture& ref, int pic_width, int pic_height,
                                     int mb_x, int mb_y, int mvx, int mvy, int half_shift, bool no_rounding) {
  const Plane& ry = ref.y;
  // Positions are bounded by the picture size; samples beyond it come from
  // the reference's coded area and its extended border.
  const int w = pic_width, h = pic_height;
  int x = 16 * mb_x + (mvx >> 1);
  int y = 16 * mb_y + (mvy >> 1);
  // Bit 2 is the vertical half sample, bit 1 the horizontal one and bit 0 half_shift. mvx = 3, mvy
  // = 2 and half_shift 1 give mode 3.
  int mode = 4 * (mvy & 1) + 2 * (mvx & 1) + half_shift;
  // A block that lies fully past the left or right side is pinned there and loses its horizontal
  // fraction, bits 0 and 1. The vertical test does the same with bit 2. Pinning keeps the reads
  // within the reference's border, whatever the vector.
  if (x <= -16 || x >= w) {
    x = std::clamp(x, -16, w);
    mode &= ~3;
  }
  if (y <= -16 || y >= h) {
    y = std::clamp(y, -16, h);
    mode &= ~4;
  }
  Plane& cyp = cur.y;
  for (int k = 0; k < 4; ++k) {
    int ox = 8 * (k & 1), oy = 8 * (k >> 1);
    mspel_block(mode, cyp.at(16 * mb_x + ox, 16 * mb_y + oy), cyp.stride, ry.at(x + ox, y + oy), ry.stride);
  }
  const int cw = pic_width / 2, ch = pic_height / 2;
  int cx = 8 * mb_x + (mvx >> 2);
  int cyv = 8 * mb_y + (mvy >> 2);
  int fx = (mvx & 3) != 0 ? 1 : 0;
  int fy = (mvy & 3) != 0 ? 1 : 0;
  // Chroma is pinned to at most one block outside the picture. At the right and bottom limits the
  // half sample is dropped as well; at -8 it is kept.
  cx = std::clamp(cx, -8, cw);
  if (cx == cw) fx = 0;
  cyv = std::clamp(cyv, -8, ch);
  if (cyv == ch) fy = 0;
  const Plane* rp[2] = {&ref.u, &ref.v};
  Plane* cp[2] = {&cur.u, &cur.v};
  for (int k = 0; k < 2; ++k) {
    interpolate_halfpel_block(cp[k]->at(8 * mb_x, 8 * mb_y), cp[k]->stride, rp[k]->at(cx, cyv), rp[k]->stride,
                              fx, fy, 8, 8, no_rounding);
  }
}

// Destination of block n of a macroblock.
inline std::pair<uint8_t*, ptrdiff_t> block_dest(Picture& p, int mb_x, int mb_y, int n) {
  if (n < 4) return {p.y.at(16 * mb_x + 8 * (n & 1), 16 * mb_y + 8 * (n >> 1)), p.y.stride};
  Plane& pl = n == 4 ? p.u : p.v;
  return {pl.at(8 * mb_x, 8 * mb_y), pl.stride};
}

}  // namespace

// [SECTION] Macroblock layer: I pictures
namespace {

// Copies macroblocks [from, end) of the picture from `ref` into `cur`.
void copy_remaining_macroblocks(Wmv2Context& c, int from) {
  // from is a raster index. With a zero vector there is nothing to average, so the rounding flag
  // passed below does not matter.
  const int total = c.mb_width * c.mb_height;
  for (int i = from; i < total; ++i) {
    int mb_x = i % c.mb_width, mb_y = i / c.mb_width;
    wmv2_motion_compensate(c.cur, c.ref, mb_x, mb_y, 0, 0, false);
  }
}

const char* decode_i_macroblocks(Wmv2Context& c, VideoBitReader& r) {
  Wmv2PictureState& st = c.state;
  const int qscale = st.qscale;
  const int grid_stride = 2 * c.mb_width;
  for (int mb_y = 0; mb_y < c.mb_height; ++mb_y) {
    for (int mb_x = 0; mb_x < c.mb_width; ++mb_x) {
      // Data that ends between two macroblocks is no error: the rest of the picture is taken from
      // the reference and decoding succeeds.
      if (r.at_end()) {
        copy_remaining_macroblocks(c, mb_y * c.mb_width + mb_x);
        return nullptr;
      }
      int32_t code = c.tables->intra_mb->read_checked(r);
      if (code < 0) return "WMV2: I MB header VLC underrun";
      int cbp = 0;
      for (int n = 0; n < 4; ++n) {
        int X = 2 * mb_x + (n & 1), Y = 2 * mb_y + (n >> 1);
        auto flag = [&](int x, int y) -> int {
          if (x < 0 || y < 0) return 0;
          return c.coded_block_flags[static_cast<size_t>(y) * static_cast<size_t>(grid_stride) +
                                     static_cast<size_t>(x)];
        };
        int a = flag(X - 1, Y), b = flag(X - 1, Y - 1), cc = flag(X, Y - 1);
        // The code carries each luma flag as a difference from this prediction: the flag above if
        // it differs from the one above-left, else the left one. With a = 1, b = 0 and cc = 0 the
        // prediction is 1, so a 0 bit means coded.
        int pred = (b != cc) ? cc : a;
        int v = ((code >> (5 - n)) & 1) ^ pred;
        // Written inside the loop, because the next blocks of this same macroblock predict from
        // it.
        c.coded_block_flags[static_cast<size_t>(Y) * static_cast<size_t>(grid_stride) +
                            static_cast<size_t>(X)] = static_cast<uint8_t>(v);
        cbp |= v << (5 - n);
      }
      // The two chroma flags are sent directly, without prediction.
      cbp |= code & 3;
      bool ac_pred = r.read_bit() != 0;
      // The selector is in the stream only if some block is coded, so reading it for an empty
      // pattern would shift every field after it.
      if (st.per_mb_tables && cbp) {
        st.luma_rl_set = st.chroma_rl_set = static_cast<uint8_t>(read_ternary(r));
      }
      // Has to be set before the blocks are decoded. Blocks 1 to 3 predict from earlier blocks of
      // this macroblock, and those count only once the stamp matches.
      c.intra_stamp[static_cast<size_t>(mb_y) * static_cast<size_t>(c.mb_width) + static_cast<size_t>(mb_x)] =
          c.picture_stamp;
      for (int n = 0; n < 6; ++n) {
        // Cleared for each block, because read_run_levels writes only the positions it decodes.
        alignas(16) int16_t block[64] = {};
        if (const char* e =
                decode_wmv2_intra_block(c, r, mb_x, mb_y, n, (cbp >> (5 - n)) & 1, ac_pred, qscale, block))
          return e;
        auto [dst, stride] = block_dest(c.cur, mb_x, mb_y, n);
        wmv2_idct_put(dst, stride, block);
      }
    }
  }
  return nullptr;
}

}  // namespace

// [SECTION] Macroblock layer: P pictures
namespace {

// For (5, -3, 2) the inner values are min(5, -3) = -3 and min(5, 2) = 2, and the larger of them,
// 2, is the median.
inline int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Residual of one coded inter block.
const char* decode_inter_residual(Wmv2Context& c, VideoBitReader& r, int mb_x, int mb_y, int n,
                                  int transform_type) {
  Wmv2PictureState& st = c.state;
  // All six blocks of an inter macroblock go by luma_rl_set. P pictures set the luma and chroma
  // selectors to the same value.
  const AcCodingTable& set = *c.tables->ac[3 + std::min<int>(st.luma_rl_set, 2)];
  auto [dst, stride] = block_dest(c.cur, mb_x, mb_y, n);
  if (transform_type == 0) {
    alignas(16) int16_t block[64] = {};
    if (const char* e = decode_wmv2_inter_block(st, r, set, kInterScan.data(), st.qscale, block)) return e;
    wmv2_idct_add(dst, stride, block);
    return nullptr;
  }
  // Which halves carry codes: 0 means only the second, 10 both and 11 only the first.
  bool first = true, second = true;
  if (!r.read_bit()) {
    first = false;
  } else if (r.read_bit()) {
    second = false;
  }
  alignas(16) int16_t half[2][64] = {};
  const uint8_t* scan = transform_type == 1 ? kScan8x4.data() : kScan4x8.data();
  if (first) {
    if (const char* e = decode_wmv2_inter_block(st, r, set, scan, st.qscale, half[0])) return e;
  }
  if (second) {
    if (const char* e = decode_wmv2_inter_block(st, r, set, scan, st.qscale, half[1])) return e;
  }
  // An 8x4 split stacks the halves, so the second goes four rows down; a 4x8 split sets them side
  // by side, four columns apart. A half without codes is all zeros.
  if (transform_type == 1) {
    wmv2_idct8x4_add(dst, stride, half[0]);
    wmv2_idct8x4_add(dst + 4 * stride, stride, half[1]);
  } else {
    wmv2_idct4x8_add(dst, stride, half[0]);
    wmv2_idct4x8_add(dst + 4, stride, half[1]);
  }
  return nullptr;
}

const char* decode_p_macroblocks(Wmv2Context& c, VideoBitReader& r) {
  Wmv2PictureState& st = c.state;
  const Wmv2StreamFlags& f = c.flags;
  const int qscale = st.qscale;
  const Vlc& mb_vlc = c.tables->p_mb[std::min<uint32_t>(st.cbp_table, 3)];
  const Vlc& mv_vlc = c.tables->mv[st.mv_table];
  for (int mb_y = 0; mb_y < c.mb_height; ++mb_y) {
    // In the first row of a slice, vectors are predicted from the left neighbour alone, so they do
    // not depend on the slice above.
    const bool slice_start = f.slice_height != 0 && (static_cast<uint64_t>(mb_y) % f.slice_height) == 0;
    for (int mb_x = 0; mb_x < c.mb_width; ++mb_x) {
      const size_t mb_index =
          static_cast<size_t>(mb_y) * static_cast<size_t>(c.mb_width) + static_cast<size_t>(mb_x);
      if (r.at_end()) {
        copy_remaining_macroblocks(c, static_cast<int>(mb_index));
        return nullptr;
      }
      int32_t* mv = &c.mv_store[2 * mb_index];
      if (c.skip_map[mb_index]) {
        if (st.mc_filter)
          wmv2_motion_compensate_filtered(c.cur, c.ref, static_cast<int>(c.width), static_cast<int>(c.height),
                                          mb_x, mb_y, 0, 0, 0, st.no_rounding);
        else
          wmv2_motion_compensate(c.cur, c.ref, mb_x, mb_y, 0, 0, st.no_rounding);
        mv[0] = mv[1] = 0;
        continue;
      }
      int32_t code = mb_vlc.read_checked(r);
      if (code < 0) return "WMV2: MB header VLC underrun";
      const int cbp = code & 0x3f;
      if (!(code & 0x40)) {
        bool ac_pred = r.read_bit() != 0;
        if (cbp && st.per_mb_tables)
          st.luma_rl_set = st.chroma_rl_set = static_cast<uint8_t>(read_ternary(r));
        c.intra_stamp[mb_index] = c.picture_stamp;
        for (int n = 0; n < 6; ++n) {
          alignas(16) int16_t block[64] = {};
          if (const char* e =
                  decode_wmv2_intra_block(c, r, mb_x, mb_y, n, (cbp >> (5 - n)) & 1, ac_pred, qscale, block))
            return e;
          auto [dst, stride] = block_dest(c.cur, mb_x, mb_y, n);
          wmv2_idct_put(dst, stride, block);
        }
        mv[0] = mv[1] = 0;
        continue;
      }
      // Motion-vector prediction.
      const int32_t* A = mb_x > 0 ? mv - 2 : nullptr;
      // The row above lies 2 * mb_width values back, and its next macroblock 2 values further on.
      // A neighbour outside the picture counts as a zero vector.
      const int32_t* B = mb_y > 0 ? mv - 2 * static_cast<size_t>(c.mb_width) : nullptr;
      const int32_t* C = (mb_y > 0 && mb_x + 1 < c.mb_width) ? B + 2 : nullptr;
      int ax = A ? A[0] : 0, ay = A ? A[1] : 0;
      int bx = B ? B[0] : 0, by = B ? B[1] : 0;
      int cx = C ? C[0] : 0, cy = C ? C[1] : 0;
      int px, py;
      // If the left and above vectors differ by 8 half samples or more in either component, a bit
      // chooses between them; ax = 0 with bx = 8 is enough. The condition decides whether that bit
      // is in the stream, so a change to it would put all later reads out of step.
      if (mb_x != 0 && !slice_start && !st.mc_filter && f.mv_choice_allowed &&
          std::max(std::abs(ax - bx), std::abs(ay - by)) >= 8) {
        if (r.read_bit()) {
          px = bx;
          py = by;
        } else {
          px = ax;
          py = ay;
        }
      } else if (slice_start) {
        px = ax;
        py = ay;
      } else {
        px = median3(ax, bx, cx);
        py = median3(ay, by, cy);
      }
      bool per_block_transform = false;
      int transform_type = st.transform_type;
      if (cbp) {
        if (st.per_mb_tables) st.luma_rl_set = st.chroma_rl_set = static_cast<uint8_t>(read_ternary(r));
        // With the choice left to the macroblock, a 1 means that each coded block sends its own
        // type later, and a 0 that one type for the whole macroblock follows here.
        if (f.transform_switch_allowed && st.per_mb_transform) {
          if (r.read_bit())
            per_block_transform = true;
          else
            transform_type = static_cast<int>(read_ternary(r));
        }
      }
      int xcode, ycode;
      int32_t mvcode = mv_vlc.read_checked(r);
      // Symbol 0 and a failed read both lead to two plain six-bit components. Any other symbol
      // packs x above the low eight bits and y into them: 0x2120 gives the codes 33 and 32.
      if (mvcode <= 0) {
        xcode = static_cast<int>(r.read_bits(6));
        ycode = static_cast<int>(r.read_bits(6));
      } else {
        xcode = mvcode >> 8;
        ycode = mvcode & 255;
      }
      // Codes are offset by 32, so 33 and 32 mean +1 and 0. A sum of 64 or more in size is moved
      // back by 64: px = 50 with code 50 gives 68, which becomes 4. For six-bit codes the sum
      // stays within -95 to 94, so one step is enough.
      int x = px + xcode - 32, y = py + ycode - 32;
      if (x <= -64)
        x += 64;
      else if (x >= 64)
        x -= 64;
      if (y <= -64)
        y += 64;
      else if (y >= 64)
        y -= 64;
      // The bit is sent only for filtered prediction with a half sample in at least one component.
      int half_shift = (st.mc_filter && ((x | y) & 1)) ? static_cast<int>(r.read_bit()) : 0;
      mv[0] = x;
      mv[1] = y;
      if (st.mc_filter)
        wmv2_motion_compensate_filtered(c.cur, c.ref, static_cast<int>(c.width), static_cast<int>(c.height),
                                        mb_x, mb_y, x, y, half_shift, st.no_rounding);
      else
        wmv2_motion_compensate(c.cur, c.ref, mb_x, mb_y, x, y, st.no_rounding);
      // The prediction has to be in cur by now, because each residual is added to the samples
      // there. Blocks that are not coded keep the plain prediction and send no transform type.
      for (int n = 0; n < 6; ++n) {
        if (!((cbp >> (5 - n)) & 1)) continue;
        int tt = per_block_transform ? static_cast<int>(read_ternary(r)) : transform_type;
        if (const char* e = decode_inter_residual(c, r, mb_x, mb_y, n, std::min(tt, 2))) return e;
      }
    }
  }
  return nullptr;
}

}  // namespace

// [SECTION] Deblocking
namespace {

// H.263 Annex J style deblocking over the whole picture: every horizontal
// block edge first, then every vertical one. An edge is filtered unless the
// blocks on both sides lie in skipped macroblocks; picture borders are not.
void deblock_picture(Wmv2Context& c) {
  const int q = c.state.qscale;
  Picture& p = c.cur;
  const int mbw = c.mb_width;
  auto coded = [&](int mb_x, int mb_y) {
    return c.skip_map[static_cast<size_t>(mb_y) * static_cast<size_t>(mbw) + static_cast<size_t>(mb_x)] == 0;
  };
  // Two 8-sample luma blocks fit a macroblock each way, so halving a block coordinate gives its
  // macroblock. The edge at by = 2 lies between macroblock rows 0 and 1, the one at by = 3 inside
  // row 1.
  for (int by = 1; by < 2 * c.mb_height; ++by)
    for (int bx = 0; bx < 2 * mbw; ++bx)
      if (coded(bx >> 1, by >> 1) || coded(bx >> 1, (by - 1) >> 1))
        wmv2_deblock_horizontal_edge(p.y.at(8 * bx, 8 * by), p.y.stride, q);
  for (int by = 1; by < c.mb_height; ++by)
    for (int bx = 0; bx < mbw; ++bx)
      if (coded(bx, by) || coded(bx, by - 1)) {
        wmv2_deblock_horizontal_edge(p.u.at(8 * bx, 8 * by), p.u.stride, q);
        wmv2_deblock_horizontal_edge(p.v.at(8 * bx, 8 * by), p.v.stride, q);
      }
  // Works on samples that the first pass has already changed. Doing both directions block by block
  // would give other results, and later pictures would inherit the difference through the
  // reference.
  for (int by = 0; by < 2 * c.mb_height; ++by)
    for (int bx = 1; bx < 2 * mbw; ++bx)
      if (coded(bx >> 1, by >> 1) || coded((bx - 1) >> 1, by >> 1))
        wmv2_deblock_vertical_edge(p.y.at(8 * bx, 8 * by), p.y.stride, q);
  for (int by = 0; by < c.mb_height; ++by)
    for (int bx = 1; bx < mbw; ++bx)
      if (coded(bx, by) || coded(bx - 1, by)) {
        wmv2_deblock_vertical_edge(p.u.at(8 * bx, 8 * by), p.u.stride, q);
        wmv2_deblock_vertical_edge(p.v.at(8 * bx, 8 * by), p.v.stride, q);
      }
}

}  // namespace

// [SECTION] Picture layer
namespace {

WmvError bad(const char* text) { return WmvError::invalid_data(text); }

void reset_intra_stores(Wmv2Context& c) {
  // A new stamp makes all stored intra predictors invalid at once. When the counter wraps to 0,
  // old stamps could match again, so the array is cleared and counting restarts at 1.
  if (++c.picture_stamp == 0) {
    std::fill(c.intra_stamp.begin(), c.intra_stamp.end(), 0u);
    c.picture_stamp = 1;
  }
  c.state.escape3_level_bits = 0;
  c.state.escape3_run_bits = 0;
}

// Finishes a decoded picture: deblocking, edge extension, and it becomes the reference.
void finish_picture(Wmv2Context& c) {
  // Filtering comes before the extension, so that the border repeats filtered samples. Both have
  // to be done before the swap, which makes this picture the source for the next prediction and
  // its old reference the next target.
  if (c.flags.loop_filter) deblock_picture(c);
  c.cur.y.extend_edges();
  c.cur.u.extend_edges();
  c.cur.v.extend_edges();
  std::swap(c.cur, c.ref);
  c.has_ref = true;
}

WmvResult<void> decode_i_picture(Wmv2Context& c, VideoBitReader& r) {
  Wmv2PictureState& st = c.state;
  const Wmv2StreamFlags& f = c.flags;
  if (f.intra_variant_allowed && r.read_bit())
    return std::unexpected(WmvError::unsupported("WMV2: IntraX8 pictures are not supported"));
  st.per_mb_tables = f.per_mb_tables_allowed ? r.read_bit() != 0 : false;
  if (!st.per_mb_tables) {
    // Chroma comes first here, while a P picture sends one selector for both. With per-macroblock
    // tables, the selectors are read in the macroblock loop instead.
    st.chroma_rl_set = static_cast<uint8_t>(read_ternary(r));
    st.luma_rl_set = static_cast<uint8_t>(read_ternary(r));
  }
  st.dc_table = r.read_bit();
  st.no_rounding = true;  // the next P picture flips it to rounding averages
  reset_intra_stores(c);
  std::fill(c.coded_block_flags.begin(), c.coded_block_flags.end(), uint8_t{0});
  std::fill(c.skip_map.begin(), c.skip_map.end(), uint8_t{0});  // every block of an I picture is coded
  if (const char* e = decode_i_macroblocks(c, r)) return std::unexpected(bad(e));
  return {};
}

WmvResult<void> decode_p_picture(Wmv2Context& c, VideoBitReader& r, const Wmv2HeaderReading& h) {
  Wmv2PictureState& st = c.state;
  const Wmv2StreamFlags& f = c.flags;
  if (r.bits_left() < 2) return std::unexpected(bad("WMV2: missing skip_type"));
  st.skip_type = static_cast<uint8_t>(r.read_bits(2));
  std::fill(c.skip_map.begin(), c.skip_map.end(), uint8_t{0});
  const size_t mb_count = c.skip_map.size();
  const int mbw = c.mb_width, mbh = c.mb_height;
  switch (st.skip_type) {
    case 1:
      // This map has exactly one bit per macroblock, so a single length test covers the whole
      // loop.
      if (r.bits_left() < mb_count) return std::unexpected(bad("WMV2: skip map truncated"));
      for (size_t i = 0; i < mb_count; ++i) c.skip_map[i] = static_cast<uint8_t>(r.read_bit());
      break;
    case 2:
      // A row flag of 1 skips the whole row, and a 0 is followed by one bit per macroblock. Type 3
      // does the same by columns, so its bits run down each column.
      for (int y = 0; y < mbh; ++y) {
        if (r.at_end()) return std::unexpected(bad("WMV2: skip row flag missing"));
        bool all = r.read_bit() != 0;
        for (int x = 0; x < mbw; ++x)
          c.skip_map[static_cast<size_t>(y * mbw + x)] = static_cast<uint8_t>(all ? 1 : r.read_bit());
      }
      break;
    case 3:
      for (int x = 0; x < mbw; ++x) {
        if (r.at_end()) return std::unexpected(bad("WMV2: skip col flag missing"));
        bool all = r.read_bit() != 0;
        for (int y = 0; y < mbh; ++y)
          c.skip_map[static_cast<size_t>(y * mbw + x)] = static_cast<uint8_t>(all ? 1 : r.read_bit());
      }
      break;
    default:
      break;
  }
  size_t coded = 0;
  for (uint8_t s : c.skip_map) coded += s == 0;
  // A coded macroblock takes at least one bit, so with fewer bits than coded macroblocks the
  // picture cannot be complete. It is refused before any sample is written.
  if (r.bits_left() < coded) return std::unexpected(bad("WMV2: coded MB count exceeds remaining bits"));
  uint32_t code = read_ternary(r);
  // The quantiser picks a row of three: up to 10, 11 to 20, or above 20. qscale 12 with code 1
  // gives index 3 * 1 + 1 = 4, which is table 0.
  st.cbp_table = kCbpTableMap[3 * ((h.qscale > 10) + (h.qscale > 20)) + code];
  st.mc_filter = f.mc_filter_allowed ? r.read_bit() != 0 : false;
  if (f.transform_switch_allowed) {
    // A set bit fixes one transform type for the picture. A clear bit leaves the old
    // transform_type in place, and each coded macroblock then reads its own choice.
    bool b = r.read_bit() != 0;
    st.per_mb_transform = !b;
    if (b) st.transform_type = static_cast<uint8_t>(read_ternary(r));
  } else {
    st.per_mb_transform = false;
    st.transform_type = 0;
  }
  st.per_mb_tables = f.per_mb_tables_allowed ? r.read_bit() != 0 : false;
  if (!st.per_mb_tables) st.luma_rl_set = st.chroma_rl_set = static_cast<uint8_t>(read_ternary(r));
  if (r.bits_left() < 2) return std::unexpected(bad("WMV2: truncated secondary header"));
  st.dc_table = r.read_bit();
  st.mv_table = r.read_bit();
  reset_intra_stores(c);
  std::fill(c.mv_store.begin(), c.mv_store.end(), 0);
  if (const char* e = decode_p_macroblocks(c, r)) return std::unexpected(bad(e));
  return {};
}

// Decodes the picture that starts at `bytes` with the chosen reading.
WmvResult<void> decode_picture(Wmv2Context& c, std::span<const uint8_t> bytes, const Wmv2HeaderReading& h) {
  // Starts behind the picture type and the quantiser, which the header scan has already taken.
  VideoBitReader r(bytes, h.bit_position);
  c.state.qscale = h.qscale;
  if (h.p_picture) {
    // The reference stays as it is and is shown again, and the rounding flag does not flip for
    // such a picture.
    if (h.all_skipped) return {};
    c.state.no_rounding = !c.state.no_rounding;
    WmvResult<void> res = decode_p_picture(c, r, h);
    if (!res) return res;
  } else {
    WmvResult<void> res = decode_i_picture(c, r);
    if (!res) return res;
  }
  // Reached only when decoding succeeded. After an error the partial picture stays in cur, and ref
  // is still the last complete one.
  finish_picture(c);
  return {};
}

// The visible part of the newest picture, where it lies.
YuvView output_view(const Wmv2Context& c) {
  // The swap has already moved the new picture into ref. The pointers lead into its planes, so the
  // strides include the borders, and the samples last only until a later picture is decoded into
  // the same planes.
  const Picture& p = c.ref;
  return {p.y.at(0, 0),
          p.u.at(0, 0),
          p.v.at(0, 0),
          static_cast<uint32_t>(p.y.stride),
          static_cast<uint32_t>(p.u.stride),
          c.width,
          c.height};
}

// Tries the candidate picture starts of one media object, scores their
// header readings and decodes the best one. False when no reading was found.
WmvResult<bool> find_and_decode_picture(Wmv2Context& c, std::span<const uint8_t> object, bool key_frame) {
  if (object.empty()) return false;

  // Candidate start offsets: the cached one first, then 0..16.
  std::array<size_t, 18> candidates{};
  size_t count = 0;
  // The cached offset is not listed twice, and with the 17 offsets from 0 to 16 the list needs at
  // most 18 places.
  if (c.cached_offset) candidates[count++] = *c.cached_offset;
  for (size_t t = 0; t <= 16; ++t)
    if (!c.cached_offset || *c.cached_offset != t) candidates[count++] = t;

  int best = -1;
  size_t best_offset = 0;
  Wmv2HeaderReading best_reading;
  for (size_t k = 0; k < count; ++k) {
    size_t t = candidates[k];
    // subspan must not start past the end. An offset equal to the size gives an empty span, for
    // which the scan returns no reading.
    if (t > object.size()) continue;
    auto reading = scan_wmv2_header_candidates(object.subspan(t), static_cast<uint32_t>(c.mb_width),
                                               static_cast<uint32_t>(c.mb_height));
    if (!reading) continue;
    int score;
    if (key_frame) {
      if (reading->p_picture) continue;
      score = 2;
    } else if (reading->all_skipped) {
      score = 1;
    } else {
      score =
          score_wmv2_header_reading(c, VideoBitReader(object.subspan(t), reading->bit_position), *reading);
    }
    // Other scores are at most 2, so the cached offset wins whenever it has a reading, even one
    // that scored 0.
    if (c.cached_offset && *c.cached_offset == t) score += 64;
    // On a tie the earlier candidate stays, which is the smallest offset as long as nothing is
    // cached.
    if (score > best) {
      best = score;
      best_offset = t;
      best_reading = *reading;
    }
  }
  if (best < 0) return false;
  // Set by the first object with a reading. Later objects may be decoded from another offset, but
  // they do not change it.
  if (!c.cached_offset) c.cached_offset = best_offset;
  WmvResult<void> res = decode_picture(c, object.subspan(best_offset), best_reading);
  if (!res) return std::unexpected(res.error());
  return true;
}

}  // namespace

// [SECTION] Public interface
Wmv2Decoder::Wmv2Decoder(std::unique_ptr<Wmv2Context> ctx) : ctx_(std::move(ctx)) {}
Wmv2Decoder::Wmv2Decoder(Wmv2Decoder&&) noexcept = default;
Wmv2Decoder& Wmv2Decoder::operator=(Wmv2Decoder&&) noexcept = default;
// Defined here, where Wmv2Context is a complete type, because unique_ptr needs that to destroy it.
Wmv2Decoder::~Wmv2Decoder() = default;

const Wmv2StreamFlags& Wmv2Decoder::stream_flags() const { return ctx_->flags; }
uint32_t Wmv2Decoder::width() const { return ctx_->width; }
uint32_t Wmv2Decoder::height() const { return ctx_->height; }

WmvResult<Wmv2Decoder> Wmv2Decoder::open(uint32_t width, uint32_t height,
                                         std::span<const uint8_t> extradata) {
  if (width == 0 || height == 0 || width > kWmv2MaxDimension || height > kWmv2MaxDimension)
    return std::unexpected(WmvError::unsupported("WMV2: picture size out of range"));
  auto c = std::make_unique<Wmv2Context>();
  c->width = width;
  c->height = height;
  // Partial macroblocks count as whole ones: 1920 by 1080 gives 120 by 68, a coded height of 1088.
  c->mb_width = static_cast<int>((width + 15) / 16);
  c->mb_height = static_cast<int>((height + 15) / 16);
  c->flags = parse_wmv2_extradata(extradata, static_cast<uint32_t>(c->mb_height));
  const size_t mbs = static_cast<size_t>(c->mb_width) * static_cast<size_t>(c->mb_height);
  c->dc_store.assign(mbs * 6, 1024);
  c->ac_store.assign(mbs * 6 * 16, 0);
  // picture_stamp goes to 1 before the first picture, so a stamp of 0 means that nothing is intra
  // yet.
  c->intra_stamp.assign(mbs, 0);
  c->coded_block_flags.assign(mbs * 4, 0);
  c->mv_store.assign(mbs * 2, 0);
  c->skip_map.assign(mbs, 0);
  c->cur.init(c->mb_width, c->mb_height);
  c->ref.init(c->mb_width, c->mb_height);
  return Wmv2Decoder(std::move(c));
}

WmvResult<std::optional<YuvFrame>> Wmv2Decoder::decode(std::span<const uint8_t> object, bool key_frame) {
  // An empty optional means that no offset gave a usable header; a picture that fails to decode is
  // reported as an error instead.
  if (!WMV_TRY(find_and_decode_picture(*ctx_, object, key_frame))) return std::optional<YuvFrame>{};
  return std::optional<YuvFrame>(output_view(*ctx_).to_frame());
}

WmvResult<std::optional<YuvView>> Wmv2Decoder::decode_view(std::span<const uint8_t> object, bool key_frame) {
  if (!WMV_TRY(find_and_decode_picture(*ctx_, object, key_frame))) return std::optional<YuvView>{};
  // Passes on pointers into the decoder's own planes, whereas decode builds a frame from them
  // through to_frame.
  return std::optional<YuvView>(output_view(*ctx_));
}

}  // namespace wmv
