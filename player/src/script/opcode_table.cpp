// Lookup, decoding and formatting over the opcode table (the table itself sits
// beside its handlers in interpreter.cpp).
#include "script/opcode_table.hpp"

#include <fmt/format.h>

#include "script/parser.hpp"
#include "script/variant.hpp"

namespace velk {

std::string_view operand_kind_name(OperandKind kind) {
  switch (kind) {
    case OperandKind::U8:
      return "u8";
    case OperandKind::I8:
      return "i8";
    case OperandKind::U16:
      return "u16";
    case OperandKind::I16:
      return "i16";
    case OperandKind::I32:
      return "i32";
    case OperandKind::U32:
      return "u32";
    case OperandKind::F32:
      return "f32";
    case OperandKind::Text:
      return "text";
  }
  return "?";
}

// Scans the table in opcode order and compares exactly, so case matters. The result points into
// the table's own entry, not a copy.
const OpcodeInfo* find_opcode(std::string_view mnemonic) {
  for (const OpcodeInfo& info : opcode_table())
    if (info.mnemonic == mnemonic) return &info;
  return nullptr;
}

// Walks the operands with a cursor `p` that starts just past the opcode byte. A failed read drops
// the whole result, so callers never see a half-filled instruction.
std::optional<DecodedInstruction> decode_instruction(const Parser& parser, uint64_t offset) {
  DecodedInstruction out;
  out.offset = offset;
  if (!parser.fetch(offset, 1, &out.opcode)) return std::nullopt;
  uint64_t p = offset + 1;
  // Must come before the table is indexed, since the table has just kOpcodeCount entries. The
  // length of 1 lets a caller that steps by `length` move on to the next byte.
  if (out.opcode >= kOpcodeCount) {
    out.length = 1;
    return out;
  }
  out.info = &opcode_table()[out.opcode];
  for (uint8_t i = 0; i < out.info->operand_count; ++i) {
    OperandKind kind = out.info->operands[i];
    switch (kind) {
      case OperandKind::U8: {
        uint8_t v;
        if (!parser.fetch(p, 1, &v)) return std::nullopt;
        // Widening to int64_t keeps the operand's signedness: byte 0xFF is stored as 255 here but
        // as -1 in the I8 case.
        out.ints[i] = v;
        break;
      }
      case OperandKind::I8: {
        int8_t v;
        if (!parser.fetch(p, 1, &v)) return std::nullopt;
        out.ints[i] = v;
        break;
      }
      case OperandKind::U16: {
        uint16_t v;
        if (!parser.fetch(p, 2, &v)) return std::nullopt;
        out.ints[i] = v;
        break;
      }
      case OperandKind::I16: {
        int16_t v;
        if (!parser.fetch(p, 2, &v)) return std::nullopt;
        out.ints[i] = v;
        break;
      }
      case OperandKind::I32: {
        int32_t v;
        if (!parser.fetch(p, 4, &v)) return std::nullopt;
        out.ints[i] = v;
        break;
      }
      case OperandKind::U32: {
        uint32_t v;
        if (!parser.fetch(p, 4, &v)) return std::nullopt;
        out.ints[i] = v;
        break;
      }
      case OperandKind::F32:
        // Goes to the single `f` field and leaves `ints[i]` at 0; a second f32 operand would
        // overwrite the first.
        if (!parser.fetch(p, 4, &out.f)) return std::nullopt;
        break;
      case OperandKind::Text: {
        uint8_t length;
        if (!parser.fetch(p, 1, &length)) return std::nullopt;
        auto text = parser.read_cstring(p + 1, length);
        if (!text) return std::nullopt;
        out.text = std::move(*text);
        // Keeps the encoded byte count, which can differ from the size of the decoded text.
        out.ints[i] = length;
        p += 1 + length;
        // Skips the shared advance below, as `p` has already passed the length byte and the text.
        // With offset 10 and a 3-byte text as sole operand, `p` goes from 11 to 15 and the length
        // is 5.
        continue;
      }
    }
    p += operand_width(kind);
  }
  out.length = p - offset;
  return out;
}

std::string format_instruction(const DecodedInstruction& instruction) {
  if (instruction.info == nullptr) return fmt::format(".byte {:#04x}", instruction.opcode);
  std::string out(instruction.info->mnemonic);
  for (uint8_t i = 0; i < instruction.info->operand_count; ++i) {
    switch (instruction.info->operands[i]) {
      case OperandKind::F32:
        out += fmt::format(" {}", debug_float(instruction.f));
        break;
      case OperandKind::Text:
        out += " " + debug_quote(instruction.text);
        break;
      case OperandKind::U32:
        // The value was widened from uint32_t, so it is never negative and prints without a sign.
        out += fmt::format(" {:#x}", instruction.ints[i]);
        break;
      default:
        out += fmt::format(" {}", instruction.ints[i]);
        break;
    }
  }
  return out;
}

}  // namespace velk
