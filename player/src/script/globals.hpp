// The script's global variables: one process-wide record behind a lock.
//
// Indexes 0 .. nv-1 are the non-volatile globals (saved with each slot),
// nv .. nv+v-1 the volatile ones (saved in the global save file). Higher indexes
// can be written and read back but are in neither save. An index without an
// entry reads as Nil. Every operation holds the lock only for itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "script/spin_lock.hpp"
#include "script/variant.hpp"

namespace velk {

class Globals {
 public:
  Globals() = default;
  Globals(const Globals&) = delete;
  Globals& operator=(const Globals&) = delete;

  // The process-wide record, made empty on first use.
  static Globals& instance();

  // Stores the counts and sets indexes 0 .. nv+v-1 to Nil.
  void init(uint16_t non_volatile_count, uint16_t volatile_count);

  // A copy of the value (Nil when absent).
  Variant get(uint16_t index) const {
    std::lock_guard lock(lock_);
    return get_held(index);
  }
  void set(uint16_t index, Variant value) {
    std::lock_guard lock(lock_);
    set_held(index, std::move(value));
  }
  // For the interpreter's register loop, which takes the lock once for a run of
  // instructions instead of once per access (hold), uses the two accessors
  // below while it holds it, and lets it go before anything else can run
  // (release): every other operation here takes the lock itself.
  void hold() const { lock_.lock(); }
  void release() const { lock_.unlock(); }
  // get_held into `out`, and set_held of a copy of `value` or of `value` itself
  // (left Nil), without a Variant in between. load_held leaves `out` alone and
  // returns false when the copy would pass the table budget.
  [[gnu::always_inline]] bool load_held(uint16_t index, Variant& out) const {
    if (index < values_.size() && present_[index]) {
      return out.assign_copy_within_budget(values_[index]);
    } else {
      out.set_nil();
    }
    return true;
  }
  [[gnu::always_inline]] void store_copy_held(uint16_t index, const Variant& value) {
    if (index < values_.size()) [[likely]] {
      values_[index].assign_copy(value);
      present_[index] = 1;
      return;
    }
    set_locked(index, value);
  }
  [[gnu::always_inline]] void store_moved_held(uint16_t index, Variant& value) {
    if (index < values_.size()) [[likely]] {
      values_[index] = std::move(value);
      present_[index] = 1;
      return;
    }
    set_locked(index, std::move(value));
  }
  [[gnu::always_inline]] Variant get_held(uint16_t index) const {
    if (index < values_.size() && present_[index]) return values_[index];
    return Variant();
  }
  [[gnu::always_inline]] void set_held(uint16_t index, Variant value) {
    if (index < values_.size()) [[likely]] {
      values_[index] = std::move(value);
      present_[index] = 1;
      return;
    }
    set_locked(index, std::move(value));
  }

  // Runs `update` on the value in place. Below nv+v an absent entry is first
  // created as Nil; at or beyond it only an existing entry is updated. Returns
  // whether `update` ran.
  template <typename Update>
  bool update(uint16_t index, Update&& update) {
    std::lock_guard lock(lock_);
    Variant* value = get_mut_locked(index);
    if (value == nullptr) return false;
    update(*value);
    return true;
  }

  // A copy of entry `key` of global `index` when that global is a Table holding
  // the key; Nil otherwise.
  Variant table_entry(uint16_t index, int32_t key) const;
  // get and table_entry for the script, which may copy only within the table
  // and text budgets: "table too large" or "text too large" when the copy would
  // pass one.
  Result<Variant> get_within_budget(uint16_t index) const;
  Result<Variant> table_entry_within_budget(uint16_t index, int32_t key) const;

  // The restores copy the values in; they fail with "table too large" or "text
  // too large" and change nothing when the copies would pass a budget.
  std::vector<Variant> snapshot_non_volatile() const;
  Result<void> restore_non_volatile(const std::vector<Variant>& values);
  std::vector<Variant> snapshot_volatile() const;
  // Logs a warning when the saved counts differ from the current ones.
  Result<void> restore_volatile(uint16_t saved_non_volatile, uint16_t saved_volatile,
                                const std::vector<Variant>& values);
  // Volatile global n (index (nv + n) mod 65536) when it is an Int, else 0.
  int32_t get_volatile_int(uint16_t n) const;

  uint16_t non_volatile_count() const;
  uint16_t volatile_count() const;

 private:
  Variant* get_mut_locked(uint16_t index);
  const Variant* find_locked(uint16_t index) const;
  void set_locked(uint16_t index, Variant value);
  // Why copying values[i] over index first + i (i < n) would pass a budget,
  // counting what the replaced values give back; null when it fits.
  const char* restore_refusal_locked(uint32_t first, const std::vector<Variant>& values, size_t n) const;
  uint32_t declared_end() const { return uint32_t{non_volatile_} + volatile_; }

  mutable SpinLock lock_;
  // Flat storage: values_[i] is meaningful when present_[i].
  std::vector<Variant> values_;
  std::vector<uint8_t> present_;
  uint16_t non_volatile_ = 0;
  uint16_t volatile_ = 0;
};

}  // namespace velk
