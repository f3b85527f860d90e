// WMA Pro inter-channel decorrelation: the channel groups of a subframe, their transform
// matrices (stereo rule, default matrices, coded rotations) and the inverse transform
// applied to the spectral coefficients band by band.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace wmv {

inline constexpr unsigned kWmaProMaxGroupChannels = 8;
inline constexpr float kWmaProStereoNoTransformGain = 1.4140625f;  // 181/128

struct WmaProChannelGroup {
  unsigned num_channels = 0;
  std::array<std::uint8_t, kWmaProMaxGroupChannels> channels{};  // decoder indices, join order
  // num_channels x num_channels, row-major (row k belongs to the k-th channel of the group).
  std::array<float, kWmaProMaxGroupChannels * kWmaProMaxGroupChannels> matrix{};
  bool transform = false;
  std::array<bool, 29> band_transform{};

  float& at(unsigned row, unsigned column) { return matrix[row * num_channels + column]; }
  float at(unsigned row, unsigned column) const { return matrix[row * num_channels + column]; }
};

// The two-channel group rule: rows (x, -x) and (x, x), x = 1.0 in a stereo decoder and
// 0.70703125 when the decoder has more channels.
void set_stereo_matrix(WmaProChannelGroup& group, bool stereo_decoder);

// The default matrix of n = 1..6 channels (row-major, n * n values).
std::span<const float> default_matrix(unsigned n);

// A coded rotation matrix: n(n-1)/2 six-bit angle indices and n diagonal sign bits
// (1 = +1.0, 0 = -1.0), combined by successive Givens rotations in single precision.
void build_rotation_matrix(WmaProChannelGroup& group, std::span<const std::uint8_t> angles,
                           std::span<const std::uint8_t> signs);

// Undoes the decorrelation of every group with the transform on. channel_coefs[c] points at
// the first of `length` coefficients of decoder channel c. Bands cover [offsets[j],
// offsets[j + 1]) clipped to `length`.
void inverse_channel_transform(std::span<const WmaProChannelGroup> groups,
                               std::span<float* const> channel_coefs, unsigned length,
                               std::span<const std::uint16_t> band_offsets, unsigned num_bands,
                               bool stereo_decoder);

}  // namespace wmv
