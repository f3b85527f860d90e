// The saved records of the BGM and sound-effect players: plain values that the
// players fill at a save (slot_snapshots) and apply at a load (apply_snapshot).
// Only a slot's name is kept of its sound, so a slot loaded from bytes or a
// stream comes back empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace velk {

// One player slot that held something: its sound's path and type, volume, pan,
// loop flag and whether the backend reported it playing.
template <typename SlotIndex>
struct AudioSlotSnapshotV1 {
  SlotIndex slot = 0;
  std::optional<std::string> name;
  std::optional<std::uint32_t> sound_type;
  float volume = 1.0f;
  bool reserved = false;  // always written false; never read
  bool playing = false;
  bool looping = false;
  float pan = 0.5f;

  bool operator==(const AudioSlotSnapshotV1&) const = default;
};

using BgmSlotSnapshotV1 = AudioSlotSnapshotV1<std::uint8_t>;  // slot 0..3
using SeSlotSnapshotV1 = AudioSlotSnapshotV1<std::uint16_t>;  // slot 0..255

struct BgmPlayerSnapshotV1 {
  std::uint16_t version = 1;
  std::vector<BgmSlotSnapshotV1> slots;

  bool operator==(const BgmPlayerSnapshotV1&) const = default;
};

struct SePlayerSnapshotV1 {
  std::uint16_t version = 1;
  std::vector<SeSlotSnapshotV1> slots;

  bool operator==(const SePlayerSnapshotV1&) const = default;
};

struct AudioSnapshotV1 {
  BgmPlayerSnapshotV1 bgm;
  SePlayerSnapshotV1 se;

  bool operator==(const AudioSnapshotV1&) const = default;
};

// The players' record versions: anything but 1 is refused before a slot is touched.
inline Result<void> check_version(const BgmPlayerSnapshotV1& s) {
  if (s.version != 1)
    return fail(ErrorKind::Unsupported, "unsupported BgmPlayerSnapshotV1 version: {}", s.version);
  return {};
}
inline Result<void> check_version(const SePlayerSnapshotV1& s) {
  if (s.version != 1)
    return fail(ErrorKind::Unsupported, "unsupported SePlayerSnapshotV1 version: {}", s.version);
  return {};
}

}  // namespace velk
