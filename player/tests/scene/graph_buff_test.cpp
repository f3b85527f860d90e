// Graph buffers: raw buffers, loaders, tone, eviction and restore, masks,
// rectangle copies, placement and the slot's saved record.
#include "subsystem/resources/graph_buff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scene_fixtures.hpp"
#include "subsystem/resources/hzc1/loaders.hpp"

namespace velk {
namespace {

using scene_test::checker_rgba;
using scene_test::FakePack;
using scene_test::hzc1_file;

// Leaves the file's bytes in the pack under the same path, so that a later restore or snapshot can
// read them again; a test that wants a failed read clears the pack first. The file carries offsets
// 5 and 6. The load is checked with EXPECT because ASSERT macros need a function that returns
// void.
GraphBuff file_graph(FakePack& pack, const std::string& path, int w = 4, int h = 3) {
  pack.files[path] = hzc1_file(hzc1tool::Kind::Single32Bit, w, h, {checker_rgba(w, h)}, 5, 6);
  GraphBuff g;
  auto loaded = load_nvsg_single(g, path, pack.files[path]);
  EXPECT_TRUE(loaded) << loaded.error().message();
  return g;
}

// The third case breaks two rules at once, a length one byte short and a width over 65535, and
// must report the length: the byte count is checked before the u16 range. The second case has the
// right length, 70000 * 1 * 4 = 280000, so only the range can refuse it. A refused call leaves the
// slot as it was, with no image and generation 0.
TEST(LoadFromBuffTest, RefusalsInOrder) {
  struct Case {
    std::size_t len;
    std::uint32_t w, h, dw, dh, ox, oy;
    std::string message;
  };
  const Case cases[] = {
      {16, 2, 2, 0, 2, 0, 0, "load_from_buff: invalid size 2x2 (display 0x2)"},
      {280000, 70000, 1, 70000, 1, 0, 0,
       "load_from_buff: size or origin too large for u16: 70000x1 (display 70000x1, origin 0,0)"},
      {279999, 70000, 1, 70000, 1, 0, 0,
       "load_from_buff: invalid buffer length: got 279999, expected 280000 (70000x1x4)"},
      {16, 2, 2, 2, 2, 70000, 0,
       "load_from_buff: size or origin too large for u16: 2x2 (display 2x2, origin 70000,0)"},
  };
  for (const auto& c : cases) {
    GraphBuff g;
    auto r = load_from_buff(g, std::vector<std::uint8_t>(c.len), c.w, c.h, c.dw, c.dh, c.ox, c.oy, 0.0f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(g.generation, 0u);
    EXPECT_FALSE(g.image);
  }
}

TEST(LoadFromBuffTest, SetsBufferFieldsAndSanitisesScale) {
  GraphBuff g;
  g.modified = 1;
  g.tone_r = 77;
  // NaN must not reach the stored scale; it becomes 0, as the negative value does further down.
  // The tiny 1e-30 is kept as it is, so there is no lower cut-off for positive scales.
  ASSERT_TRUE(load_from_buff(g, std::vector<std::uint8_t>(2 * 3 * 4, 9), 2, 3, 4, 6, 1, 2, std::nanf("")));
  EXPECT_EQ(g.kind, kGraphBuffer);
  EXPECT_EQ(g.loaded, 1);
  EXPECT_EQ(g.display_width, 4);
  EXPECT_EQ(g.buffer_origin_y, 2);
  EXPECT_EQ(g.scale, 0.0f);
  EXPECT_EQ(g.generation, 1u);
  EXPECT_EQ(g.modified, 1);  // kept
  EXPECT_EQ(g.tone_r, 77);   // kept
  ASSERT_TRUE(load_from_buff(g, std::vector<std::uint8_t>(4), 1, 1, 1, 1, 0, 0, -2.0f));
  EXPECT_EQ(g.scale, 0.0f);
  ASSERT_TRUE(load_from_buff(g, std::vector<std::uint8_t>(4), 1, 1, 1, 1, 0, 0, 1e-30f));
  EXPECT_EQ(g.scale, 1e-30f);
}

TEST(LoadFromBuffTest, UpdateReusesImageAndKeepsRestorable) {
  GraphBuff g;
  std::vector<std::uint8_t> px(2 * 2 * 4, 1);
  ASSERT_TRUE(g.update_from_buff(px, 2, 2, 2, 2, 0, 0, 0.0f));
  // The address of the pixel storage is compared after the second update: an update of the same
  // size has to overwrite the bytes in place instead of allocating a new image. The generation
  // still moves on, which is how a texture copy is known to be out of date.
  const std::uint8_t* before = g.image->pixels.data();
  px.assign(px.size(), 7);
  g.restorable = 1;
  ASSERT_TRUE(g.update_from_buff(px, 2, 2, 2, 2, 0, 0, 0.0f));
  EXPECT_EQ(g.image->pixels.data(), before);
  EXPECT_EQ(g.image->pixels[0], 7);
  EXPECT_EQ(g.restorable, 1);
  EXPECT_EQ(g.generation, 2u);
}

TEST(GraphLoaderTest, InstallsFileAndKeepsOldImageOnFailure) {
  FakePack pack;
  GraphBuff g = file_graph(pack, "bg/a.hzc1");
  EXPECT_EQ(g.kind, kGraphFileColour);
  EXPECT_EQ(g.restorable, 1);
  EXPECT_EQ(g.generation, 2u);
  EXPECT_EQ(g.offset_x, 5);
  EXPECT_EQ(g.tone_g, 100);
  auto mask = hzc1_file(hzc1tool::Kind::Single8Bit, 2, 2, {checker_rgba(2, 2)});
  // The colour loader refuses a mask file before it touches the slot, so the old path, image and
  // generation survive. The same bytes then load through the 8-bit loader, which yields two bytes
  // per pixel (La8) instead of four.
  auto r = load_nvsg_single(g, "bg/mask.hzc1", mask);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unexpected texture type: Single8Bit");
  EXPECT_EQ(g.path, "bg/a.hzc1");
  EXPECT_EQ(g.generation, 2u);
  ASSERT_TRUE(load_nvsg_single8bit(g, "bg/mask.hzc1", mask));
  EXPECT_EQ(g.kind, kGraphFileMask8);
  EXPECT_EQ(g.image->layout, PixelLayout::La8);
}

TEST(ToneTest, GraphToneRecolours) {
  GraphBuff g;
  ASSERT_TRUE(load_from_buff(g, {100, 201, 50, 128, 10, 10, 10, 0}, 2, 1, 2, 1, 0, 0, 0.0f));
  g.restorable = 1;
  g.apply_color_tone(200, 50, 250);
  // Tones above 100 add (tone - 100) * alpha / 255 and limit the result to alpha: red is 100 + 50
  // = 150, cut to 128, and blue, with 250 taken as 200, is 50 + 50 = 100. Tones below 100 scale:
  // green is 201 * 50 / 100 = 100. The second pixel has alpha 0, so each of its channels is
  // limited to 0.
  EXPECT_EQ(g.image->pixels, (std::vector<std::uint8_t>{128, 100, 100, 128, 0, 0, 0, 0}));
  EXPECT_EQ(g.tone_r, 200);
  EXPECT_EQ(g.tone_b, 200);  // 250 recorded as 200
  // Toned pixels can no longer be rebuilt by just reading the file, so the slot stops being
  // restorable.
  EXPECT_EQ(g.restorable, 0);
  EXPECT_EQ(g.generation, 2u);
  g.apply_color_tone(100, 100, 100);  // records the tone, pixels stay
  EXPECT_EQ(g.tone_b, 100);
  EXPECT_EQ(g.image->pixels[1], 100);
  EXPECT_EQ(g.generation, 2u);
  // A negative tone is recorded as 0 and blackens the channel. It works on the pixels as the first
  // tone left them, since tones are applied in place and the neutral call above did not bring the
  // old colours back.
  g.apply_color_tone(-5, 100, 100);
  EXPECT_EQ(g.tone_r, 0);
  EXPECT_EQ(g.image->pixels[0], 0);
}

// A tone has no meaning for a mask, so the call is ignored as a whole: even the recorded tone
// stays at its neutral 100.
TEST(ToneTest, MaskGraphKeepsEverything) {
  FakePack pack;
  GraphBuff g;
  auto mask = hzc1_file(hzc1tool::Kind::Single8Bit, 2, 2, {checker_rgba(2, 2)});
  ASSERT_TRUE(load_nvsg_single8bit(g, "m", mask));
  auto before = g.generation;
  g.apply_color_tone(50, 50, 50);
  EXPECT_EQ(g.generation, before);
  EXPECT_EQ(g.tone_r, 100);
}

// The hit mask holds one bit per pixel, 64 to a word, lowest bit first. Pixel 0 is bit 0 of word 0
// and pixel 64 is bit 0 of word 1, so both words equal 1. Any alpha above 0 counts as visible,
// even 1. Once the mask stands in for the alpha values, the image itself is released.
TEST(EvictionTest, HundredPixelRowMakesTwoWords) {
  FakePack pack;
  std::vector<std::uint8_t> row(100 * 4, 0);
  row[64 * 4 + 3] = 9;  // pixel 64 visible
  row[3] = 1;           // pixel 0 visible
  pack.files["row"] = hzc1_file(hzc1tool::Kind::Single32Bit, 100, 1, {row});
  GraphBuff g;
  ASSERT_TRUE(load_nvsg_single(g, "row", pack.files["row"]));
  build_hit_mask(g);
  ASSERT_EQ(g.evicted, 1);
  ASSERT_TRUE(g.hit_mask);
  ASSERT_EQ(g.hit_mask->size(), 2u);
  EXPECT_EQ((*g.hit_mask)[0], 1u);
  EXPECT_EQ((*g.hit_mask)[1], 1u);
  EXPECT_FALSE(g.image);
  EXPECT_TRUE(g.pixel_hit(64, 0));
  EXPECT_FALSE(g.pixel_hit(65, 0));
}

TEST(EvictionTest, EvictAndRestoreRoundTrip) {
  FakePack pack;
  std::vector<GraphBuff> graphs(3);
  graphs[0] = file_graph(pack, "a", 5, 4);
  ASSERT_TRUE(
      load_from_buff(graphs[1], checker_rgba(2, 2), 2, 2, 2, 2, 0, 0, 0.0f));  // kind 4: never evicted
  graphs[2] = file_graph(pack, "c");
  graphs[2].apply_color_tone(50, 50, 50);  // toned: never evicted
  // Copied before the eviction, which frees the image; the copy is the reference for both the hit
  // mask and the restored pixels.
  auto original = *graphs[0].image;
  auto generation = graphs[0].generation;
  // The callback gets a graph id and a generation and tells whether the uploaded texture matches
  // that generation. Pixels may be dropped only while it does, as they would otherwise still be
  // needed for an upload.
  auto all_current = [](std::uint16_t, std::uint64_t) { return true; };
  evict_uploaded_cpu_pixels(graphs, all_current);
  EXPECT_EQ(graphs[0].evicted, 1);
  EXPECT_EQ(graphs[0].generation, generation);
  EXPECT_EQ(graphs[1].evicted, 0);
  EXPECT_EQ(graphs[2].evicted, 0);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 5; ++x) EXPECT_EQ(graphs[0].pixel_hit(x, y), original.alpha_at(x, y) != 0);
  }

