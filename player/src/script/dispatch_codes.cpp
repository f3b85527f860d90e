/*
 * Scans a script's bytes twice to choose a dispatch code for each offset. The first pass in
 * predecode keeps an opcode only when its fixed operands fit in the file, and the second lets
 * fused_at look ahead through those plain codes for a group it can name. Because fused_at matches
 * plain codes, not raw bytes, finding a group also proves that its operands lie inside the file.
 */
#include "script/dispatch_codes.hpp"

#include <array>

#include "script/opcode_table.hpp"

namespace velk {

namespace {

constexpr uint8_t kPushStack = 0x10;
constexpr uint8_t kPopStack = 0x16;
constexpr uint8_t kPopGlobal = 0x15;
constexpr uint8_t kPopLocalTable = 0x18;
constexpr uint8_t kJz = 0x07;
// Stands for both "no index" and "no group"; the largest fused code is 152, so the two cannot
// collide.
constexpr uint8_t kNone = 0xFF;

// Index of each opcode among the fused binary operators and constant pushes.
struct FusedIndexes {
  std::array<uint8_t, 256> binop;
  std::array<uint8_t, 256> constant;
  std::array<uint8_t, 256> const_width;
};

constexpr FusedIndexes make_indexes() {
  FusedIndexes t{};
  for (int i = 0; i < 256; ++i) t.binop[i] = t.constant[i] = kNone;
  uint8_t n = 0;
#define VELK_BINOP_INDEX(name, code) t.binop[code] = n++;
  VELK_FUSED_BINOPS(VELK_BINOP_INDEX)
#undef VELK_BINOP_INDEX
  n = 0;
#define VELK_CONST_INDEX(name, code, width) \
  t.const_width[code] = width;              \
  t.constant[code] = n++;
  VELK_FUSED_CONSTS(VELK_CONST_INDEX)
#undef VELK_CONST_INDEX
  return t;
}
constexpr FusedIndexes kIndexes = make_indexes();

// The fused group starting at i, or kNone. `plain` holds the plain codes
// (kDispatchChecked where an instruction's operands leave the file).
uint8_t fused_at(std::span<const uint8_t> code, const std::vector<uint8_t>& plain, uint64_t i) {
  const uint64_t n = code.size();
  auto plain_at = [&](uint64_t k) { return k < n ? plain[k] : kDispatchChecked; };
  uint8_t first = plain_at(i);
  if (first == kPushStack) {
    uint8_t second = plain_at(i + 2);
    if (second == kPopGlobal) return kLocalToGlobal;
    if (second == kPopLocalTable) return kLocalToTable;
    if (second == kDispatchChecked || kIndexes.constant[second] == kNone) return kNone;
    // push_stack takes two bytes and the constant's opcode one: with push_i16 at i + 2, its
    // operand fills i + 3 and i + 4 and the operator sits at i + 5.
    uint64_t op_at = i + 3 + kIndexes.const_width[second];
    uint8_t op = plain_at(op_at);
    if (op == kDispatchChecked || kIndexes.binop[op] == kNone) return kNone;
    // For lt (index 9) with push_i16 (index 1) this is 9 * 3 + 1 = 28, so a following jz gives 74
    // + 28 = 102.
    uint8_t pair = kIndexes.binop[op] * kFusedConstCount + kIndexes.constant[second];
    uint8_t after = plain_at(op_at + 1);
    if (after == kJz) return kLocalCmpConstJz + pair;
    if (after == kPopStack) return kLocalOpConstPop + pair;
    return kLocalOpConst + pair;
  }
  if (first != kDispatchChecked && kIndexes.binop[first] != kNone && plain_at(i + 1) == kPopStack) {
    return kOpPop + kIndexes.binop[first];
  }
  return kNone;
}

}  // namespace

std::vector<uint8_t> predecode(std::span<const uint8_t> code) {
  // Bytes each opcode needs from its offset on (0: always checked).
  std::array<uint64_t, 256> need{};
  for (const OpcodeInfo& info : opcode_table()) {
    uint64_t length = 1;
    bool text = false;
    for (uint8_t i = 0; i < info.operand_count; ++i) {
      text |= info.operands[i] == OperandKind::Text;
      length += operand_width(info.operands[i]);
    }
    need[info.code] = text ? 0 : length;
  }
  std::vector<uint8_t> plain(code.size() + 1, kDispatchChecked);
  for (uint64_t i = 0; i < code.size(); ++i) {
    uint64_t length = need[code[i]];
    // Subtracting from the size, where i is already below it, keeps the comparison free of
    // overflow.
    if (length != 0 && length <= code.size() - i) plain[i] = code[i];
  }
  std::vector<uint8_t> out = plain;
  for (uint64_t i = 0; i < code.size(); ++i) {
    // Groups may overlap: in push_stack, push_i8, add, pop_stack, offset 0 gets the
    // four-instruction code and offset 4, the add, its own OpPop code.
    if (uint8_t fused = fused_at(code, plain, i); fused != kNone) out[i] = fused;
  }
  return out;
}

}  // namespace velk
