// The instruction set as data: one entry per opcode with its mnemonic, its
// operand kinds and its handler. The interpreter dispatches through it, and
// the tracer, the assembler and the disassembler read it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk {

class Parser;

enum class OperandKind : uint8_t { U8, I8, U16, I16, I32, U32, F32, Text };

// Encoded size of an operand; 0 for Text (a u8 length and that many bytes).
constexpr uint32_t operand_width(OperandKind kind) {
  switch (kind) {
    case OperandKind::U8:
    case OperandKind::I8:
      return 1;
    case OperandKind::U16:
    case OperandKind::I16:
      return 2;
    case OperandKind::I32:
    case OperandKind::U32:
    case OperandKind::F32:
      return 4;
    case OperandKind::Text:
      return 0;
  }
  return 0;
}
std::string_view operand_kind_name(OperandKind kind);

namespace vm_runner {
struct Exec;
}
// Runs one instruction whose opcode byte has been consumed; false when it
// failed (the error is in the Exec).
using OpHandler = bool (*)(vm_runner::Exec&);

struct OpcodeInfo {
  uint8_t code;
  std::string_view mnemonic;
  uint8_t operand_count;
  std::array<OperandKind, 2> operands;
  OpHandler handler;
  bool queues_events = false;  // its handler may queue thread events (syscall)
};

inline constexpr uint8_t kOpcodeCount = 0x28;  // 0x00 .. 0x27; anything above is unknown

// The 40 entries, indexed by opcode.
std::span<const OpcodeInfo, kOpcodeCount> opcode_table();
// The entry of a mnemonic, or none.
const OpcodeInfo* find_opcode(std::string_view mnemonic);

// One decoded instruction, for tracing and disassembly.
struct DecodedInstruction {
  uint64_t offset = 0;
  uint64_t length = 0;               // bytes including the opcode
  const OpcodeInfo* info = nullptr;  // null for an unknown opcode
  uint8_t opcode = 0;
  std::array<int64_t, 2> ints{};  // integer operands (also u32 targets)
  float f = 0.0f;                 // an f32 operand
  std::string text;               // a text operand, decoded
};

// Decodes the instruction at `offset`; none when an operand runs off the file.
std::optional<DecodedInstruction> decode_instruction(const Parser& parser, uint64_t offset);
// "push_i32 5", "push_string \"a\"", "jmp 0x10", ".byte 0x28" for unknown opcodes.
std::string format_instruction(const DecodedInstruction& instruction);

}  // namespace velk
