// DecodedAudio: what one WMA decode call returns (WMA v1/v2 and WMA Pro).
#pragma once

#include <cstdint>
#include <vector>

namespace wmv {

struct DecodedAudio {
  std::vector<float> samples;  // interleaved, channel 0 first in each sample frame
  uint32_t pts = 0;            // milliseconds: time of the media object that began these bytes
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

}  // namespace wmv
