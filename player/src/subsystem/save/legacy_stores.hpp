// The legacy stores: four small process-wide records behind the older games'
// syscalls (quick saves, the built-in save/load dialog, configuration,
// characters and per-slot text data). None belongs to the World and none goes
// into a save file; each is made on first use and has a lock of its own, taken
// inside the World lock when a syscall uses it. No code holds two of these
// locks at once.
//
// Index:
//   [SECTION] Dialog request
//   [SECTION] Sound configuration
//   [SECTION] Character registry
//   [SECTION] Text data
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "script/variant.hpp"
#include "subsystem/resources/color_manager.hpp"

namespace velk {

// Tests only: every store back to its start state.
void reset_legacy_stores_for_testing();

// [SECTION] Dialog request
//
// The handshake between SaveFile / LoadFile (VM thread) and the frame loop
// (main thread), which opens the dialog in the requested mode.

class LegacyUiRequest {
 public:
  static constexpr std::uint8_t kNone = 255;
  static constexpr std::uint8_t kLoad = 0;
  static constexpr std::uint8_t kSave = 1;

  void set(std::uint8_t mode);
  // The requested mode (kNone when there is none), which is reset to kNone.
  std::uint8_t take();
  bool pending() const;
  void clear(bool value);

 private:
  friend void reset_legacy_stores_for_testing();

  mutable std::mutex mutex_;
  bool pending_ = false;
  std::uint8_t mode_ = kNone;
};

// [SECTION] Sound configuration

class LegacyConfig {
 public:
  static constexpr std::size_t kVolumeCount = 5;
  using Volumes = std::array<std::int32_t, kVolumeCount>;

  void set_volumes(const Volumes& volumes);
  // The volumes on the first call; nothing on every later one.
  std::optional<Volumes> take_for_apply();
  Volumes volumes() const;
  bool applied() const;

 private:
  friend void reset_legacy_stores_for_testing();

  mutable std::mutex mutex_;
  Volumes sound_volumes_{};
  bool config_applied_ = false;
};

// [SECTION] Character registry

struct ChrEntry {
  ColorItem rgba;  // the colour as it was when the entry was added
  std::int32_t volume = 0;
};

class ChrRegistry {
 public:
  static constexpr std::size_t kMaxEntries = 32;

  // Appends an entry; false (and nothing changes) when the registry is full.
  bool add(const ChrEntry& entry);
  std::optional<ChrEntry> get(std::size_t id) const;
  std::size_t size() const;

 private:
  friend void reset_legacy_stores_for_testing();

  mutable std::mutex mutex_;
  std::vector<ChrEntry> entries_;
};

// [SECTION] Text data
//
// For text slots 0..7: two values the script sets before printing, and when
// recording is on, a history of (first, second) records, newest first, made by
// each print into the slot.

struct TextDataRecord {
  Variant first;
  Variant second;
};

struct TextDataEntry {
  bool recording = false;
  Variant data0;
  Variant data1;
  std::vector<TextDataRecord> history;  // newest first, at most kMaxHistory
};

class TextDataStore {
 public:
  static constexpr std::size_t kSlotCount = 8;
  static constexpr std::size_t kMaxHistory = 100;

  // Runs f(TextDataEntry&) on the slot's entry under the lock, making the
  // entry when it is missing. `slot` must be below kSlotCount.
  template <typename F>
  decltype(auto) with_entry(std::size_t slot, F&& f) {
    std::lock_guard lock(mutex_);
    std::optional<TextDataEntry>& entry = entries_[slot];
    if (!entry) entry.emplace();
    return std::forward<F>(f)(*entry);
  }
  // Runs f(const TextDataEntry*) under the lock; null when the slot has no entry.
  template <typename F>
  decltype(auto) read_entry(std::size_t slot, F&& f) const {
    std::lock_guard lock(mutex_);
    const std::optional<TextDataEntry>& entry = entries_[slot];
    return std::forward<F>(f)(entry ? &*entry : nullptr);
  }
  // A print of `text` into text slot `slot` (any of the 32): recorded when the
  // slot has an entry with recording on.
  void record_print(std::string_view text, std::size_t slot);

 private:
  friend void reset_legacy_stores_for_testing();

  mutable std::mutex mutex_;
  std::array<std::optional<TextDataEntry>, kSlotCount> entries_;
};

// [SECTION] The process-wide stores

LegacyUiRequest& legacy_ui_request();
LegacyConfig& legacy_config();
ChrRegistry& chr_registry();
TextDataStore& text_data_store();

// The dialog request's operations on the process-wide store.
inline void set_legacy_ui_request(std::uint8_t mode) { legacy_ui_request().set(mode); }
inline std::uint8_t take_legacy_ui_request() { return legacy_ui_request().take(); }
inline bool legacy_ui_request_pending() { return legacy_ui_request().pending(); }
inline void clear_legacy_ui_request(bool value) { legacy_ui_request().clear(value); }

// Called by TextPrint after the slot's text has been set, with the printed
// content and the text-slot id.
inline void legacy_text_data_set(std::string_view text, std::size_t slot) {
  text_data_store().record_print(text, slot);
}

}  // namespace velk
