// WMA Pro inverse channel transform and matrix construction.
#include "wma/pro/channel_transform.hpp"

#include <algorithm>
#include <cmath>

#include "wma/pro/tables.hpp"

namespace wmv {

// Requires num_channels to be 2 already, since at() uses it as the row stride. With more than two
// decoder channels, x is 181/256.
void set_stereo_matrix(WmaProChannelGroup& group, bool stereo_decoder) {
  const float x = stereo_decoder ? 1.0f : 0.70703125f;
  group.at(0, 0) = x;
  group.at(0, 1) = -x;
  group.at(1, 0) = x;
  group.at(1, 1) = x;
}

// Gives an empty span for n outside 1..6, so callers must check before indexing.
std::span<const float> default_matrix(unsigned n) {
  if (n < 1 || n > 6) return {};
  return std::span<const float>(wmapro_tables::kDefaultMatrices)
      .subspan(unsigned(wmapro_tables::kDefaultMatrixOffset[n]), n * n);
}

void build_rotation_matrix(WmaProChannelGroup& group, std::span<const std::uint8_t> angles,
                           std::span<const std::uint8_t> signs) {
  const unsigned n = group.num_channels;
  std::fill(group.matrix.begin(), group.matrix.end(), 0.0f);
  // Starting from a signed diagonal leaves row k with only its own column filled until step k
  // mixes it.
  for (unsigned k = 0; k < n; ++k) group.at(k, k) = signs[k] ? 1.0f : -1.0f;
  const float pi = float(M_PI);
  unsigned offset = 0;
  for (unsigned k = 1; k < n; ++k) {
    for (unsigned x = 0; x < k; ++x) {
      // An index is a multiple of pi/64: 32 gives a quarter turn, which leaves both rows as they
      // are, while 0 turns (p, q) into (-q, p).
      const float a = float(angles[offset + x]) * pi * 0.015625f;
      const float s = std::sin(a);
      const float c = std::cos(a);
      // Columns beyond k are still zero in both rows, so the rotation can stop there.
      for (unsigned y = 0; y <= k; ++y) {
        const float p = group.at(x, y);
        const float q = group.at(k, y);
        group.at(x, y) = p * s - q * c;
        group.at(k, y) = p * c + q * s;
      }
    }
    // Pair (k, x) reads angle k(k-1)/2 + x; for k = 3 that is 3, 4 and 5.
    offset += k;
  }
}

void inverse_channel_transform(std::span<const WmaProChannelGroup> groups,
                               std::span<float* const> channel_coefs, unsigned length,
                               std::span<const std::uint16_t> band_offsets, unsigned num_bands,
                               bool stereo_decoder) {
  std::array<float, kWmaProMaxGroupChannels> d{};
  for (const WmaProChannelGroup& g : groups) {
    if (!g.transform) continue;
    const unsigned n = g.num_channels;
    std::array<float*, kWmaProMaxGroupChannels> ch{};
    for (unsigned m = 0; m < n; ++m) ch[m] = channel_coefs[g.channels[m]];
    for (unsigned j = 0; j < num_bands; ++j) {
      // Clipping both ends makes a band beyond `length` empty; band_offsets must hold num_bands +
      // 1 entries.
      const unsigned start = std::min<unsigned>(band_offsets[j], length);
      const unsigned end = std::min<unsigned>(band_offsets[j + 1], length);
      if (g.band_transform[j]) {
        for (unsigned y = start; y < end; ++y) {
          // The inputs are copied first because the rows below overwrite the same coefficients in
          // place.
          for (unsigned m = 0; m < n; ++m) d[m] = ch[m][y];
          for (unsigned k = 0; k < n; ++k) {
            float sum = 0.0f;
            const float* row = &g.matrix[k * n];
            for (unsigned m = 0; m < n; ++m) sum += row[m] * d[m];
            ch[k][y] = sum;
          }
        }
      } else if (stereo_decoder) {
        // Transformed stereo bands use x = 1.0 rather than about 0.707, so untransformed ones are
        // raised by about the square root of two to match.
        for (unsigned m = 0; m < n; ++m)
          for (unsigned y = start; y < end; ++y) ch[m][y] *= kWmaProStereoNoTransformGain;
      }
    }
  }
}

}  // namespace wmv
