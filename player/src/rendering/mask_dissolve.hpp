// Mask dissolve: turns the rule image (the dissolve mask graph) and the screen
// dissolve's progress into the RGBA8 dissolve image drawn over the whole
// screen: the snapshot of the old screen (MaskFadeIn, MaskFadeInOut) or black
// (MaskFadeOut), with an alpha per pixel from the rule value and the level.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "subsystem/resources/hzc1/cpu_image.hpp"
#include "subsystem/resources/motion_manager/mod.hpp"

namespace velk::rendering {

inline constexpr std::uint8_t kDissolveMaskFadeIn = 4;
inline constexpr std::uint8_t kDissolveMaskFadeInOut = 5;
inline constexpr std::uint8_t kDissolveMaskFadeOut = 6;

// The level: the kind family and the progress in one number (0x8000 marks MaskFadeIn).
std::uint16_t mask_dissolve_level(std::uint8_t kind, float progress);
// The alpha for each rule value at a level.
std::array<std::uint8_t, 256> mask_dissolve_alpha_table(std::uint8_t kind, std::uint16_t level);

class MaskDissolve {
 public:
  void update(const MotionManager& scene);
  // The read-back frame and the dissolve serial it was taken for.
  void set_snapshot(CpuImage snapshot, std::uint32_t serial);

  const std::optional<CpuImage>& image() const { return image_; }
  std::uint64_t revision() const { return revision_; }
  bool has_snapshot_for(std::uint32_t serial) const {
    return snapshot_.has_value() && snapshot_id_ == serial;
  }

 private:
  void drop_image();
  bool rebuild(const MotionManager& scene, bool usable_snapshot);

  std::optional<CpuImage> image_;
  std::vector<std::uint8_t> mask_;
  std::optional<std::string> mask_path_;
  std::uint64_t mask_generation_ = 0;
  bool had_snapshot_ = false;
  std::uint32_t built_snapshot_id_ = 0;
  std::uint32_t snapshot_id_ = 0;
  std::optional<CpuImage> snapshot_;
  std::uint64_t revision_ = 0;
  std::uint16_t last_level_ = 0;
};

}  // namespace velk::rendering
