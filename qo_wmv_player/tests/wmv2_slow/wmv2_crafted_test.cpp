// Pictures that ffmpeg's WMV2 encoder never writes, checked against ffmpeg's
// decode. Each crafted picture replaces a P object of the same size in an
// ffmpeg-made file in place, so the ASF structure stays valid.
//  - Four-tap ("mspel") motion compensation: the encoder never sets the
//    P-picture mc_filter bit, so every macroblock is made inter, without
//    residual, with random motion vectors up to +-63 half samples (reaching
//    past every border) and random half-shift bits, in pictures of both
//    rounding parities.
//  - The left/top motion-vector predictor choice bit.
//  - Whole-picture skips: P pictures whose row skip flags are all 1.
//  - Per-macroblock skip maps with the loop filter on, and the I pictures
//    that follow them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "wmv2_movie.hpp"
#include "wmv2_tables.hpp"

namespace {

namespace fs = std::filesystem;

class BitWriter {
 public:
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) bits_.push_back(static_cast<uint8_t>((value >> i) & 1));
  }
  std::vector<uint8_t> bytes(size_t size) const {
    std::vector<uint8_t> out(size, 0);
    for (size_t i = 0; i < bits_.size() && i / 8 < size; ++i)
      out[i / 8] = static_cast<uint8_t>(out[i / 8] | bits_[i] << (7 - i % 8));
    return out;
  }
  size_t size() const { return bits_.size(); }

 private:
  std::vector<uint8_t> bits_;
};

int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// The P-picture header after the skip map, for qscale 8 and the codec-private
// settings of ffmpeg's encoder: macroblock code table 0, the mc_filter bit,
// picture-wide transform type 0, AC coding set 0, DC and MV tables 0.
void put_secondary_header(BitWriter& w, bool mc_filter) {
  w.put(0, 1);                  // cbp table code 0 -> table 0 at qscale 8
  w.put(mc_filter ? 1 : 0, 1);  // mc_filter
  w.put(1, 1);                  // picture-wide transform type ...
  w.put(0, 1);                  // ... 0
  w.put(0, 1);                  // per_mb_tables 0
  w.put(0, 1);                  // coding set 0
  w.put(0, 1);                  // DC table 0
  w.put(0, 1);                  // MV table 0
}

// A P picture (qscale 8, mc_filter 1) for `mbw` x `mbh` macroblocks and the
// codec-private settings of ffmpeg's encoder (transform switch and per-MB
// table bits present, one slice, no left/top choice bit).
std::vector<uint8_t> craft_p_picture(size_t size, int mbw, int mbh, std::mt19937& rng, bool mc_filter = true,
                                     bool choice_allowed = false) {
  BitWriter w;
  w.put(1, 1);  // P
  w.put(8, 5);  // qscale
  w.put(0, 2);  // no skip map
  put_secondary_header(w, mc_filter);
  const wmv::wmv2_tables::Code inter = wmv::wmv2_tables::kPMbCodes[0][0x40];  // inter, no coded blocks
  std::uniform_int_distribution<int> step(-31, 31), coin(0, 1);
  std::vector<std::pair<int, int>> mv(static_cast<size_t>(mbw * mbh));
  for (int y = 0; y < mbh; ++y) {
    for (int x = 0; x < mbw; ++x) {
      auto at = [&](int xx, int yy) { return mv[static_cast<size_t>(yy * mbw + xx)]; };
      std::pair<int, int> a = x > 0 ? at(x - 1, y) : std::pair{0, 0};
      std::pair<int, int> b = y > 0 ? at(x, y - 1) : std::pair{0, 0};
      std::pair<int, int> c = (y > 0 && x + 1 < mbw) ? at(x + 1, y - 1) : std::pair{0, 0};
      std::pair<int, int> pred =
          y == 0 ? a : std::pair{median3(a.first, b.first, c.first), median3(a.second, b.second, c.second)};
      // Left/top choice bit: only in pictures without mc_filter.
      int choice = -1;
      if (choice_allowed && !mc_filter && y > 0 && x > 0 &&
          std::max(std::abs(a.first - b.first), std::abs(a.second - b.second)) >= 8) {
        choice = coin(rng);
        pred = choice ? b : a;
      }
      int vx = std::clamp(pred.first + step(rng), -63, 63);
      int vy = std::clamp(pred.second + step(rng), -63, 63);
      mv[static_cast<size_t>(y * mbw + x)] = {vx, vy};
      w.put(inter.code, inter.length);
      if (choice >= 0) w.put(static_cast<uint32_t>(choice), 1);
      w.put(0, 8);  // motion-vector escape of table 0, then 6-bit codes
      w.put(static_cast<uint32_t>(vx - pred.first + 32), 6);
      w.put(static_cast<uint32_t>(vy - pred.second + 32), 6);
      if (mc_filter && ((vx | vy) & 1)) w.put(static_cast<uint32_t>(coin(rng)), 1);
    }
  }
  EXPECT_LE((w.size() + 7) / 8, size);
  return w.bytes(size);
}

