// A script thread's context: a fixed stack of 256 values, the return register,
// the code position, the frame registers and the scheduling fields.
//
// Stack discipline: the first free slot is stack_base + stack_pos; the current
// frame's SavedStackInfo sits at stack_base - 1 and its arguments below it.
// Every primitive keeps stack_base + stack_pos <= 256 and reports failures as
// error values with fixed texts; none aborts.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "script/variant.hpp"
#include "utils/error.hpp"

namespace velk {

// ThreadStatus bits; 0 means stopped. Only the low five bits are meaningful.
namespace thread_status {
inline constexpr uint32_t kRun = 1;
inline constexpr uint32_t kWait = 2;
inline constexpr uint32_t kSleep = 4;
inline constexpr uint32_t kSuspend = 8;
inline constexpr uint32_t kDissolve = 16;
inline constexpr uint32_t kMask = 0x1F;
}  // namespace thread_status

// Every field of a Context, as kept in a save state.
struct ContextSnapshotV1 {
  uint32_t id = 0;
  std::vector<Variant> stack;
  uint64_t cursor = 0;
  uint64_t stack_pos = 0;
  uint64_t stack_base = 0;
  uint32_t start_addr = 0;
  Variant return_value;
  uint32_t status = 0;
  uint64_t wait_time = 0;
  uint64_t sleep_time = 0;
  bool should_exit = false;
  bool should_break = false;
};

class Context {
 public:
  static constexpr uint64_t kStackSize = 256;

  // A fresh context: the outermost frame record in slot 0, stack_base 1,
  // stack_pos 0, cursor at `start_addr`, stopped (Context::new).
  static Context create(uint32_t start_addr, uint32_t id);
  Context() : Context(create(0, 0)) {}

  Result<void> push(Variant value) {
    uint64_t p = stack_base + stack_pos;
    if (p < kStackSize && p >= stack_base) [[likely]] {
      stack[p] = std::move(value);
      ++stack_pos;
      return {};
    }
    return push_failed();
  }
  Result<Variant> pop() {
    uint64_t p = stack_base + stack_pos - 1;
    if (stack_pos != 0 && p < kStackSize && p >= stack_base) [[likely]] {
      --stack_pos;
      return std::move(stack[p]);
    }
    return pop_failed();
  }
  // A copy of slot stack_base + offset.
  Result<Variant> peek(int8_t offset) const {
    uint64_t q;
    if (auto r = slot_index(offset, q); !r) return std::unexpected(std::move(r).error());
    return stack[q];
  }
  // The slot stack_base + offset itself (the checks of peek).
  Result<Variant*> slot(int8_t offset) {
    uint64_t q;
    if (auto r = slot_index(offset, q); !r) return std::unexpected(std::move(r).error());
    return &stack[q];
  }
  // Stores into slot stack_base + offset; stack_pos is not changed.
  Result<void> poke(int8_t offset, Variant value) {
    uint64_t q;
    if (auto r = slot_index(offset, q); !r) return std::unexpected(std::move(r).error());
    stack[q] = std::move(value);
    return {};
  }

  // Logs "backtrace for context: {}" and one "pos: {}, value: {}" line per slot
  // from the first free slot down to 1.
  void print_backtrace() const;
  // Logs "thread id : {}", "pc: {}" and "stack: [...]" at error level.
  void describe() const;

  ContextSnapshotV1 snapshot() const;
  void restore(const ContextSnapshotV1& saved);

  std::array<Variant, kStackSize> stack;
  Variant return_value;
  uint64_t cursor = 0;
  uint64_t stack_pos = 0;
  uint64_t stack_base = 0;
  uint64_t wait_time = 0;
  uint64_t sleep_time = 0;
  uint32_t id = 0;
  uint32_t start_addr = 0;
  uint32_t status = 0;
  bool should_exit = false;
  bool should_break = false;

 private:
  explicit Context(std::in_place_t) {}
  Result<void> slot_index(int8_t offset, uint64_t& out) const;
  std::unexpected<Error> push_failed() const;
  std::unexpected<Error> pop_failed() const;
};

}  // namespace velk