  restore_evicted_cpu_pixels(graphs, pack.reader(), all_current);  // texture current: stays evicted
  EXPECT_EQ(graphs[0].evicted, 1);
  EXPECT_EQ(pack.reads, 0);
  // Answers false for graph 0's generation, so its texture counts as out of date and its pixels
  // are read back from the pack. Neither eviction nor restore changes the generation, because the
  // picture itself stays the same.
  auto stale = [&](std::uint16_t, std::uint64_t g) { return g != generation; };
  restore_evicted_cpu_pixels(graphs, pack.reader(), stale);
  EXPECT_EQ(graphs[0].evicted, 0);
  EXPECT_FALSE(graphs[0].hit_mask);
  EXPECT_EQ(graphs[0].image->pixels, original.pixels);
  EXPECT_EQ(graphs[0].generation, generation);
}

TEST(EvictionTest, FailedRestoreStaysEvicted) {
  FakePack pack;
  std::vector<GraphBuff> graphs(1);
  graphs[0] = file_graph(pack, "gone");
  build_hit_mask(graphs[0]);
  // With the file gone the pixels cannot come back. The slot must then keep its hit mask, the only
  // thing left that can answer pixel_hit.
  pack.files.clear();
  restore_evicted_cpu_pixels(graphs, pack.reader(), [](std::uint16_t, std::uint64_t) { return false; });
  EXPECT_EQ(graphs[0].evicted, 1);
  EXPECT_TRUE(graphs[0].hit_mask);
}

// The mask takes one alpha byte per pixel, row by row, and carries the graph's offset along. A
// graph without an image gives no mask.
TEST(ExtractMaskTest, AlphaBytesWithOffset) {
  FakePack pack;
  GraphBuff g = file_graph(pack, "m", 2, 2);
  auto mask = extract_mask(g);
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->width, 2);
  EXPECT_EQ(mask->offset_x, 5);
  EXPECT_EQ(mask->bytes, (std::vector<std::uint8_t>{200, 0, 0, 200}));
  GraphBuff empty;
  EXPECT_FALSE(extract_mask(empty));
}

