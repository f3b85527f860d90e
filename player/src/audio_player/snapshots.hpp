// The saved form of the two players: the slots in use, with what they were
// loaded from and how they sounded. Only the name is kept of the sound data,
// so a slot loaded from bytes or a stream comes back empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk {

template <typename SlotNumber>
struct SlotSnapshotV1 {
  SlotNumber slot = 0;
  std::optional<std::string> name;
  std::optional<std::uint32_t> sound_type;
  float volume = 1.0f;
  bool reserved = false;  // always written false; never read
  bool playing = false;
  bool looping = false;
  float pan = 0.5f;

  bool operator==(const SlotSnapshotV1&) const = default;
};

using BgmSlotSnapshotV1 = SlotSnapshotV1<std::uint8_t>;
using SeSlotSnapshotV1 = SlotSnapshotV1<std::uint16_t>;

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

}  // namespace velk
