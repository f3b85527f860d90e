// Plane buffers shared by the video decoders of a process: a decoder takes its
// working pictures' planes from here when it opens and gives them back when it
// closes, so a player opening one movie after another (or a clip again) reuses
// memory the process already touched instead of faulting in fresh pages for
// every picture buffer. The store is bounded; buffers beyond the bound are freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/yuv_frame.hpp"

namespace wmv {

// Bytes the store keeps at most (about twenty 1280x720 pictures).
inline constexpr size_t kPlanePoolMaxBytes = size_t{32} << 20;

// A buffer of exactly `size` bytes whose contents are unspecified (a
// freshly allocated one is zeroed): for planes every picture writes whole.
std::vector<uint8_t> take_plane(size_t size);
// Keeps the buffer for a later take_plane (the oldest kept buffers are
// freed past the bound); empty buffers are ignored. `plane` is left empty.
void give_plane(std::vector<uint8_t>& plane);

// A width x height working picture (planes of width*height and a quarter
// of it each) from the store, its samples unspecified.
YuvFrame take_frame(uint32_t width, uint32_t height);
void give_frame(YuvFrame& frame);

// Bytes the store holds now (for tests).
size_t plane_pool_bytes();

}  // namespace wmv