CpuImage rgba_image(std::uint32_t w, std::uint32_t h, std::uint8_t fill) {
  return CpuImage{PixelLayout::Rgba8, w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, fill)};
}

// Stores each pixel's index in its red byte, so a copied pixel tells which source pixel it came
// from. The index wraps at 256, so images should stay below that many pixels.
CpuImage numbered_image(std::uint32_t w, std::uint32_t h) {
  CpuImage img = rgba_image(w, h, 0);
  for (std::uint32_t i = 0; i < w * h; ++i) img.pixels[i * 4] = static_cast<std::uint8_t>(i);
  return img;
}

TEST(CopyRectTest, NegativeDestinationReadsFromShiftedSource) {
  CpuImage src = numbered_image(8, 1);
  CpuImage dst = rgba_image(4, 1, 255);
  // Source columns 0 to 2 would land left of the destination and are skipped; the four destination
  // columns receive source columns 3 to 6. Byte 12 is the red of column 3.
  ASSERT_TRUE(copy_rect_clipped(src, 0, 0, 8, 1, dst, -3, 0));
  EXPECT_EQ(dst.pixels[0], 3);  // source column sx + 3
  EXPECT_EQ(dst.pixels[12], 6);
}

TEST(CopyRectTest, ClipsToTheRealSourceImage) {
  CpuImage src = numbered_image(2, 2);
  // Filled with 255, a value the source's indices 0 to 3 never take, so pixels that were not
  // written can be told apart.
  CpuImage dst = rgba_image(4, 4, 255);
  // A requested rectangle far larger than the source: only its 2x2 pixels land.
  ASSERT_TRUE(copy_rect_clipped(src, -1, 0, 4, 4, dst, 0, 0));
  EXPECT_EQ(dst.pixels[0], 255);                // source column -1 does not exist
  EXPECT_EQ(dst.pixels[4], 0);                  // (1,0) <- src (0,0)
  EXPECT_EQ(dst.pixels[8], 1);                  // (2,0) <- src (1,0)
  EXPECT_EQ(dst.pixels[12], 255);               // src column 2 does not exist
  EXPECT_EQ(dst.pixels[(2 * 4 + 1) * 4], 255);  // src row 2 does not exist
  // A rectangle that misses the source entirely is a success with nothing to copy, not an error.
  ASSERT_TRUE(copy_rect_clipped(src, 100, 100, 5, 5, dst, 0, 0));
}

