/*
 * Turns the gaiji store into save records and back by treating each mask as a small graph image.
 * On capture a mask becomes a record of white RGBA8 pixels with the mask in the alpha byte. On
 * restore that record goes through GraphBuff::apply_snapshot_v1 into a temporary graph, and
 * extract_mask takes the last byte of each pixel as the mask again. Size and offsets travel in the
 * record beside the pixels.
 */
#include "subsystem/resources/gaiji_save.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace velk {

namespace {

GraphBuffSnapshotV1 graph_record_of(const GaijiMask& mask) {
  GraphBuffSnapshotV1 g;
  g.tone_r = g.tone_g = g.tone_b = 100;
  g.loaded = true;
  g.offset_x = static_cast<std::uint16_t>(mask.offset_x);
  g.offset_y = static_cast<std::uint16_t>(mask.offset_y);
  // The display size is filled in as well: a restore hands it to update_from_buff, which refuses a
  // zero.
  g.width = g.display_width = static_cast<std::uint16_t>(mask.width);
  g.height = g.display_height = static_cast<std::uint16_t>(mask.height);
  g.kind = kGraphFileMask1;
  // An empty image has no pixels to store: a buffer of no size cannot be loaded back.
  const std::size_t count = std::size_t{mask.width} * mask.height;
  // With neither pixels nor a path the record restores as a cleared graph, which gaiji_mask_of
  // turns into an empty mask.
  if (count == 0 || mask.alpha.size() != count) return g;
  std::vector<std::uint8_t> rgba(count * 4, 255);
  for (std::size_t i = 0; i < count; ++i) rgba[i * 4 + 3] = mask.alpha[i];
  g.pixels = std::move(rgba);
  return g;
}

}  // namespace

GaijiMask gaiji_mask_of(const GraphBuff& graph) {
  GaijiMask mask;
  if (auto alpha = extract_mask(graph)) {
    mask.width = alpha->width;
    mask.height = alpha->height;
    mask.offset_x = alpha->offset_x;
    mask.offset_y = alpha->offset_y;
    mask.alpha = std::move(alpha->bytes);
  }
  return mask;
}

std::vector<GaijiEntrySnapshotV1> capture_gaiji_snapshot(const GaijiStore& store) {
  std::vector<const std::string*> codes;
  for (const auto& [code, sizes] : store.entries()) codes.push_back(&code);
  std::ranges::sort(codes, [](const std::string* a, const std::string* b) { return *a < *b; });
  std::vector<GaijiEntrySnapshotV1> records;
  for (const std::string* code : codes) {
    for (const auto& [size, entry] : store.entries().at(*code))
      records.push_back(GaijiEntrySnapshotV1{*code, size, graph_record_of(entry.mask)});
  }
  return records;
}

Result<GaijiStore> restore_gaiji_store(const std::vector<GaijiEntrySnapshotV1>& records,
                                       const PackReader& reader) {
  GaijiStore store;
  for (const auto& record : records) {
    GraphBuff image;
    VELK_TRY_VOID(image.apply_snapshot_v1(record.graph, reader));
    store.insert(record.code, record.size, GaijiEntry{record.code, record.size, gaiji_mask_of(image)});
  }
  return store;
}

}  // namespace velk
