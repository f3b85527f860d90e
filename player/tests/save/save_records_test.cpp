// Every snapshot record: one small record per kind against bytes worked out by
// hand from the layout, and a round trip of busy values.
#include <gtest/gtest.h>

#include "save/save_test_support.hpp"

namespace velk {
namespace {

using save_test::hex;

// Checks one record in both directions against the same fixed bytes, which pins the stored layout:
// a change made alike in encoder and decoder would still pass a round trip but fails here. The
// size function is compared too, since it must agree with what the encoder writes. A failed decode
// ends only this helper, not the calling test.
template <typename T>
void expect_golden(const T& record, const std::vector<std::uint8_t>& expected) {
  EXPECT_EQ(encode_record(record), expected);
  EXPECT_EQ(encoded_size(record), expected.size());
  auto back = decode_record<T>(expected);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == record);
}

// Encodes and decodes without fixed bytes, so it shows that no value is lost but not where each
// one is stored. A failed decode is reported here and yields a default record, which a caller's
// comparison with a filled record then rejects as well.
template <typename T>
T round_trip(const T& record) {
  auto bytes = encode_record(record);
  EXPECT_EQ(bytes.size(), encoded_size(record));
  auto back = decode_record<T>(bytes);
  EXPECT_TRUE(back) << back.error().message();
  return back ? std::move(*back) : T{};
}

TEST(SaveRecords, PrimByHand) {
  PrimSnapshotV1 p;
  p.type = 4;
  p.draw = true;
  p.alpha = 255;
  p.parent = 0;
  p.x = 10;
  p.y = -2;
  p.src_id = 7;
  p.attr = 0x40;
  // Numbers are little-endian and packed without padding: y = -2 becomes FE FF and the default
  // factor 1000 becomes E8 03. The rows add up to 5 + 12 + 12 + 10 + 8 + 4 = 51 bytes.
  expect_golden(p, hex("04 01 FF 00 00"
                       "00 00 FF FF FF FF FF FF FF FF FF FF"  // parent, sprt, prev, next, first, last
                       "0A 00 FE FF 00 00 00 00 00 00 00 00"  // x y w h u v
                       "00 00 00 00 00 00 E8 03 E8 03"        // op_x op_y angle factor_x factor_y
                       "07 00 00 00 00 00 00 00"              // src_id z tile text_index
                       "40 00 00 00"));
  EXPECT_EQ(encoded_size(p), 51u);
}

// gcc 12 takes the vector in the reset optional below for read once the size is inlined
// here (a false positive: the size looks at the vector only when the optional holds one).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST(SaveRecords, GraphWithPixelsByHand) {
  GraphBuffSnapshotV1 g;
  g.id = 5;
  g.tone_r = g.tone_g = g.tone_b = 100;
  g.loaded = true;
  g.path = "a/b";
  g.width = 2;
  g.height = 1;
  g.display_width = 2;
  g.display_height = 1;
  g.kind = kGraphBuffer;
  g.pixels = std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8};
  // The path is an 8-byte length and then its characters. The optional pixels start with a tag
  // byte 01, followed by an 8-byte length and 2 x 1 x 4 = 8 bytes of data.
  expect_golden(g, hex("05 00 64 64 64 01"
                       "03 00 00 00 00 00 00 00 61 2F 62"
                       "00 00 00 00 02 00 01 00 02 00 01 00 00 00 00 00"
                       "04 00 00 00"
                       "01 08 00 00 00 00 00 00 00 01 02 03 04 05 06 07 08"));
  // An absent optional still writes its tag byte, so only the length and the data go: 54 - 8 - 8 =
  // 38, which is 35 fixed bytes and the 3 of the path.
  g.pixels.reset();
  EXPECT_EQ(encoded_size(g), 35u + 3);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(SaveRecords, DissolvesAndPartsByHand) {
  // 600 is 0x258, stored as 58 02 00 00, and 0.5f is stored as its IEEE bits, 00 00 00 3F.
  expect_golden(Dissolve2SnapshotV1{3, 1, 600, 0, 0.5f, true},
                hex("03 01 00 00 00 58 02 00 00 00 00 00 00 00 00 00 3F 01"));
  expect_golden(PartsMotionSnapshotV1{true, 4, 1, 2, 100, 500}, hex("01 04 01 02 64 00 00 00 F4 01 00 00"));
  expect_golden(PartsItemSnapshotV1{11, 60, 100, 100, false, "f", true},
                hex("0B 00 3C 64 64 00 01 00 00 00 00 00 00 00 66 01"));
  Dissolve1SnapshotV1 d;
  EXPECT_EQ(encoded_size(d), 103u);
}

TEST(SaveRecords, AudioSlotsByHand) {
  expect_golden(BgmSlotSnapshotV1{2, std::nullopt, std::nullopt, 1.0f, false, true, true, 0.5f},
                hex("02 00 00 00 00 80 3F 00 01 01 00 00 00 3F"));
  // Slot 258 is 0x0102, so both bytes of the slot number show; a BGM slot number takes one byte.
  expect_golden(SeSlotSnapshotV1{258, "a", 3, 0.5f, false, false, true, 1.0f},
                hex("02 01 01 01 00 00 00 00 00 00 00 61 01 03 00 00 00 00 00 00 3F 00 00 01 00 00 80 3F"));
  EXPECT_EQ(encoded_size(SeSlotSnapshotV1{}), 15u);
  // An empty list still writes its 8-byte count, after the two bytes 01 00.
  expect_golden(BgmPlayerSnapshotV1{}, hex("01 00 00 00 00 00 00 00 00 00"));
}

