// Parts: loading, tone, the timed switches with their free-slot stack, frame
// selection into a graph, and the parts' saved record.
//
// Index
//   [SECTION] Items
//   [SECTION] Timed switches
//   [SECTION] Select
//   [SECTION] Snapshot
#include "subsystem/resources/parts_manager.hpp"

#include <algorithm>
#include <limits>

#include "perf.hpp"
#include "subsystem/resources/hzc1/loaders.hpp"
#include "subsystem/resources/hzc1/tone.hpp"

namespace velk {

// [SECTION] Items

void NvsgTexture::color_tone(PartsItem& item, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // Returns before the tone is stored, so an item that is not loaded keeps its old tone values.
  if (item.loaded != 1) return;
  NvsgTexture& t = item.texture;
  bool toned_type = t.texture_type == TextureType::Single32Bit || t.texture_type == TextureType::Multi32Bit;
  // 100 for each channel means no change, so the pixels are left alone but the tone is still
  // stored. Otherwise they are rewritten in place, and a second tone works on the result of the
  // first.
  if (!(r == 100 && g == 100 && b == 100) && toned_type) {
    // Bounded by the frames actually stored, not the header's count.
    std::size_t frames = std::min<std::size_t>(t.frame_count, t.frames.size());
    for (std::size_t i = 0; i < frames; ++i) {
      auto& px = t.frames[i];  // B, G, R, A
      for (std::size_t p = 0; p + 3 < px.size(); p += 4) {
        std::uint8_t a = px[p + 3];
        px[p + 0] = tone_channel(px[p + 0], a, b);
        px[p + 1] = tone_channel(px[p + 1], a, g);
        px[p + 2] = tone_channel(px[p + 2], a, r);
      }
    }
  }
  item.tone_r = r;
  item.tone_g = g;
  item.tone_b = b;
}

// free_stack_[free_top_] is the next slot to hand out. The entries from free_top_ up are free, so
// 0 means all eight are free and 8 means none.
PartsManager::PartsManager()
    : items_(kPartsCount), motions_(kPartsMotionCount), free_stack_{0, 1, 2, 3, 4, 5, 6, 7}, free_top_(0) {}

Result<void> PartsManager::load(std::uint8_t parts_id, std::string_view path,
                                std::span<const std::uint8_t> bytes) {
  PartsItem& item = items_[parts_id];
  // Decoded into a local first, so the item is touched only after success.
  NvsgTexture decoded;
  VELK_TRY_VOID(load_nvsg_multi32bit(decoded, path, bytes));
  item.texture = std::move(decoded);
  item.path = std::string(path);
  item.loaded = 1;
  item.paused = 0;
  item.tone_r = item.tone_g = item.tone_b = 100;
  return {};
}

void PartsManager::drop_frames(std::uint8_t parts_id) {
  items_[parts_id].texture.frames.clear();
  items_[parts_id].paused = 0;
}

void PartsManager::color_tone(std::uint8_t parts_id, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  NvsgTexture::color_tone(items_[parts_id], r, g, b);
}

// [SECTION] Timed switches

void PartsManager::give_slot_back(std::uint8_t slot) {
  if (free_top_ == 0) return;  // a full stack: the slot is not recorded
  // With free_top_ at 3, giving back slot 1 makes it 2 and stores 1 there, so the next start takes
  // slot 1 again.
  free_top_ -= 1;
  free_stack_[free_top_] = slot;
}

void PartsManager::stop_motion(std::uint8_t parts_id) {
  for (auto& m : motions_) {
    if (m.active == 1 && m.parts_id == parts_id) {
      m.active = 0;
      give_slot_back(m.slot);
      return;
    }
  }
}

void PartsManager::start_motion(std::uint8_t parts_id, std::uint8_t entry, std::uint32_t duration_ms) {
  // Stopping first frees the old slot, so a restart works even with all eight busy, and starts
  // leave a parts id with one running switch at most.
  stop_motion(parts_id);
  if (free_top_ >= free_stack_.size()) return;
  std::uint8_t slot = free_stack_[free_top_];
  // Checked before free_top_ moves, so a refused start takes nothing from the stack.
  if (slot >= motions_.size()) return;
  free_top_ += 1;
  motions_[slot] = PartsMotionEntry{0, duration_ms, parts_id, entry, slot, 1};
}

bool PartsManager::motion_running(std::uint8_t parts_id) const {
  return std::any_of(motions_.begin(), motions_.end(),
                     [&](const PartsMotionEntry& m) { return m.active == 1 && m.parts_id == parts_id; });
}

void PartsManager::update_motions(std::uint32_t elapsed_ms,
                                  std::vector<std::pair<std::uint8_t, std::uint8_t>>& ended) {
  // A switch with duration 0 also waits for the first update with time in it.
  if (elapsed_ms == 0) return;
  for (auto& m : motions_) {
    if (m.active != 1) continue;
    // A paused item's switch keeps its slot and its elapsed time.
    if (m.parts_id < items_.size() && items_[m.parts_id].paused == 1) continue;
    // Added in 64 bits and capped, because a wrapped 32-bit sum would come out small and the
    // switch would start waiting again.
    std::uint64_t sum = std::uint64_t{m.elapsed} + elapsed_ms;
    m.elapsed =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    if (m.elapsed >= m.duration) {
      m.active = 0;
      give_slot_back(m.slot);
      // The frame is not copied here; the caller gets the pair and can make the switch with
      // select. Pairs are added after those already in `ended`.
      ended.emplace_back(m.parts_id, m.target_entry);
    }
  }
}

// [SECTION] Select

Result<void> PartsManager::select(std::span<GraphBuff> graphs, std::uint8_t parts_id, std::uint8_t entry,
                                  const PackReader& reader) const {
  PerfRegion region(26);
  if (perf_clock() != nullptr) perf_diag(fmt::format("parts select id={} entry={}", parts_id, entry));
  if (parts_id >= items_.size()) return {};
  const PartsItem& item = items_[parts_id];
  // These cases count as success and leave the graph untouched; a load_graph failure is the error
  // this method passes on.
  if (item.loaded != 1 || entry >= item.texture.frame_count || item.graph_id >= graphs.size()) return {};
  GraphBuff& graph = graphs[item.graph_id];
  if (graph.loaded != 1) return {};
  VELK_TRY_VOID(graph.load_graph(reader));
  const NvsgTexture& t = item.texture;
  // With offset_x 100 and width 200 the graph must be at least 300 wide. The sums are made in 32
  // bits so that they do not wrap in a narrower type.
  if (std::uint32_t{graph.width} < std::uint32_t{t.offset_x} + t.width ||
      std::uint32_t{graph.height} < std::uint32_t{t.offset_y} + t.height) {
    return {};  // a frame that does not fit whole is not drawn at all
  }
  auto frame = t.frame_to_image(entry);
  if (!frame) return {};
  if (graph.image) {
    // A failed copy leaves the pixels as they were; the graph is re-uploaded anyway.
    (void)copy_rect_clipped(*frame, 0, 0, t.width, t.height, *graph.image, t.offset_x, t.offset_y);
  }
  // These are set even when there was no image to copy into or the copy failed.
  graph.restorable = 0;
  graph.modified = 1;
  graph.generation += 1;
  return {};
}

// [SECTION] Snapshot

std::vector<PartsItemSnapshotV1> parts_items_to_snapshots(std::span<const PartsItem> items) {
  std::vector<PartsItemSnapshotV1> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    out.push_back({item.graph_id, item.tone_r, item.tone_g, item.tone_b, item.paused != 0, item.path,
                   item.loaded != 0});
  }
  return out;
}

