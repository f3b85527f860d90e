// WMA Pro channel groups: stereo rule, default and rotation matrices, and the inverse
// transform band by band.
#include "wma/pro/channel_transform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "wma/pro/tables.hpp"

namespace wmv {
namespace {

// Appends the channels in list order, with num_channels serving as the write index. That order
// matters: position i in the list is row and column i of the group's matrix, whatever the channel
// number is. The matrix and the transform flags are left for the caller to set.
WmaProChannelGroup group_of(std::initializer_list<std::uint8_t> channels) {
  WmaProChannelGroup g;
  for (std::uint8_t c : channels) g.channels[g.num_channels++] = c;
  return g;
}

// Two bands: [0, 2) and [2, 4).
constexpr std::uint16_t kOffsets[] = {0, 2, 4};

TEST(WmaProChannelTransform, StereoDecoderUsesUnitRows) {
  WmaProChannelGroup g = group_of({0, 1});
  set_stereo_matrix(g, true);
  g.transform = true;
  g.band_transform = {true, true};
  std::vector<float> left = {1, 2, 3, 4}, right = {0.5f, -1, 0, 2};
  float* coefs[] = {left.data(), right.data()};
  // coefs has one pointer per decoder channel, and the group's channel numbers index it. The
  // results overwrite the inputs, so both outputs of a coefficient must come from the old pair:
  // for coefficient 0, 1 - 0.5 = 0.5 and 1 + 0.5 = 1.5.
  inverse_channel_transform({&g, 1}, coefs, 4, kOffsets, 2, true);
  EXPECT_EQ(left, (std::vector<float>{0.5f, 3, 3, 2}));   // a - b
  EXPECT_EQ(right, (std::vector<float>{1.5f, 1, 3, 6}));  // a + b
}

TEST(WmaProChannelTransform, TwoChannelGroupOfASixChannelDecoderUsesHalfSqrt2) {
  WmaProChannelGroup g = group_of({4, 5});
  set_stereo_matrix(g, false);
  // 0.70703125 is 181/256, which a float holds exactly, so the matrix and the products below can
  // be compared without a tolerance.
  EXPECT_EQ(g.at(0, 0), 0.70703125f);
  EXPECT_EQ(g.at(0, 1), -0.70703125f);
  EXPECT_EQ(g.at(1, 0), 0.70703125f);
  EXPECT_EQ(g.at(1, 1), 0.70703125f);
  g.transform = true;
  g.band_transform = {true, false};
  std::vector<std::vector<float>> ch(6, std::vector<float>{1, 1, 1, 1});
  ch[5] = {1, 1, 1, 1};
  std::vector<float*> coefs;
  for (auto& c : ch) coefs.push_back(c.data());
  inverse_channel_transform({&g, 1}, coefs, 4, kOffsets, 2, false);
  // All inputs are 1, so row 0 gives 0.70703125 - 0.70703125 = 0 and row 1 gives 2 * 0.70703125 =
  // 1.4140625.
  EXPECT_EQ(ch[4][0], 0.0f);
  EXPECT_EQ(ch[5][0], 1.4140625f);
  // Band flag off in a six-channel decoder: unchanged.
  EXPECT_EQ(ch[4][2], 1.0f);
  EXPECT_EQ(ch[5][3], 1.0f);
  EXPECT_EQ(ch[0][0], 1.0f);  // not in the group
}

// In a two-channel decoder a band whose flag is off is still scaled, by 1.4140625 (181/128). The
// unit rows are larger than the 0.70703125 rows by about the same factor, so both kinds of band
// stay at one level. Band 1 has its flag on and gets 1 - 1 = 0 and 1 + 1 = 2, with no extra
// scaling.
TEST(WmaProChannelTransform, StereoBandFlagOffScalesBothChannels) {
  WmaProChannelGroup g = group_of({0, 1});
  set_stereo_matrix(g, true);
  g.transform = true;
  g.band_transform = {false, true};
  std::vector<float> left = {2, 4, 1, 1}, right = {8, 16, 1, 1};
  float* coefs[] = {left.data(), right.data()};
  inverse_channel_transform({&g, 1}, coefs, 4, kOffsets, 2, true);
  EXPECT_EQ(left[0], 2 * 1.4140625f);
  EXPECT_EQ(left[1], 4 * 1.4140625f);
  EXPECT_EQ(right[0], 8 * 1.4140625f);
  EXPECT_EQ(right[1], 16 * 1.4140625f);
  EXPECT_EQ(left[2], 0.0f);
  EXPECT_EQ(right[2], 2.0f);
}

// Turning the transform off for the whole group also skips the 1.4140625 scaling, unlike turning
// off a single band's flag.
TEST(WmaProChannelTransform, GroupWithTransformOffIsUntouched) {
  WmaProChannelGroup g = group_of({0, 1});
  set_stereo_matrix(g, true);
  g.transform = false;
  std::vector<float> left = {2, 4, 1, 1}, right = {8, 16, 1, 1};
  float* coefs[] = {left.data(), right.data()};
  inverse_channel_transform({&g, 1}, coefs, 4, kOffsets, 2, true);
  EXPECT_EQ(left, (std::vector<float>{2, 4, 1, 1}));
  EXPECT_EQ(right, (std::vector<float>{8, 16, 1, 1}));
}

TEST(WmaProChannelTransform, BandsClipToTheSubframeLength) {
  WmaProChannelGroup g = group_of({0, 1});
  set_stereo_matrix(g, true);
  g.transform = true;
  g.band_transform = {true, true};
  std::vector<float> left = {1, 1, 1, 7}, right = {1, 1, 1, 7};
  float* coefs[] = {left.data(), right.data()};
  // The length of 3 cuts band [2, 4) down to coefficient 2 alone. Coefficient 3 must keep its 7,
  // because it lies past the end of the subframe.
  inverse_channel_transform({&g, 1}, coefs, 3, kOffsets, 2, true);
  EXPECT_EQ(left, (std::vector<float>{0, 0, 0, 7}));
  EXPECT_EQ(right, (std::vector<float>{2, 2, 2, 7}));
}

TEST(WmaProChannelTransform, DefaultMatrixOfFiveAppliesRowByRow) {
  const auto m = default_matrix(5);
  ASSERT_EQ(m.size(), 25u);
  EXPECT_EQ(m[0], 0.445312f);
  EXPECT_EQ(m[24], 0.195312f);
  EXPECT_EQ(default_matrix(6)[0], 0.410156f);
  EXPECT_EQ(default_matrix(3)[8], -0.816406f);
  // An empty result means there is no default matrix for that many channels, so a caller has to
  // check for it before copying.
  EXPECT_TRUE(default_matrix(7).empty());

  // The group leaves out channel 3, so from there on the position in the group and the channel
  // number differ: position 3 is channel 4.
  WmaProChannelGroup g = group_of({0, 1, 2, 4, 5});
  std::copy(m.begin(), m.end(), g.matrix.begin());
  g.transform = true;
  g.band_transform = {true, true};
  // Channel c holds the unit vector e_c in coefficient 0: the output is column c.
  std::vector<std::vector<float>> ch(6, std::vector<float>(4, 0.0f));
  const std::uint8_t members[] = {0, 1, 2, 4, 5};
  ch[members[3]][0] = 1.0f;
  std::vector<float*> coefs;
  for (auto& c : ch) coefs.push_back(c.data());
  inverse_channel_transform({&g, 1}, coefs, 4, kOffsets, 2, false);
  // With only position 3 non-zero, output k is row k times that unit vector, m[k * 5 + 3]. A
  // transposed matrix would give m[3 * 5 + k] and fail here.
  for (unsigned k = 0; k < 5; ++k) EXPECT_EQ(ch[members[k]][0], m[k * 5 + 3]) << k;
  EXPECT_EQ(ch[3][0], 0.0f);
}

TEST(WmaProChannelTransform, RotationOfTwoChannels) {
  WmaProChannelGroup g = group_of({0, 1});
  const std::uint8_t zero_angle[] = {0};
  const std::uint8_t plus[] = {1, 1};
  // A zero angle does not give the identity. The signs set a diagonal of +1 or -1, then each
  // column (x, y) becomes (x * s - y * c, x * c + y * s), so s = 0 and c = 1 turn (1, 0) into (0,
  // 1) and (0, 1) into (-1, 0).
  build_rotation_matrix(g, zero_angle, plus);
  // a = 0: s = 0, c = 1.
  EXPECT_EQ(g.at(0, 0), 0.0f);
  EXPECT_EQ(g.at(0, 1), -1.0f);
  EXPECT_EQ(g.at(1, 0), 1.0f);
  EXPECT_EQ(g.at(1, 1), 0.0f);

  const std::uint8_t quarter[] = {16};  // 16 * pi / 64 = pi / 4
  const std::uint8_t signs[] = {1, 0};
  build_rotation_matrix(g, quarter, signs);
  // The expected sine and cosine are computed in float, since EXPECT_EQ leaves no room for the
  // rounding difference a double calculation could bring. The factor 0.015625 is 1/64.
  const float s = std::sin(16.0f * float(M_PI) * 0.015625f);
  const float c = std::cos(16.0f * float(M_PI) * 0.015625f);
  EXPECT_EQ(g.at(0, 0), s);
  EXPECT_EQ(g.at(1, 0), c);
  EXPECT_EQ(g.at(0, 1), 1.0f * c);   // 0 * s - (-1) * c
  EXPECT_EQ(g.at(1, 1), -1.0f * s);  // 0 * c + (-1) * s
}

// Each pair of channels has one angle, so n channels need n * (n - 1) / 2 of them (28 for eight),
// plus one sign per channel. Rotations and sign flips keep rows at unit length and at right
// angles, so the product of the matrix and its transpose must be the identity. The tolerance
// covers float rounding that builds up over the rotations.
TEST(WmaProChannelTransform, RotationMatricesAreOrthogonal) {
  for (unsigned n = 2; n <= 8; ++n) {
    WmaProChannelGroup g;
    g.num_channels = n;
    std::vector<std::uint8_t> angles(n * (n - 1) / 2), signs(n);
    // Spreads the angles over the 6-bit range 0..63 in a fixed pattern: 5, 28, 51, 10 and so on.
    for (std::size_t i = 0; i < angles.size(); ++i) angles[i] = std::uint8_t((i * 23 + 5) % 64);
    for (std::size_t i = 0; i < n; ++i) signs[i] = std::uint8_t(i % 3 != 1);
    build_rotation_matrix(g, angles, signs);
    for (unsigned r = 0; r < n; ++r) {
      for (unsigned q = 0; q < n; ++q) {
        double dot = 0;
        for (unsigned k = 0; k < n; ++k) dot += double(g.at(r, k)) * g.at(q, k);
        EXPECT_NEAR(dot, r == q ? 1.0 : 0.0, 1e-5) << "n=" << n << " rows " << r << "," << q;
      }
    }
  }
}

}  // namespace
}  // namespace wmv
