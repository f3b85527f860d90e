/*
 * Implements four process-wide stores, each guarding its state with its own mutex. Getters return
 * copies, so no caller holds a reference into guarded data after the lock is released. The
 * accessors at the end create each store on first use.
 */
#include "subsystem/save/legacy_stores.hpp"

#include <string>
#include <utility>

namespace velk {

// [SECTION] Dialog request

void LegacyUiRequest::set(std::uint8_t mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
  pending_ = true;
}

// Hands out a request once: after set(1) the first call returns 1 and the next 255. pending_ is
// untouched and stays true until clear(false).
std::uint8_t LegacyUiRequest::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(mode_, kNone);
}

bool LegacyUiRequest::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void LegacyUiRequest::clear(bool value) {
  std::lock_guard lock(mutex_);
  pending_ = value;
}

// [SECTION] Sound configuration

void LegacyConfig::set_volumes(const Volumes& volumes) {
  std::lock_guard lock(mutex_);
  sound_volumes_ = volumes;
}

std::optional<LegacyConfig::Volumes> LegacyConfig::take_for_apply() {
  std::lock_guard lock(mutex_);
  // Test and mark share one lock, so two threads cannot both receive the volumes. A later
  // set_volumes does not rearm this.
  if (config_applied_) return std::nullopt;
  config_applied_ = true;
  return sound_volumes_;
}

LegacyConfig::Volumes LegacyConfig::volumes() const {
  std::lock_guard lock(mutex_);
  return sound_volumes_;
}

bool LegacyConfig::applied() const {
  std::lock_guard lock(mutex_);
  return config_applied_;
}

// [SECTION] Character registry

bool ChrRegistry::add(const ChrEntry& entry) {
  std::lock_guard lock(mutex_);
  // An entry's id is its index, that is, the size before it was added, so ids run from 0 to 31.
  if (entries_.size() >= kMaxEntries) return false;
  entries_.push_back(entry);
  return true;
}

std::optional<ChrEntry> ChrRegistry::get(std::size_t id) const {
  std::lock_guard lock(mutex_);
  if (id >= entries_.size()) return std::nullopt;
  return entries_[id];
}

std::size_t ChrRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// [SECTION] Text data

void TextDataStore::record_print(std::string_view text, std::size_t slot) {
  // Slots 8 and up have no entry here and must be turned away before the array is indexed.
  if (slot >= kSlotCount) return;
  std::lock_guard lock(mutex_);
  std::optional<TextDataEntry>& entry = entries_[slot];
  if (!entry || !entry->recording) return;
  // The values move into the record: both are cleared after it anyway.
  TextDataRecord record;
  // A nil data0 falls back to the printed text; data1 has no fallback and may be recorded as nil.
  record.first = entry->data0.is_nil() ? Variant::string(std::string(text)) : std::move(entry->data0);
  record.second = std::move(entry->data1);
  // A moved-from Variant need not be nil, so both are reset explicitly, or the next print could
  // record stale values.
  entry->data0 = Variant();
  entry->data1 = Variant();
  std::vector<TextDataRecord>& history = entry->history;
  history.insert(history.begin(), std::move(record));
  // The newest record is at the front, so trimming from 101 to 100 drops the oldest.
  if (history.size() > kMaxHistory) history.resize(kMaxHistory);
}

// [SECTION] The process-wide stores

LegacyUiRequest& legacy_ui_request() {
  static LegacyUiRequest store;
  return store;
}

LegacyConfig& legacy_config() {
  static LegacyConfig store;
  return store;
}

ChrRegistry& chr_registry() {
  static ChrRegistry store;
  return store;
}

TextDataStore& text_data_store() {
  static TextDataStore store;
  return store;
}

// Each block's scope releases its lock before the next is taken, so two are never held together.
void reset_legacy_stores_for_testing() {
  {
    LegacyUiRequest& r = legacy_ui_request();
    std::lock_guard lock(r.mutex_);
    r.pending_ = false;
    r.mode_ = LegacyUiRequest::kNone;
  }
  {
    LegacyConfig& c = legacy_config();
    std::lock_guard lock(c.mutex_);
    c.sound_volumes_ = {};
    c.config_applied_ = false;
  }
  {
    ChrRegistry& c = chr_registry();
    std::lock_guard lock(c.mutex_);
    c.entries_.clear();
  }
  {
    TextDataStore& t = text_data_store();
    std::lock_guard lock(t.mutex_);
    for (auto& entry : t.entries_) entry.reset();
  }
}

}  // namespace velk
