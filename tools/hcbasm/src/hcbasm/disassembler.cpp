// hcbasm disassembler: a compiled script back to assembler text.
#include <fmt/format.h>

#include <set>

#include "hcbasm/assembler.hpp"
#include "script/opcode_table.hpp"
#include "script/variant.hpp"

namespace hcbasm {

namespace {

// The leading letter keeps the assembler from reading the name as a number. Offset 4 gives L_0004.
std::string label_name(uint64_t offset) { return fmt::format("L_{:04x}", offset); }

// A text for the assembler: quoted, with escapes it understands.
std::string asm_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as
        // negative and be escaped, although they belong to multi-byte characters that must pass
        // through unchanged.
        if (static_cast<uint8_t>(c) < 0x20) {
          out += fmt::format("\\x{:02x}", static_cast<uint8_t>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// One item of the listing, either a decoded instruction or a single raw byte; `byte` has a meaning
// only when `instruction` is empty.
struct Line {
  uint64_t offset;
  std::optional<velk::DecodedInstruction> instruction;  // none: a raw byte
  uint8_t byte = 0;
};

}  // namespace

// Works in two passes. The first walks the code, collecting instruction starts and the offsets
// referred to; the second prints. Labels need both sets complete, because a jump can point
// forward.
std::string disassemble(const velk::Parser& parser) {
  const uint64_t code_end = std::min<uint64_t>(parser.header_offset(), parser.size());
  std::vector<Line> lines;
  std::set<uint64_t> starts, targets;
  for (uint64_t p = 4; p < code_end;) {
    auto decoded = velk::decode_instruction(parser, p);
    // An instruction that would run past the end of the code is not accepted; its first byte is
    // listed raw and decoding is tried again one byte later.
    if (decoded && decoded->info != nullptr && p + decoded->length <= code_end) {
      starts.insert(p);
      uint8_t code = decoded->opcode;
      // These opcodes carry a code offset as their first operand.
      if (code == 0x02 || code == 0x06 || code == 0x07)
        targets.insert(static_cast<uint64_t>(decoded->ints[0]));
      // Read before the move below, after which decoded can no longer be relied on.
      uint64_t length = decoded->length;
      lines.push_back({p, std::move(decoded)});
      p += length;
    } else {
      lines.push_back({p, std::nullopt, parser.bytes()[p]});
      p += 1;
    }
  }
  targets.insert(parser.entry_point());
  // Gives a name only to an offset that is both referred to and the start of an instruction. A
  // target inside an instruction has no line to carry a label, so it is printed as a hexadecimal
  // number, which the assembler also accepts.
  auto label_for = [&](uint64_t offset) -> std::optional<std::string> {
    if (starts.count(offset) != 0 && targets.count(offset) != 0) return label_name(offset);
    return std::nullopt;
  };

  std::string out;
  out += fmt::format("; header at {:#x}, {} bytes\n", parser.header_offset(), parser.size());
  out += fmt::format(".nls {}\n", parser.nls() == velk::Nls::GBK    ? "gbk"
                                  : parser.nls() == velk::Nls::UTF8 ? "utf8"
                                                                    : "sjis");
  out += fmt::format(".title {}\n", asm_quote(parser.title()));
  out += fmt::format(".globals {} {}\n", parser.non_volatile_global_count(), parser.volatile_global_count());
  out += fmt::format(".mode {}\n.mode_reserved {}\n", parser.game_mode(), parser.game_mode_reserved());
  auto entry_label = label_for(parser.entry_point());
  out += fmt::format(".entry {}\n", entry_label ? *entry_label : fmt::format("{:#x}", parser.entry_point()));
  for (const auto& entry : parser.syscalls()) out += fmt::format(".syscall {} {}\n", entry.name, entry.args);
  out += fmt::format(".custom {}\n", parser.custom_syscall_count());
  for (const Line& line : lines) {
    if (!line.instruction) {
      out += fmt::format("    .byte {:#04x}          ; {:#06x}\n", line.byte, line.offset);
      continue;
    }
    const velk::DecodedInstruction& d = *line.instruction;
    if (auto label = label_for(line.offset)) out += *label + ":\n";
    std::string text(d.info->mnemonic);
    for (uint8_t i = 0; i < d.info->operand_count; ++i) {
      switch (d.info->operands[i]) {
        case velk::OperandKind::Text:
          text += " " + asm_quote(d.text);
          break;
        case velk::OperandKind::F32:
          text += " " + velk::debug_float(d.f);
          break;
        case velk::OperandKind::U32: {
          auto label = label_for(static_cast<uint64_t>(d.ints[i]));
          text += " " + (label ? *label : fmt::format("{:#x}", d.ints[i]));
          break;
        }
        case velk::OperandKind::U16:
          if (d.opcode == 0x03) {
            const velk::SyscallEntry* entry = parser.syscall(static_cast<uint16_t>(d.ints[i]));
            // The name is printed only if the tokenizer would keep it as one word and no earlier
            // entry shares it, because the assembler resolves a name to its first declaration. If
            // entries 0 and 2 have the same name, index 2 is printed as 2.
            bool first = entry != nullptr && entry->name.find_first_of(" \t,;#\"") == std::string::npos;
            for (uint16_t k = 0; first && k < d.ints[i]; ++k) first = parser.syscall(k)->name != entry->name;
            text += " " + (first ? entry->name : fmt::format("{}", d.ints[i]));
            break;
          }
          [[fallthrough]];
        default:
          text += fmt::format(" {}", d.ints[i]);
          break;
      }
    }
    // Pads the instruction to 24 columns so that the offset comments line up; the assembler skips
    // them from the semicolon on.
    out += fmt::format("    {:<24} ; {:#06x}\n", text, line.offset);
  }
  return out;
}

}  // namespace hcbasm
