/*
 * Stores script globals in two parallel vectors, one of values and one of presence flags, which
 * grow together on the first write past their end. Public methods take the lock and then work
 * through the _locked helpers, which expect it to be held already. Reads hand out copies made
 * under the lock, and the restores weigh the whole batch against the budget before writing its
 * first value.
 */
#include "script/globals.hpp"

#include <algorithm>

#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {
constexpr const char* kTarget = "velk::script::global";
// Clamps instead of wrapping: 40000 + 30000 gives 65535, not 4464, so a large sum cannot land on a
// low, non-volatile index.
constexpr uint16_t cap_index(uint32_t i) { return i > 65535 ? 65535 : static_cast<uint16_t>(i); }
}  // namespace

Globals& Globals::instance() {
  static Globals globals;
  return globals;
}

// The pointer refers into values_, so it must not outlive the lock or a set_locked call that grows
// the vector.
const Variant* Globals::find_locked(uint16_t index) const {
  if (index >= values_.size() || !present_[index]) return nullptr;
  return &values_[index];
}

void Globals::set_locked(uint16_t index, Variant value) {
  if (index >= values_.size()) {
    // Slots skipped by the growth get flag 0: writing index 9 into an empty record leaves 0 to 8
    // absent.
    values_.resize(index + 1u);
    present_.resize(index + 1u, 0);
  }
  values_[index] = std::move(value);
  present_[index] = 1;
}

Variant* Globals::get_mut_locked(uint16_t index) {
  if (index < values_.size() && present_[index]) return &values_[index];
  // Existing entries were answered above, so this turns away just absent ones outside the declared
  // range.
  if (index >= declared_end()) return nullptr;
  set_locked(index, Variant());
  // The address is taken after set_locked, whose resize may have moved the storage.
  return &values_[index];
}

void Globals::init(uint16_t non_volatile_count, uint16_t volatile_count) {
  std::lock_guard lock(lock_);
  // Both counts must be stored before the loop, which reads them through declared_end. Entries
  // above the new range keep their values.
  non_volatile_ = non_volatile_count;
  volatile_ = volatile_count;
  // The counts can add up to 131070; the second bound stops the cast from wrapping back to index
  // 0.
  for (uint32_t i = 0; i < declared_end() && i <= 65535; ++i) set_locked(static_cast<uint16_t>(i), Variant());
}

Variant Globals::table_entry(uint16_t index, int32_t key) const {
  std::lock_guard lock(lock_);
  const Variant* v = find_locked(index);
  if (v == nullptr || !v->is_table()) return Variant();
  const Variant* entry = v->as_table().find(key);
  return entry ? *entry : Variant();
}

Result<Variant> Globals::get_within_budget(uint16_t index) const {
  std::lock_guard lock(lock_);
  const Variant* v = find_locked(index);
  if (v == nullptr) return Variant();
  // Asked before the copy is made, so a refused value costs no allocation and the global stays as
  // it was.
  if (const char* why = copy_refusal(*v)) return fail(ErrorKind::CapacityExceeded, "{}", why);
  return *v;
}

Result<Variant> Globals::table_entry_within_budget(uint16_t index, int32_t key) const {
  std::lock_guard lock(lock_);
  const Variant* v = find_locked(index);
  if (v == nullptr || !v->is_table()) return Variant();
  const Variant* entry = v->as_table().find(key);
  if (entry == nullptr) return Variant();
  if (const char* why = copy_refusal(*entry)) return fail(ErrorKind::CapacityExceeded, "{}", why);
  return *entry;
}

const char* Globals::restore_refusal_locked(uint32_t first, const std::vector<Variant>& values,
                                            size_t n) const {
  BudgetWeight added, freed;
  for (size_t i = 0; i < n; ++i) {
    added += values[i];
    // Replaced values count as freed, so restoring over a large table is judged by the exchange,
    // not by the new values alone.
    if (const Variant* old = find_locked(cap_index(first + static_cast<uint32_t>(i)))) freed += *old;
  }
  return replace_refusal(added, freed);
}

// Position i is global i, with Nil filling in for absent entries, so the result has exactly
// non_volatile_ elements.
std::vector<Variant> Globals::snapshot_non_volatile() const {
  std::lock_guard lock(lock_);
  std::vector<Variant> out;
  out.reserve(non_volatile_);
  for (uint32_t i = 0; i < non_volatile_; ++i) {
    const Variant* v = find_locked(static_cast<uint16_t>(i));
    out.push_back(v ? *v : Variant());
  }
  return out;
}

Result<void> Globals::restore_non_volatile(const std::vector<Variant>& values) {
  std::lock_guard lock(lock_);
  // Surplus saved values are ignored, and globals beyond a short list keep their current contents.
  size_t n = std::min<size_t>(values.size(), non_volatile_);
  if (const char* why = restore_refusal_locked(0, values, n))
    return fail(ErrorKind::InvalidData, "restore globals: {}", why);
  for (size_t i = 0; i < n; ++i) set_locked(static_cast<uint16_t>(i), values[i]);
  return {};
}

std::vector<Variant> Globals::snapshot_volatile() const {
  std::lock_guard lock(lock_);
  std::vector<Variant> out;
  out.reserve(volatile_);
  for (uint32_t i = 0; i < volatile_; ++i) {
    const Variant* v = find_locked(cap_index(uint32_t{non_volatile_} + i));
    out.push_back(v ? *v : Variant());
  }
  return out;
}

Result<void> Globals::restore_volatile(uint16_t saved_non_volatile, uint16_t saved_volatile,
                                       const std::vector<Variant>& values) {
  std::lock_guard lock(lock_);
  // A mismatch does not stop the restore. Values are placed from the current non_volatile_ on: if
  // that count went from 10 to 12, the first saved value goes to index 12.
  if (saved_non_volatile != non_volatile_ || saved_volatile != volatile_) {
    VELK_WARN_REPEATED(
        kTarget,
        "GlobalSaveData: global counts mismatch: saved non_volatile={} volatile={} but current "
        "non_volatile={} volatile={}",
        saved_non_volatile, saved_volatile, non_volatile_, volatile_);
  }
  size_t n = std::min<size_t>(values.size(), volatile_);
  if (const char* why = restore_refusal_locked(non_volatile_, values, n)) {
    return fail(ErrorKind::InvalidData, "restore globals: {}", why);
  }
  for (size_t i = 0; i < n; ++i)
    set_locked(cap_index(uint32_t{non_volatile_} + static_cast<uint32_t>(i)), values[i]);
  return {};
}

int32_t Globals::get_volatile_int(uint16_t n) const {
  std::lock_guard lock(lock_);
  // The cast wraps where cap_index would clamp: with 65530 non-volatile globals, n = 10 reads
  // index 4.
  const Variant* v = find_locked(static_cast<uint16_t>(non_volatile_ + n));
  return v && v->is_int() ? v->as_int() : 0;
}

uint16_t Globals::non_volatile_count() const {
  std::lock_guard lock(lock_);
  return non_volatile_;
}

uint16_t Globals::volatile_count() const {
  std::lock_guard lock(lock_);
  return volatile_;
}

}  // namespace velk
