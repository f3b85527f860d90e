// Builds the VC-1 decoding tables from the generated code lists.
#include "vc1_tables/vc1_vlc_tables.hpp"

#include <algorithm>
#include <vector>

#include "vc1_tables/vc1_code_tables.hpp"

namespace wmv {

namespace {

// Converts constant code lists into Vlc decoders and keeps them in one shared instance. A decoded
// symbol is the position of its code in the source list, so reordering a list changes what its
// symbols mean. The AC sets also get run and level lookups and per-run and per-level maxima.
// Everything is built on the first call to get().
template <size_t N>
Vlc build(const vc1_tables::Vc1Code (&codes)[N]) {
  std::vector<VlcCode> items;
  for (size_t i = 0; i < N; ++i) items.push_back({codes[i].code, codes[i].length, static_cast<int32_t>(i)});
  return Vlc::build(items);
}

AcCodingTable build_ac(const vc1_tables::Vc1AcSetInfo& info) {
  AcCodingTable t;
  std::vector<VlcCode> items;
  for (size_t i = 0; i < info.codes.size(); ++i) {
    items.push_back({info.codes[i].code, info.codes[i].length, static_cast<int32_t>(i)});
    // The escape code has no run or level of its own, so it gets a symbol but no table entry.
    if (i < info.escape_index) {
      t.run_table[i] = info.codes[i].run;
      t.level_table[i] = info.codes[i].level;
    }
  }
  t.vlc = Vlc::build(items);
  t.escape_index = info.escape_index;
  t.first_last_index = info.first_last_index;
  // Collects the maxima that VC-1 escape modes add to a decoded level or run.
  for (uint32_t i = 0; i < info.escape_index; ++i) {
    unsigned run = t.run_table[i], level = t.level_table[i];
    // The maxima tables have 65 entries, so 64 is the highest valid index.
    if (run > 64 || level > 64) continue;
    // Codes from first_last_index onward end a block and keep separate maxima. If run 0 occurs
    // with levels 1, 2 and 3, its maximum level is 3.
    int last = i >= info.first_last_index ? 1 : 0;
    t.max_level_by_run[last][run] =
        std::max<uint8_t>(t.max_level_by_run[last][run], static_cast<uint8_t>(level));
    t.max_run_by_level[last][level] =
        std::max<uint8_t>(t.max_run_by_level[last][level], static_cast<uint8_t>(run));
  }
  return t;
}

// The loop bounds must match the array sizes in Vc1VlcTables.
Vc1VlcTables build_all() {
  Vc1VlcTables t;
  for (size_t i = 0; i < 8; ++i) t.ac[i] = build_ac(vc1_tables::kVc1AcSets[i]);
  for (size_t i = 0; i < 4; ++i) t.p_cbpcy[i] = build(vc1_tables::kVc1PCbpcyCodes[i]);
  for (size_t i = 0; i < 4; ++i) t.mvdata[i] = build(vc1_tables::kVc1MvdataCodes[i]);
  for (size_t i = 0; i < 3; ++i) t.ttmb[i] = build(vc1_tables::kVc1TtmbCodes[i]);
  for (size_t i = 0; i < 3; ++i) t.ttblk[i] = build(vc1_tables::kVc1TtblkCodes[i]);
  for (size_t i = 0; i < 3; ++i) t.subblkpat[i] = build(vc1_tables::kVc1SubblkpatCodes[i]);
  t.i_cbpcy = build(vc1_tables::kVc1ICbpcyCodes);
  for (size_t i = 0; i < 4; ++i) t.dc[i] = build(vc1_tables::kVc1DcDiffCodes[i]);
  return t;
}

}  // namespace

// C++ makes the first initialization thread-safe: concurrent callers wait until the tables are
// complete.
const Vc1VlcTables& Vc1VlcTables::get() {
  // Built once and never destroyed: a movie's decode thread is detached and may
  // still be decoding while the process runs its exit handlers.
  static const Vc1VlcTables& tables = *new Vc1VlcTables(build_all());
  return tables;
}

}  // namespace wmv