TEST(SaveRecords, ContextByHand) {
  ContextSnapshotV1 c;
  c.id = 3;
  c.stack.push_back(Variant::nil());
  c.stack.push_back(Variant::from_int(-1));
  c.cursor = 16;
  c.stack_pos = 1;
  c.stack_base = 1;
  c.start_addr = 16;
  c.return_value = Variant::truth();
  c.status = 1;
  c.should_break = true;
  auto bytes = encode_record(c);
  EXPECT_EQ(bytes, hex("03 00 00 00"
                       "02 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 FF FF FF FF"
                       "10 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"
                       "10 00 00 00 01 00 00 00 01 00 00 00"
                       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"));
  // A Variant is a 4-byte tag plus its payload, so the stack takes 4 for nil and 8 for the
  // integer, and the returned truth value takes 4. The other 62 bytes are fixed.
  EXPECT_EQ(bytes.size(), 62u + 12 + 4);
  auto back = decode_record<ContextSnapshotV1>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stack[1].as_int(), -1);
  EXPECT_TRUE(back->return_value.truthy());
}

TEST(SaveRecords, TextSlotsAndGaiji) {
  EXPECT_EQ(encoded_size(TextItemSnapshotV1{}), 133u);
  TextItemSnapshotV1 two_chars;
  two_chars.suspend_chrs = {U'\u3001', U'\u3002'};
  // The characters are stored as UTF-8, three bytes for each of these two.
  EXPECT_EQ(encoded_size(two_chars), 133u + 6);
  // Two lists, each behind an 8-byte count: 32 text slots of 133 bytes, then 1048576 bytes of
  // data.
  EXPECT_EQ(encoded_size(fresh_text_snapshot()), 8 + 32 * 133 + 8 + 1048576u);
  expect_golden(RevealEventSnapshotV1{20, -1}, hex("14 00 00 00 00 00 00 00 FF FF FF FF"));

  auto text = save_test::busy_text(16);
  EXPECT_EQ(round_trip(text), text);
  GaijiEntrySnapshotV1 gaiji{"G01", 24, {}};
  gaiji.graph.kind = kGraphBuffer;
  gaiji.graph.pixels = std::vector<std::uint8_t>(16, 7);
  EXPECT_EQ(round_trip(gaiji), gaiji);
}

// A one-bit mask of the given size with a diagonal pattern.
GaijiEntry gaiji_entry(std::string code, std::uint8_t size, std::uint32_t width, std::uint32_t height) {
  GaijiEntry e{code, size, {width, height, 1, 2, {}}};
  // Sets every (width + 1)th pixel: for 5 x 3 these are indices 0, 6 and 12, one step right on
  // each row.
  for (std::uint32_t i = 0; i < width * height; ++i) e.mask.alpha.push_back(i % (width + 1) == 0 ? 255 : 0);
  return e;
}

TEST(SaveRecords, GaijiStoreRoundTrip) {
  MotionManager scene;
  // G02 goes in first but G01 is expected first below, so the snapshot must not follow insertion
  // order.
  scene.gaiji.insert("G02", 24, gaiji_entry("G02", 24, 5, 3));
  scene.gaiji.insert("G01", 16, gaiji_entry("G01", 16, 3, 2));
  const auto saved = scene.capture_snapshot_v1();
  ASSERT_EQ(saved.gaiji.size(), 2u);
  EXPECT_EQ(saved.gaiji[0].code, "G01");
  // The mask holds one alpha value a pixel, while the saved image holds four bytes a pixel: 60 for
  // 5 x 3.
  EXPECT_EQ(saved.gaiji[1].graph.pixels->size(), 5u * 3 * 4);

  auto decoded = decode_record<MotionManagerSnapshotV1>(encode_record(saved));
  ASSERT_TRUE(decoded) << decoded.error().message();
  // Every image is held in the record: nothing is read back from the pack.
  const PackReader no_pack = [](std::string_view path) -> Result<std::vector<std::uint8_t>> {
    return fail(ErrorKind::NotFound, "no pack: {}", path);
  };
  MotionManager loaded;
  // An entry that the snapshot lacks must be gone afterwards: applying replaces the store instead
  // of merging into it.
  loaded.gaiji.insert("OLD", 12, gaiji_entry("OLD", 12, 2, 2));
  ASSERT_TRUE(loaded.apply_snapshot_v1(*decoded, no_pack));
  EXPECT_EQ(loaded.capture_snapshot_v1().gaiji, saved.gaiji);
  EXPECT_EQ(loaded.gaiji.get("OLD", 12), nullptr);
  const GaijiEntry* big = loaded.gaiji.get("G02", 24);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->mask.alpha, gaiji_entry("G02", 24, 5, 3).mask.alpha);
  EXPECT_EQ(big->mask.offset_y, 2);
}

TEST(SaveRecords, AudioRoundTrip) {
  auto audio = save_test::busy_audio();
  EXPECT_EQ(round_trip(audio), audio);
}

}  // namespace
}  // namespace velk
