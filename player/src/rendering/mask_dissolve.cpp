/*
 * Each update compares the scene's dissolve with what the image was last built from and does the
 * least work that brings it up to date: nothing, new alpha bytes, or a full rebuild. The cached
 * mask holds one rule value per image pixel, so a change of progress costs one table lookup per
 * pixel. A kind that needs a snapshot has no image until set_snapshot delivers one with the
 * dissolve's serial. The revision grows with each rewrite of the alpha.
 */
#include "rendering/mask_dissolve.hpp"

#include <algorithm>
#include <cmath>

namespace velk::rendering {

namespace {

bool is_mask_kind(std::uint8_t kind) { return kind >= kDissolveMaskFadeIn && kind <= kDissolveMaskFadeOut; }
bool needs_snapshot(std::uint8_t kind) {
  return kind == kDissolveMaskFadeIn || kind == kDissolveMaskFadeInOut;
}

std::uint16_t level_from(float value) {
  float clamped = std::min(std::max(value, 0.0f), 65535.0f);
  return static_cast<std::uint16_t>(std::trunc(clamped));
}

}  // namespace

std::uint16_t mask_dissolve_level(std::uint8_t kind, float progress) {
  // NaN is replaced first because it would pass through both clamps and reach the integer
  // conversion, which is undefined for it.
  float p = std::isnan(progress) ? 0.0f : std::clamp(progress, 0.0f, 1.0f);
  if (kind == kDissolveMaskFadeIn)
    return static_cast<std::uint16_t>(level_from((1.0f - p) * 255.0f) | 0x8000);
  // The range is twice 255: level 0 makes alpha 0 everywhere, 255 gives the rule value itself and
  // 510 makes every pixel opaque.
  return level_from(p * 510.0f + 0.5f);
}

std::array<std::uint8_t, 256> mask_dissolve_alpha_table(std::uint8_t kind, std::uint16_t level) {
  std::array<std::uint8_t, 256> table{};
  for (int m = 0; m < 256; ++m) {
    if (kind == kDissolveMaskFadeIn) {
      // Progress 0.25 gives 191 in the low byte, so rule values from 191 up are opaque and the
      // rest clear.
      table[static_cast<std::size_t>(m)] = m >= (level & 0xFF) ? 255 : 0;
    } else {
      table[static_cast<std::size_t>(m)] =
          static_cast<std::uint8_t>(std::clamp(m + int{level} - 255, 0, 255));
    }
  }
  return table;
}

void MaskDissolve::set_snapshot(CpuImage snapshot, std::uint32_t serial) {
  snapshot_ = std::move(snapshot);
  snapshot_id_ = serial;
}

void MaskDissolve::drop_image() {
  image_.reset();
  mask_.clear();
  // Without a path the next update cannot take the cache as valid and has to rebuild.
  mask_path_.reset();
}

void MaskDissolve::update(const MotionManager& scene) {
  const DissolveState& dissolve = scene.dissolve;
  const std::uint8_t kind = dissolve.kind;
  const bool usable_snapshot =
      needs_snapshot(kind) && snapshot_.has_value() && snapshot_id_ == dissolve.serial;
  const GraphBuff& graph = scene.dissolve_mask_graph;
  if (!graph.image.has_value() || !is_mask_kind(kind)) {
    drop_image();
    // A missing rule image alone keeps the snapshot; it is freed once the kind is no mask
    // dissolve.
    if (!is_mask_kind(kind)) snapshot_.reset();
    return;
  }
  if (needs_snapshot(kind) && !usable_snapshot) {
    drop_image();
    return;
  }
  const std::uint16_t level = mask_dissolve_level(kind, dissolve.progress);
  bool valid = mask_path_.has_value() && *mask_path_ == graph.path && mask_generation_ == graph.generation &&
               had_snapshot_ == usable_snapshot && (!usable_snapshot || built_snapshot_id_ == snapshot_id_);
  if (valid && level == last_level_ && image_.has_value()) return;
  if (!valid && !rebuild(scene, usable_snapshot)) return;

  const auto table = mask_dissolve_alpha_table(kind, level);
  std::size_t count = std::min(image_->pixel_count(), mask_.size());
  std::uint8_t* pixels = image_->pixels.data();
  for (std::size_t i = 0; i < count; ++i) pixels[i * 4 + 3] = table[mask_[i]];
  last_level_ = level;
  revision_ += 1;
}

bool MaskDissolve::rebuild(const MotionManager& scene, bool usable_snapshot) {
  const GraphBuff& graph = scene.dissolve_mask_graph;
  auto alpha = extract_mask(graph);
  if (!alpha.has_value()) {
    drop_image();
    return false;
  }
  if (usable_snapshot) {
    const CpuImage& snap = *snapshot_;
    image_ = snap;
    const std::uint64_t sw = snap.width, sh = snap.height, mw = alpha->width, mh = alpha->height;
    mask_.assign(snap.pixel_count(), 0);
    for (std::uint64_t y = 0; y < sh; ++y) {
      // Nearest sampling; dividing before the multiplication by mw keeps row at the start of a
      // mask row. With mask width 640 and snapshot width 1280, x 101 reads column 50.
      std::uint64_t row = y * mh / sh * mw;
      for (std::uint64_t x = 0; x < sw; ++x) {
        std::uint64_t src = row + x * mw / sw;
        mask_[y * sw + x] = src < alpha->bytes.size() ? alpha->bytes[src] : 0;
      }
    }
  } else {
    CpuImage black;
    black.layout = PixelLayout::Rgba8;
    black.width = alpha->width;
    black.height = alpha->height;
    black.pixels.assign(std::size_t{alpha->width} * alpha->height * 4, 0);
    image_ = std::move(black);
    mask_ = std::move(alpha->bytes);
  }
  mask_path_ = graph.path;
  mask_generation_ = graph.generation;
  had_snapshot_ = usable_snapshot;
  built_snapshot_id_ = snapshot_id_;
  return true;
}

}  // namespace velk::rendering
