// Parts: 64 slots of multi-frame images whose frames scripts copy, one at a
// time, into a graph buffer, at once (PartsSelect) or after a delay (a timed
// switch, PartsMotion). Eight switch entries share a free-slot stack.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "subsystem/resources/graph_buff.hpp"
#include "subsystem/resources/hzc1/nvsg_texture.hpp"
#include "utils/error.hpp"

namespace velk {

inline constexpr std::size_t kPartsCount = 64;
inline constexpr std::size_t kPartsMotionCount = 8;

struct PartsItem {
  NvsgTexture texture;  // Multi32Bit frames with their header fields
  std::string path;
  std::uint8_t loaded = 0;
  std::uint8_t tone_r = 100;
  std::uint8_t tone_g = 100;
  std::uint8_t tone_b = 100;
  std::uint16_t graph_id = 0;
  std::uint8_t paused = 0;
};

struct PartsMotionEntry {
  std::uint32_t elapsed = 0;   // ms
  std::uint32_t duration = 0;  // ms
  std::uint8_t parts_id = 0;
  std::uint8_t target_entry = 0;  // the frame selected at the end
  std::uint8_t slot = 0;          // its own index in the entry list
  std::uint8_t active = 0;

  bool operator==(const PartsMotionEntry&) const = default;
};

struct PartsItemSnapshotV1 {
  std::uint16_t graph_id = 0;
  std::uint8_t tone_r = 100;
  std::uint8_t tone_g = 100;
  std::uint8_t tone_b = 100;
  bool paused = false;
  std::string path;
  bool loaded = false;

  bool operator==(const PartsItemSnapshotV1&) const = default;
};

struct PartsMotionSnapshotV1 {
  bool active = false;
  std::uint8_t parts_id = 0;
  std::uint8_t entry = 0;
  std::uint8_t slot = 0;
  std::uint32_t elapsed = 0;
  std::uint32_t duration = 0;

  bool operator==(const PartsMotionSnapshotV1&) const = default;
};

struct PartsManagerSnapshotV1 {
  std::vector<PartsItemSnapshotV1> items;
  std::vector<PartsMotionSnapshotV1> motions;
  std::vector<std::uint8_t> free_slots;  // entry indexes 0..7
  std::uint8_t top = 0;                  // next free entry to hand out

  bool operator==(const PartsManagerSnapshotV1&) const = default;
};

std::vector<PartsItemSnapshotV1> parts_items_to_snapshots(std::span<const PartsItem> items);

class PartsManager {
 public:
  PartsManager();

  // PartsLoad with a path: decodes a Multi32Bit file into the item (loaded, not
  // paused, tone 100). A failed decode leaves the item as it was.
  Result<void> load(std::uint8_t parts_id, std::string_view path, std::span<const std::uint8_t> bytes);
  // PartsLoad with Nil: drops the frames and the paused flag; loaded and the
  // frame count stay, so a later select finds no frame.
  void drop_frames(std::uint8_t parts_id);
  void assign(std::uint8_t parts_id, std::uint16_t graph_id) { items_[parts_id].graph_id = graph_id; }
  void set_paused(std::uint8_t parts_id, std::uint8_t paused) { items_[parts_id].paused = paused; }
  // PartsRGB: tone the item's frames (an item that is not loaded is left as is).
  void color_tone(std::uint8_t parts_id, std::uint8_t r, std::uint8_t g, std::uint8_t b);

  void stop_motion(std::uint8_t parts_id);
  void start_motion(std::uint8_t parts_id, std::uint8_t entry, std::uint32_t duration_ms);
  // PartsMotionTest: an active entry runs for this parts id.
  bool motion_running(std::uint8_t parts_id) const;
  // Advances the running switches; every ended one appends (parts id, entry).
  void update_motions(std::uint32_t elapsed_ms, std::vector<std::pair<std::uint8_t, std::uint8_t>>& ended);

  // Copies frame `entry` of the item into its graph (PartsSelect and ended switches).
  Result<void> select(std::span<GraphBuff> graphs, std::uint8_t parts_id, std::uint8_t entry,
                      const PackReader& reader) const;

  PartsManagerSnapshotV1 capture_snapshot_v1() const;
  // The caller has validated the record (64 items, 8 entries, stack of 8 below 8, top <= 8).
  Result<void> apply_snapshot_v1(const PartsManagerSnapshotV1& snapshot, const PackReader& reader);

  const std::vector<PartsItem>& items() const { return items_; }
  const std::vector<PartsMotionEntry>& motions() const { return motions_; }
  const std::vector<std::uint8_t>& free_stack() const { return free_stack_; }
  std::uint8_t free_top() const { return free_top_; }

 private:
  void give_slot_back(std::uint8_t slot);

  std::vector<PartsItem> items_;
  std::vector<PartsMotionEntry> motions_;
  std::vector<std::uint8_t> free_stack_;
  std::uint8_t free_top_ = 0;
};

}  // namespace velk