// A P picture (qscale 8, no mc_filter) with a skip map of one bit per
// macroblock (skip_type 1): each macroblock skipped with probability 1/2, the
// others inter with a zero vector and no residual. `skipped` receives the map.
std::vector<uint8_t> craft_skip_map_picture(size_t size, int mbw, int mbh, std::mt19937& rng,
                                            std::vector<bool>& skipped) {
  BitWriter w;
  w.put(1, 1);  // P
  w.put(8, 5);  // qscale
  w.put(1, 2);  // one skip bit per macroblock
  std::bernoulli_distribution coin(0.5);
  skipped.assign(static_cast<size_t>(mbw * mbh), false);
  for (size_t i = 0; i < skipped.size(); ++i) {
    skipped[i] = coin(rng);
    w.put(skipped[i] ? 1 : 0, 1);
  }
  put_secondary_header(w, false);
  const wmv::wmv2_tables::Code inter = wmv::wmv2_tables::kPMbCodes[0][0x40];  // inter, no coded blocks
  for (bool s : skipped) {
    if (s) continue;
    w.put(inter.code, inter.length);
    w.put(0, 8);   // motion-vector escape of table 0, then 6-bit codes:
    w.put(32, 6);  // (0, 0) against a (0, 0) prediction
    w.put(32, 6);
  }
  EXPECT_LE((w.size() + 7) / 8, size);
  return w.bytes(size);
}

// Writes `replacement` over the bytes of `object` in the file, following the
// object's fragments (found by content, searched forward from `from`).
bool replace_object(std::vector<uint8_t>& file, size_t& from, const std::vector<uint8_t>& object,
                    const std::vector<uint8_t>& replacement) {
  auto find = [&](size_t start, size_t limit, size_t off, size_t len) -> size_t {
    auto it = std::search(file.begin() + static_cast<ptrdiff_t>(start),
                          file.begin() + static_cast<ptrdiff_t>(std::min(limit, file.size())),
                          object.begin() + static_cast<ptrdiff_t>(off),
                          object.begin() + static_cast<ptrdiff_t>(off + len));
    return it == file.end() ? std::string::npos : static_cast<size_t>(it - file.begin());
  };
  size_t at = find(from, file.size(), 0, std::min<size_t>(12, object.size()));
  size_t done = 0;
  while (at != std::string::npos && done < object.size()) {
    size_t len = 0;
    while (done + len < object.size() && at + len < file.size() && file[at + len] == object[done + len])
      ++len;
    std::copy_n(replacement.begin() + static_cast<ptrdiff_t>(done), len,
                file.begin() + static_cast<ptrdiff_t>(at));
    done += len;
    from = at + len;
    if (done < object.size()) at = find(from, from + 400, done, std::min<size_t>(24, object.size() - done));
  }
  return done == object.size();
}

// Objects of an ASF file as the reader returns them.
std::vector<std::vector<uint8_t>> read_objects(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> objects;
  wmv::MemoryByteSource src(file);
  auto demux = wmv::AsfDemuxer::open(src);
  if (!demux) return objects;
  wmv::MediaObjectAssembler assembler;
  for (;;) {
    auto payloads = demux->read_packet(src);
    if (!payloads) break;
    for (auto& p : *payloads)
      if (auto o = assembler.push(std::move(p))) objects.push_back(std::move(o->data));
  }
  return objects;
}