TEST(CopyRectTest, LaSourceExpandsAndDestMustBeRgba) {
  CpuImage src{PixelLayout::La8, 1, 1, {40, 90}};
  CpuImage dst = rgba_image(1, 1, 0);
  ASSERT_TRUE(copy_rect_clipped(src, 0, 0, 1, 1, dst, 0, 0));
  EXPECT_EQ(dst.pixels, (std::vector<std::uint8_t>{40, 40, 40, 90}));
  auto r = copy_rect_clipped(dst, 0, 0, 1, 1, src, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "copy_rect_clipped: dest image is not in RGBA8 format");
  // Destination x 5 plus the largest int32 width does not fit in 32 bits, so the clipping must
  // survive that sum. The destination is 1 pixel wide, which leaves nothing to copy.
  EXPECT_TRUE(copy_rect_clipped(dst, 0, 0, std::numeric_limits<std::int32_t>::max(), 1, dst, 5, 0));
}

TEST(ClipSpriteRectTest, Placements) {
  GraphBuff g;
  g.width = 100;
  g.height = 50;
  g.display_width = 50;
  g.display_height = 25;
  g.buffer_origin_x = 10;
  auto whole = clip_sprite_rect(g, 100, 50, false, 0, 0, 0, 0);
  ASSERT_TRUE(whole);
  EXPECT_FLOAT_EQ(whole->dest_x, 5.0f);  // origin / scale 2
  EXPECT_FLOAT_EQ(whole->dest_w, 50.0f);
  // The graph is 100 pixels wide but shown as 50, so one display unit is two source pixels, and
  // the origin of 10 becomes 5. A clip starting at 20 therefore begins at source (20 - 5) * 2 =
  // 30, and its width of 10 covers 20 source pixels. The clip hides the origin's margin, so the
  // destination starts at 0.
  auto clipped = clip_sprite_rect(g, 100, 50, true, 20, 0, 10, 0);
  ASSERT_TRUE(clipped);
  EXPECT_FLOAT_EQ(clipped->dest_x, 0.0f);
  EXPECT_FLOAT_EQ(clipped->dest_w, 10.0f);
  EXPECT_FLOAT_EQ(clipped->src_x, 30.0f);
  EXPECT_FLOAT_EQ(clipped->src_w, 20.0f);
  EXPECT_FALSE(clip_sprite_rect(g, 0, 50, false, 0, 0, 0, 0));
  EXPECT_FALSE(clip_sprite_rect(g, 100, 50, true, 500, 0, 10, 10));
}

