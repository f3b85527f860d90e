// The interpreter's dispatch codes: one byte per offset of a script file,
// made once when the script is loaded (Parser::dispatch_codes), that tells the
// register loop how to run the instruction starting at that offset.
//
//   0x00 .. 0x27   that opcode, with every fixed-width operand inside the file
//                  (the handler reads them unchecked);
//   kDispatchChecked  the generic, fully checked path: an unknown opcode, an
//                  operand cut by the end of the file, a text operand, or the
//                  offset just past the file;
//   kFusedBase ..  a fused group: a short run of instructions that compiled
//                  scripts emit together for one statement (x = x + 1,
//                  while (i < n), g = x, t[k] = x), run by one handler.
//
// Entry i depends only on the bytes from i on, so it holds however control
// reaches i; a jump into the middle of a group finds that instruction's own
// entry. A fused handler checks up front everything that could make its group
// behave differently from its instructions run one by one (room on the stack,
// Int operands, local offsets on the stack, the step budget) and otherwise
// runs just the first instruction as usual; so every fused group leaves
// exactly the state its instructions would.
//
// Fused groups ("k" is push_i8, push_i16 or push_i32; OP one of the binary
// operators below, usually a comparison before jz):
//   LocalOpConst     push_stack a; k; OP
//   LocalCmpConstJz  push_stack a; k; OP; jz target
//   LocalOpConstPop  push_stack a; k; OP; pop_stack b
//   OpPop            OP; pop_stack b
//   LocalToGlobal    push_stack a; pop_global g
//   LocalToTable     push_stack a; pop_local_table t
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velk {

inline constexpr uint8_t kDispatchChecked = 0x28;

// The binary operators with an Int form in fused groups, in dispatch order:
// X(name, opcode).
#define VELK_FUSED_BINOPS(X) \
  X(add, 0x1A)               \
  X(sub, 0x1B)               \
  X(mul, 0x1C)               \
  X(div, 0x1D)               \
  X(mod, 0x1E)               \
  X(eq, 0x22)                \
  X(ne, 0x23)                \
  X(gt, 0x24)                \
  X(ge, 0x25)                \
  X(lt, 0x26)                \
  X(le, 0x27)
// The constant pushes, in dispatch order: X(name, opcode, operand bytes).
#define VELK_FUSED_CONSTS(X) \
  X(i8, 0x0C, 1)             \
  X(i16, 0x0B, 2)            \
  X(i32, 0x0A, 4)

inline constexpr uint8_t kFusedBinopCount = 11;
inline constexpr uint8_t kFusedConstCount = 3;
inline constexpr uint8_t kFusedBase = kDispatchChecked + 1;
// Codes of the groups that take a binary operator and a constant push are
// base + binop index * kFusedConstCount + const index; OpPop is base + binop index.
inline constexpr uint8_t kLocalOpConst = kFusedBase;
inline constexpr uint8_t kLocalCmpConstJz = kLocalOpConst + kFusedBinopCount * kFusedConstCount;
inline constexpr uint8_t kLocalOpConstPop = kLocalCmpConstJz + kFusedBinopCount * kFusedConstCount;
inline constexpr uint8_t kOpPop = kLocalOpConstPop + kFusedBinopCount * kFusedConstCount;
inline constexpr uint8_t kLocalToGlobal = kOpPop + kFusedBinopCount;
inline constexpr uint8_t kLocalToTable = kLocalToGlobal + 1;
inline constexpr uint16_t kDispatchCodeCount = kLocalToTable + 1;
static_assert(kDispatchCodeCount <= 256);

// The dispatch codes of a script file: code.size() + 1 entries.
std::vector<uint8_t> predecode(std::span<const uint8_t> code);

}  // namespace velk
