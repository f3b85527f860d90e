// VC-1 intensity compensation (SMPTE 421M 8.3.8, LUMSCALE/LUMSHIFT) and
// range reduction (RANGEREDFRM, 8.1.1.x) sample remappings.
#pragma once

#include <cstdint>

#include "api/yuv_frame.hpp"

namespace wmv {

void apply_intensity_compensation(YuvFrame& pic, int lumscale, int lumshift);
// Every sample s becomes (s >> 1) + 64.
void range_reduce_picture(YuvFrame& pic);
// Every sample s becomes clamp(2 s - 128): the inverse mapping, used for the
// output of range-reduced pictures and for references of full-range pictures.
void range_expand_picture(YuvFrame& pic);

}  // namespace wmv
