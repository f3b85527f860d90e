// hcbasm: a small readable text format for compiled scripts (*.hcb), its
// assembler and disassembler, and a headless runner. The text syntax is
// described in tools/hcbasm/README.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "script/nls.hpp"
#include "script/parser.hpp"
#include "utils/error.hpp"

namespace hcbasm {

struct Assembled {
  std::vector<uint8_t> bytes;           // the compiled script file
  velk::Nls nls = velk::Nls::ShiftJIS;  // the encoding its texts were written in (.nls)
};

// Assembles source text. Errors name the line: "line 3: unknown mnemonic 'pus'".
velk::Result<Assembled> assemble(std::string_view source);
// Assembles and writes the file (parent folders must exist).
velk::Result<Assembled> assemble_to_file(std::string_view source, const std::filesystem::path& out);
// Assembles and loads the result with the source's encoding.
velk::Result<velk::Parser> assemble_parser(std::string_view source);

// Text that assembles back to the same bytes for scripts made by assemble().
std::string disassemble(const velk::Parser& parser);

}  // namespace hcbasm