TEST(GraphSnapshotTest, FileGraphSavedByPathAndReloadedWithTone) {
  FakePack pack;
  GraphBuff g = file_graph(pack, "a");
  g.apply_color_tone(50, 100, 100);
  auto snap = GraphBuff::capture_snapshot_v1(7, g);
  EXPECT_EQ(snap.id, 7);
  EXPECT_EQ(snap.path, "a");
  EXPECT_TRUE(snap.pixels == std::nullopt);  // not modified: saved by path
  EXPECT_EQ(snap.display_width, 4);
  GraphBuff restored;
  // The reload reads the untoned file and then applies the saved tone again, which must give the
  // same bytes as the live graph. The result is not restorable, as after any tone.
  ASSERT_TRUE(restored.apply_snapshot_v1(snap, pack.reader()));
  EXPECT_EQ(restored.image->pixels, g.image->pixels);
  EXPECT_EQ(restored.tone_r, 50);
  EXPECT_EQ(restored.restorable, 0);
}

TEST(GraphSnapshotTest, ModifiedGraphSavedWithBytes) {
  FakePack pack;
  GraphBuff g = file_graph(pack, "a");
  g.modified = 1;
  g.restorable = 0;
  g.image->pixels[0] = 1;
  auto snap = GraphBuff::capture_snapshot_v1(1, g);
  ASSERT_TRUE(snap.pixels);
  GraphBuff restored;
  restored.generation = 10;
  // The bytes travel in the record, so the pack is not read. Although they go in through the
  // buffer path, the saved kind, offsets and path are put back afterwards, and the slot still
  // counts as a file graph. The generation builds on the slot's own 10, so a texture made from its
  // earlier content cannot look current.
  ASSERT_TRUE(restored.apply_snapshot_v1(snap, pack.reader()));
  EXPECT_EQ(pack.reads, 0);
  EXPECT_EQ(restored.image->pixels, g.image->pixels);
  EXPECT_EQ(restored.modified, 1);
  EXPECT_EQ(restored.restorable, 0);
  EXPECT_EQ(restored.kind, kGraphFileColour);
  EXPECT_EQ(restored.offset_x, 5);
  EXPECT_EQ(restored.path, "a");
  EXPECT_EQ(restored.generation, 13u);  // clear, buffer write, snapshot
}

TEST(GraphSnapshotTest, MissingFileIsReported) {
  FakePack pack;
  GraphBuffSnapshotV1 snap;
  snap.path = "missing";
  snap.kind = 1;
  GraphBuff g;
  auto r = g.apply_snapshot_v1(snap, pack.reader());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "apply_snapshot_v1: failed to read missing from vfs: not found: missing");
}

}  // namespace
}  // namespace velk
