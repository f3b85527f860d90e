// The VC-1 code tables in decoding form, built once per process from the
// constexpr tables and never changed afterwards (shared, read-only).
#pragma once

#include <array>
#include <cstdint>

#include "vlc.hpp"

namespace wmv {

// One AC coefficient coding set: symbols are code indices; run/level by
// symbol below the escape index.
struct AcCodingTable {
  Vlc vlc;
  std::array<uint8_t, 186> run_table{};
  std::array<uint8_t, 186> level_table{};
  uint32_t escape_index = 0;
  uint32_t first_last_index = 0;
  uint8_t max_level_by_run[2][65] = {};
  uint8_t max_run_by_level[2][65] = {};
};

struct Vc1VlcTables {
  std::array<AcCodingTable, 8> ac;  // 0 high-motion intra .. 7 high-rate inter
  std::array<Vlc, 4> p_cbpcy;
  std::array<Vlc, 4> mvdata;
  std::array<Vlc, 3> ttmb;
  std::array<Vlc, 3> ttblk;
  std::array<Vlc, 3> subblkpat;
  Vlc i_cbpcy;
  std::array<Vlc, 4> dc;  // [table 0 luma, table 0 chroma, table 1 luma, table 1 chroma]

  // The process-wide instance (built on first use; immutable).
  static const Vc1VlcTables& get();
};

}  // namespace wmv