// Pixels are not saved: an item is recorded by its path and tone, and apply_snapshot_v1 decodes
// the file again.
PartsManagerSnapshotV1 PartsManager::capture_snapshot_v1() const {
  PartsManagerSnapshotV1 s;
  s.items = parts_items_to_snapshots(items_);
  for (const auto& m : motions_)
    s.motions.push_back({m.active != 0, m.parts_id, m.target_entry, m.slot, m.elapsed, m.duration});
  s.free_slots = free_stack_;
  s.top = free_top_;
  return s;
}

Result<void> PartsManager::apply_snapshot_v1(const PartsManagerSnapshotV1& s, const PackReader& reader) {
  if (s.items.size() != items_.size()) items_.assign(std::max(kPartsCount, s.items.size()), PartsItem{});
  if (s.motions.size() != motions_.size())
    motions_.assign(std::max(kPartsMotionCount, s.motions.size()), PartsMotionEntry{});
  for (std::size_t i = 0; i < items_.size() && i < s.items.size(); ++i) {
    const PartsItemSnapshotV1& saved = s.items[i];
    PartsItem& item = items_[i];
    item.graph_id = saved.graph_id;
    item.tone_r = saved.tone_r;
    item.tone_g = saved.tone_g;
    item.tone_b = saved.tone_b;
    item.path = saved.path;
    item.texture = NvsgTexture{};
    item.loaded = 0;
    if (saved.loaded != 0 && !saved.path.empty()) {
      VELK_TRY_VOID(reader.load("image", saved.path, [&](const std::vector<std::uint8_t>& bytes) {
        return load(static_cast<std::uint8_t>(i), saved.path, bytes);
      }));
      // load has just reset the tone to 100 and set loaded to 1; color_tone needs that 1, and the
      // saved tone has to come after the reset.
      NvsgTexture::color_tone(item, saved.tone_r, saved.tone_g, saved.tone_b);
    }
    item.loaded = saved.loaded ? 1 : 0;
    // Set after load, which clears the flag.
    item.paused = saved.paused ? 1 : 0;
  }
  for (std::size_t i = 0; i < motions_.size() && i < s.motions.size(); ++i) {
    const auto& m = s.motions[i];
    motions_[i] = PartsMotionEntry{m.elapsed, m.duration, m.parts_id,
                                   m.entry,   m.slot,     m.active ? std::uint8_t{1} : std::uint8_t{0}};
  }
  // The stack and the entries must come from the same record, or a running entry's slot could be
  // handed out again.
  free_stack_ = s.free_slots;
  free_top_ = s.top;
  return {};
}

}  // namespace velk
