// Pixel operations of the MPEG movie path: YCbCr (BT.601, limited range) to RGBA8 is
// MpegFrame::to_rgba (video/frame.hpp); nearest-neighbour scaling of RGBA8 pictures here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "video/frame.hpp"

namespace qo_mpeg2 {

// Resizes RGBA8 pixels by nearest-neighbour sampling; sizes of 0 are taken as 1.
std::vector<std::uint8_t> scale_rgba_nearest(std::span<const std::uint8_t> src, std::uint32_t src_width,
                                             std::uint32_t src_height, std::uint32_t dst_width,
                                             std::uint32_t dst_height);

}  // namespace qo_mpeg2
