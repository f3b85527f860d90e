#!/usr/bin/env python3
"""Generates qo_wmv_player/src/vc1_tables/vc1_code_tables.hpp from the checked
SMPTE 421M code-table CSV files.

Usage: gen_vc1_tables.py [TABLES_DIR] [OUTPUT]
  TABLES_DIR  folder with the vc1_*.csv, i_picture_cbpcy.csv and dc_differential.csv
              files (default: ../shared/tables beside the repository)
  OUTPUT      header to write (default: qo_wmv_player/src/vc1_tables/vc1_code_tables.hpp)

The output is committed; the library never reads the CSV files at build time.
"""
import csv
import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def rows(tables_dir, name):
    with open(os.path.join(tables_dir, name), newline="") as f:
        return list(csv.DictReader(f))


def code_list(entries):
    """entries: list of (code, length); emits '{code, length}' items 8 per line."""
    items = [f"{{0x{c:X}, {l}}}" for c, l in entries]
    lines = []
    for i in range(0, len(items), 8):
        lines.append("    " + ", ".join(items[i:i + 8]) + ",")
    return "\n".join(lines)


def grouped(tables_dir, name, key, expect_tables, expect_size):
    out = []
    data = rows(tables_dir, name)
    for t in range(expect_tables):
        sel = sorted((r for r in data if int(r[key]) == t), key=lambda r: int(r["symbol"]))
        assert len(sel) == expect_size, (name, t, len(sel))
        assert [int(r["symbol"]) for r in sel] == list(range(expect_size))
        out.append([(int(r["code_value"]), int(r["length"])) for r in sel])
    return out


def emit_2d(name, comment, tables):
    n, m = len(tables), len(tables[0])
    s = [f"// {comment}", f"// [table {n}][symbol {m}] = {{code, length}}",
         f"inline constexpr Vc1Code {name}[{n}][{m}] = {{"]
    for t in tables:
        s.append("  {")
        s.append(code_list(t))
        s.append("  },")
    s.append("};")
    return "\n".join(s)


def main():
    tables_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "..", "shared", "tables")
    output = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
        REPO, "qo_wmv_player", "src", "vc1_tables", "vc1_code_tables.hpp")

    parts = []
    parts.append(emit_2d("kVc1PCbpcyCodes", "P-picture CBPCY (CBPTAB selects the table)",
                         grouped(tables_dir, "vc1_p_cbpcy.csv", "table", 4, 64)))
    parts.append(emit_2d("kVc1MvdataCodes", "MVDATA (MVTAB selects the table)",
                         grouped(tables_dir, "vc1_mvdata.csv", "table", 4, 73)))
    parts.append(emit_2d("kVc1TtmbCodes", "TTMB (quantizer class selects the table)",
                         grouped(tables_dir, "vc1_ttmb.csv", "table", 3, 16)))
    parts.append(emit_2d("kVc1TtblkCodes", "TTBLK (quantizer class selects the table)",
                         grouped(tables_dir, "vc1_ttblk.csv", "table", 3, 8)))
    parts.append(emit_2d("kVc1SubblkpatCodes", "SUBBLKPAT; symbol v stands for pattern v + 1",
                         grouped(tables_dir, "vc1_subblkpat.csv", "table", 3, 15)))

    icbp = sorted(rows(tables_dir, "i_picture_cbpcy.csv"), key=lambda r: int(r["symbol"]))
    assert len(icbp) == 64
    parts.append("// I-picture CBPCY, 64 symbols\ninline constexpr Vc1Code kVc1ICbpcyCodes[64] = {\n"
                 + code_list([(int(r["code_value"]), int(r["length"])) for r in icbp]) + "\n};")

    dc = rows(tables_dir, "dc_differential.csv")
    dc_tables = []
    for t in range(2):
        for plane in ("luma", "chroma"):
            sel = sorted((r for r in dc if int(r["dc_table"]) == t and r["plane"] == plane),
                         key=lambda r: int(r["symbol"]))
            assert len(sel) == 120
            dc_tables.append([(int(r["code_value"]), int(r["length"])) for r in sel])
    parts.append(emit_2d("kVc1DcDiffCodes",
                         "DC differential: [low-motion luma, low-motion chroma, high-motion luma, "
                         "high-motion chroma]; symbol 119 is the escape", dc_tables))

    ac = rows(tables_dir, "vc1_ac_coding_sets.csv")
    summary = rows(tables_dir, "vc1_ac_coding_sets_summary.csv")
    ac_parts = []
    infos = []
    for srow in summary:
        s = int(srow["set"])
        sel = sorted((r for r in ac if int(r["set"]) == s), key=lambda r: int(r["index"]))
        assert len(sel) == int(srow["codes"])
        esc = int(srow["escape_index"])
        assert sel[esc]["is_escape"] == "1"
        items = []
        for r in sel:
            run = int(r["run"]) if r["run"] else 0
            level = int(r["level"]) if r["level"] else 0
            items.append(f"{{0x{int(r['code_value']):X}, {r['length']}, {run}, {level}}}")
        lines = ["    " + ", ".join(items[i:i + 6]) + "," for i in range(0, len(items), 6)]
        ac_parts.append(f"// Set {s}: {srow['set_name']}, {len(sel)} codes (last = escape)\n"
                        f"inline constexpr Vc1AcCode kVc1AcSet{s}[{len(sel)}] = {{\n"
                        + "\n".join(lines) + "\n};")
        infos.append(f"    {{kVc1AcSet{s}, {esc}, {srow['first_last_index']}, {srow['longest_code']}}},"
                     f"  // {srow['set_name']}")
    parts.extend(ac_parts)
    parts.append("// The eight AC coding sets: {codes, escape index, first last index, longest code}\n"
                 "inline constexpr Vc1AcSetInfo kVc1AcSets[8] = {\n" + "\n".join(infos) + "\n};")

    header = """// SMPTE 421M (VC-1) variable-length code tables: AC coding sets, CBPCY,
// MVDATA, TTMB, TTBLK, SUBBLKPAT and the DC differential codes.
// Generated by tools/tables/gen_vc1_tables.py from the checked CSV code tables;
// do not edit by hand. Every symbol is the index of its code in its table.
#pragma once

#include <cstdint>
#include <span>

namespace wmv::vc1_tables {

struct Vc1Code {
  uint32_t code;
  uint8_t length;
};

struct Vc1AcCode {
  uint32_t code;
  uint8_t length;
  uint8_t run;    // 0 for the escape code
  uint8_t level;  // 0 for the escape code
};

struct Vc1AcSetInfo {
  std::span<const Vc1AcCode> codes;
  uint32_t escape_index;
  uint32_t first_last_index;
  uint32_t longest_code;
};

"""
    with open(output, "w") as f:
        f.write(header + "\n\n".join(parts) + "\n\n}  // namespace wmv::vc1_tables\n")


if __name__ == "__main__":
    main()