using Objects = std::vector<std::vector<uint8_t>>;

// ffmpeg's WMV2 encoding of `frames` testsrc2 pictures of `size` ("WxH") with
// the encoder `options`, saved as `name` in the test media folder; empty when
// ffmpeg fails.
std::vector<uint8_t> encode_testsrc2(const std::string& name, const std::string& size, int frames,
                                     const std::string& options) {
  const fs::path dir = fs::path(VELK_BINARY_DIR) / "wmv2_media";
  fs::create_directories(dir);
  const fs::path file = dir / name;
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " +
                          std::to_string(frames) + " -c:v wmv2 " + options + " '" + file.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return wmv2_test::read_file(file.string());
}

struct Crafted {
  std::vector<uint8_t> bytes;  // empty when an object was not found
  fs::path path;
};

// `file` with every object overwritten in place by its replacement (of the
// same size), also saved as `name` in the test media folder.
Crafted save_crafted(const std::vector<uint8_t>& file, const Objects& objects, const Objects& replacements,
                     const std::string& name) {
  Crafted out{file, fs::path(VELK_BINARY_DIR) / "wmv2_media" / name};
  size_t from = 0;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (!replace_object(out.bytes, from, objects[i], replacements[i])) {
      ADD_FAILURE() << "object " << i << " not found";
      return {};
    }
  }
  std::ofstream(out.path, std::ios::binary)
      .write(reinterpret_cast<const char*>(out.bytes.data()), static_cast<std::streamsize>(out.bytes.size()));
  return out;
}

struct Size {
  int width, height;
};

class Wmv2Mspel : public testing::TestWithParam<Size> {};

// 100x76 is not a multiple of 16: references extend from the coded area.
INSTANTIATE_TEST_SUITE_P(Sizes, Wmv2Mspel, testing::Values(Size{176, 144}, Size{100, 76}),
                         [](const testing::TestParamInfo<Size>& i) {
                           return std::to_string(i.param.width) + "x" + std::to_string(i.param.height);
                         });

TEST_P(Wmv2Mspel, CraftedFilteredPicturesMatchFfmpeg) {
  if (!wmv2_test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const Size sz = GetParam();
  const int mbw = (sz.width + 15) / 16, mbh = (sz.height + 15) / 16;
  const std::string size = std::to_string(sz.width) + "x" + std::to_string(sz.height);
  const std::vector<uint8_t> file =
      encode_testsrc2("mspel_base_" + size + ".wmv", size, 8, "-qscale:v 3 -g 300");
  ASSERT_FALSE(file.empty());
  const Objects objects = read_objects(file);
  ASSERT_EQ(objects.size(), 8u);

  for (uint32_t seed : {1u, 2u}) {
    std::mt19937 rng(seed);
    Objects replacements = objects;
    for (size_t i = 1; i < objects.size(); ++i)
      replacements[i] = craft_p_picture(objects[i].size(), mbw, mbh, rng);
    const Crafted crafted = save_crafted(file, objects, replacements,
                                         "mspel_crafted_" + size + "_" + std::to_string(seed) + ".wmv");
    ASSERT_FALSE(crafted.bytes.empty());
    auto movie = wmv2_test::decode_movie(crafted.bytes);
    ASSERT_FALSE(movie.error) << movie.error->message();
    ASSERT_EQ(movie.frames.size(), 8u);
    std::vector<uint8_t> reference = wmv2_test::ffmpeg_yuv(crafted.path.string());
    const size_t frame_size =
        static_cast<size_t>(sz.width * sz.height + 2 * (sz.width / 2) * (sz.height / 2));
    ASSERT_EQ(reference.size(), 8 * frame_size);
    for (size_t f = 0; f < 8; ++f)
      EXPECT_TRUE(std::equal(movie.frames[f].begin(), movie.frames[f].end(),
                             reference.begin() + static_cast<ptrdiff_t>(f * frame_size)))
          << "seed " << seed << " picture " << f;
  }
}

// The left/top predictor choice bit (codec-private bit 20, which ffmpeg's
// encoder leaves clear): read in P pictures without mc_filter when the left
// and top vectors differ by 8 or more, never in mc_filter pictures.
TEST(Wmv2Crafted, PredictorChoiceBitMatchesFfmpeg) {
  if (!wmv2_test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  std::vector<uint8_t> file = encode_testsrc2("choice_base_176x144.wmv", "176x144", 8, "-qscale:v 3 -g 300");
  ASSERT_FALSE(file.empty());
  std::vector<uint8_t> extradata;
  {
    wmv::MemoryByteSource src(file);
    auto demux = wmv::AsfDemuxer::open(src);
    ASSERT_TRUE(demux.has_value());
    extradata = demux->header().video_streams.front().codec_private;
  }
  ASSERT_EQ(extradata.size(), 4u);
  // Set the choice bit in the stream's codec-private bytes.
  auto at = std::search(file.begin(), file.end(), extradata.begin(), extradata.end());
  ASSERT_NE(at, file.end());
  at[2] = static_cast<uint8_t>(at[2] | 0x08);
  {
    wmv::MemoryByteSource src(file);
    auto demux = wmv::AsfDemuxer::open(src);
    ASSERT_TRUE(demux.has_value());
    ASSERT_TRUE(
        wmv::parse_wmv2_extradata(demux->header().video_streams.front().codec_private, 9).mv_choice_allowed);
  }
  const Objects objects = read_objects(file);
  ASSERT_EQ(objects.size(), 8u);
  std::mt19937 rng(5);
  Objects replacements = objects;
  for (size_t i = 1; i < objects.size(); ++i)
    replacements[i] = craft_p_picture(objects[i].size(), 11, 9, rng, i % 3 == 0, true);
  const Crafted crafted = save_crafted(file, objects, replacements, "choice_crafted_176x144.wmv");
  ASSERT_FALSE(crafted.bytes.empty());
  auto movie = wmv2_test::decode_movie(crafted.bytes);
  ASSERT_FALSE(movie.error) << movie.error->message();
  ASSERT_EQ(movie.frames.size(), 8u);
  const std::vector<uint8_t> reference = wmv2_test::ffmpeg_yuv(crafted.path.string());
  const size_t frame_size = 176 * 144 * 3 / 2;
  ASSERT_EQ(reference.size(), 8 * frame_size);
  for (size_t f = 0; f < 8; ++f)
    EXPECT_TRUE(std::equal(movie.frames[f].begin(), movie.frames[f].end(),
                           reference.begin() + static_cast<ptrdiff_t>(f * frame_size)))
        << "picture " << f;
}

// An all-skipped P picture shows the reference again and, like in ffmpeg,
// does not flip the half-sample rounding of the P pictures after it (ffmpeg
// outputs no picture for it at all).
TEST(Wmv2Crafted, SkippedPicturesKeepTheRoundingParity) {
  if (!wmv2_test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const std::vector<uint8_t> file =
      encode_testsrc2("skip_base_176x144.wmv", "176x144", 8, "-qscale:v 3 -g 300");
  ASSERT_FALSE(file.empty());
  const Objects objects = read_objects(file);
  ASSERT_EQ(objects.size(), 8u);
  const std::vector<size_t> skipped = {1, 4, 5};
  Objects replacements = objects;
  for (size_t i : skipped) {
    std::fill(replacements[i].begin(), replacements[i].end(), 0);
    replacements[i][0] = 0x80 | (8 << 2) | 2;  // P, qscale 8, row skip flags
    replacements[i][1] = 0xFF;                 // nine row flags of 1
    replacements[i][2] = 0x80;
  }
  const Crafted crafted = save_crafted(file, objects, replacements, "skip_crafted_176x144.wmv");
  ASSERT_FALSE(crafted.bytes.empty());
  auto movie = wmv2_test::decode_movie(crafted.bytes);
  ASSERT_FALSE(movie.error) << movie.error->message();
  ASSERT_EQ(movie.frames.size(), 8u);
  const std::vector<uint8_t> reference = wmv2_test::ffmpeg_yuv(crafted.path.string());
  const size_t frame_size = 176 * 144 * 3 / 2;
  ASSERT_EQ(reference.size(), 5 * frame_size);
  size_t r = 0;
  for (size_t f = 0; f < 8; ++f) {
    if (std::find(skipped.begin(), skipped.end(), f) != skipped.end()) {
      EXPECT_EQ(movie.frames[f], movie.frames[f - 1]) << "skipped picture " << f;
      continue;
    }
    EXPECT_TRUE(std::equal(movie.frames[f].begin(), movie.frames[f].end(),
                           reference.begin() + static_cast<ptrdiff_t>(r * frame_size)))
        << "picture " << f;
    ++r;
  }
}

// Loop filter on (codec-private bit 17, which ffmpeg's encoder sets with
// -flags +loop) and P pictures with random skip maps. A P picture deblocks the
// edges that touch a coded macroblock, as ffmpeg does. A later I picture is
// coded everywhere, and velk deblocks all its edges; ffmpeg deblocks it with
// the skip map of the P picture decoded three pictures before it (neither the
// last one nor any rule of the stream), a leftover of its own picture buffers.
// Pictures after that I picture then differ as well, through the reference.
TEST(Wmv2Crafted, LoopFilteredIPicturesAfterSkipMaps) {
  if (!wmv2_test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const int w = 176, h = 144, mbw = 11, mbh = 9, gop = 8;
  const std::vector<uint8_t> file =
      encode_testsrc2("loop_base_176x144.wmv", "176x144", 20, "-flags +loop -qscale:v 8 -g 8");
  ASSERT_FALSE(file.empty());
  const Objects objects = read_objects(file);
  ASSERT_EQ(objects.size(), 20u);
  std::mt19937 rng(7);
  std::vector<std::vector<bool>> skipped(objects.size());
  Objects replacements = objects;
  for (size_t i = 0; i < objects.size(); ++i)
    if (i % gop != 0) replacements[i] = craft_skip_map_picture(objects[i].size(), mbw, mbh, rng, skipped[i]);
  const Crafted crafted = save_crafted(file, objects, replacements, "loop_crafted_176x144.wmv");
  ASSERT_FALSE(crafted.bytes.empty());
  auto movie = wmv2_test::decode_movie(crafted.bytes);
  ASSERT_FALSE(movie.error) << movie.error->message();
  ASSERT_EQ(movie.frames.size(), 20u);
  // An I picture depends on no earlier picture: with the loop-filter bit
  // cleared the decoder gives it before deblocking.
  auto unfiltered = wmv2_test::decode_movie(crafted.bytes, [](std::vector<uint8_t>& settings) {
    ASSERT_GE(settings.size(), 4u);
    ASSERT_TRUE(settings[2] & 0x40);
    settings[2] &= 0xBF;
  });
  ASSERT_FALSE(unfiltered.error) << unfiltered.error->message();
  ASSERT_EQ(unfiltered.frames.size(), 20u);
  const std::vector<uint8_t> reference = wmv2_test::ffmpeg_yuv(crafted.path.string());
  const size_t frame_size = w * h * 3 / 2;
  ASSERT_EQ(reference.size(), 20 * frame_size);
  auto ffmpeg_frame = [&](size_t f) {
    return std::vector<uint8_t>(reference.begin() + static_cast<ptrdiff_t>(f * frame_size),
                                reference.begin() + static_cast<ptrdiff_t>((f + 1) * frame_size));
  };
  for (size_t f = 0; f < static_cast<size_t>(gop); ++f)
    EXPECT_EQ(movie.frames[f], ffmpeg_frame(f)) << "picture " << f;
  for (size_t k = gop; k < objects.size(); k += gop) {
    const int qscale = objects[k][1] >> 3;
    auto coded_in = [&](size_t picture) {
      return [&, picture](int x, int y) { return !skipped[picture][static_cast<size_t>(y * mbw + x)]; };
    };
    const std::vector<uint8_t>& before = unfiltered.frames[k];
    EXPECT_EQ(movie.frames[k], wmv2_test::deblock(before, w, h, qscale, [](int, int) { return true; })) << k;
    EXPECT_EQ(ffmpeg_frame(k), wmv2_test::deblock(before, w, h, qscale, coded_in(k - 3))) << k;
    EXPECT_NE(ffmpeg_frame(k), wmv2_test::deblock(before, w, h, qscale, coded_in(k - 1))) << k;
  }
}

}  // namespace
