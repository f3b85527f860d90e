// The save encoding: each kind's bytes, the refusals with their fixed texts, and
// the bounds a damaged input cannot pass.
#include <gtest/gtest.h>

#include <map>

#include "save/save_test_support.hpp"
#include "subsystem/save/save_codec.hpp"

namespace velk {
namespace {

using save_test::hex;

// Gives each encoded kind a field, so one record exercises them all. The defaulted equality lets
// the test compare a decoded record with the original as a whole.
struct Kinds {
  std::string text;
  char32_t ch = 0;
  std::uint32_t word = 0;
  float real = 0;
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> absent;
  std::optional<std::string> present;
  std::map<std::uint8_t, std::uint8_t> map;
  bool flag = false;
  std::vector<char32_t> chars;

  bool operator==(const Kinds&) const = default;
};
// The order here is the order of the bytes in the expected text below, so moving a field means
// moving its bytes too.
VELK_SAVE_FIELDS(Kinds, r.text, r.ch, r.word, r.real, r.bytes, r.absent, r.present, r.map, r.flag, r.chars)

TEST(SaveEncoding, EachKindByHand) {
  Kinds k;
  k.text = "abc";
  k.ch = U'\u00E9';
  // 258 is 0x0102, so the expected 02 01 00 00 pins the low byte first.
  k.word = 258;
  k.real = 1.0f;
  // An engaged but empty text must stay distinct from an absent one: it takes a 01 tag plus an
  // eight-byte zero count, where the absent field takes a single 00.
  k.present = "";
  k.map = {{3, 0x81}};
  k.flag = true;
  // The count written is 2, the number of characters, although each takes three UTF-8 bytes.
  k.chars = {U'\u3001', U'\u3002'};
  const auto expected =
      hex("03 00 00 00 00 00 00 00 61 62 63"  // text "abc"
          "C3 A9"                             // char U+00E9
          "02 01 00 00"                       // u32 258
          "00 00 80 3F"                       // f32 1.0
          "00 00 00 00 00 00 00 00"           // empty list
          "00"                                // absent optional
          "01 00 00 00 00 00 00 00 00"        // present empty text
          "01 00 00 00 00 00 00 00 03 81"     // map {3: 0x81}
          "01"                                // bool
          "02 00 00 00 00 00 00 00 E3 80 81 E3 80 82");
  EXPECT_EQ(encode_record(k), expected);
  // The size is computed separately from the encoding, so the two must agree.
  EXPECT_EQ(encoded_size(k), expected.size());
  auto back = decode_record<Kinds>(expected);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, k);
}

TEST(SaveEncoding, RepeatedMapKeyKeepsTheLaterValue) {
  // Two entries are announced, 5 to 1 and then 5 to 2. The duplicate is accepted and the map ends
  // up with one entry.
  auto bytes = hex("02 00 00 00 00 00 00 00 05 01 05 02");
  auto map = decode_record<std::map<std::uint8_t, std::uint8_t>>(bytes);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::map<std::uint8_t, std::uint8_t>{{5, 2}}));
}

struct Bad {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::string message;
};

// The whole message must match. A failed ASSERT returns from this helper only, skipping the rest
// of its list, while the caller's later lists still run.
template <typename T>
void expect_refusals(const std::vector<Bad>& cases) {
  for (const auto& c : cases) {
    auto r = decode_record<T>(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(SaveEncoding, RefusalsCarryTheirTexts) {
  expect_refusals<bool>({
      {"bool 2", {2}, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"no bool", {}, "io error: unexpected end of file"},
  });
  expect_refusals<std::optional<std::uint8_t>>({
      {"tag 2", {2, 0}, "tag for enum is not valid, found 2"},
      {"present, no value", {1}, "io error: unexpected end of file"},
  });
  // Five bytes hold a complete u32 and one left over, which is an error rather than ignored.
  expect_refusals<std::uint32_t>({
      {"short u32", {1, 2, 3}, "io error: unexpected end of file"},
      {"trailing", {1, 2, 3, 4, 5}, "Slice had bytes remaining after deserialization"},
  });
  // A cut inside the count and a cut inside the text give different messages. The UTF-8 index is
  // where the bad sequence starts: 61 is valid at 0, and C3 at 1 lacks a continuation byte.
  expect_refusals<std::string>({
      {"short count", {1, 0, 0}, "io error: unexpected end of file"},
      {"text cut", hex("04 00 00 00 00 00 00 00 61 62"), "io error: "},
      {"bad utf8", hex("03 00 00 00 00 00 00 00 61 C3 28"),
       "string is not valid utf8: invalid utf-8 sequence from index 1"},
      {"surrogate", hex("03 00 00 00 00 00 00 00 ED A0 80"),
       "string is not valid utf8: invalid utf-8 sequence from index 0"},
  });
  // Only empty input reports the end of file; a sequence cut after its lead byte is an invalid
  // char. F4 90 80 80 would be 0x110000, one past the last code point.
  expect_refusals<char32_t>({
      {"no char", {}, "io error: unexpected end of file"},
      {"continuation lead", {0x80}, "char is not valid"},
      {"lead C0", {0xC0, 0x80}, "char is not valid"},
      {"cut", {0xE3, 0x80}, "char is not valid"},
      {"bad continuation", {0xE3, 0x41, 0x81}, "char is not valid"},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, "char is not valid"},
  });
  expect_refusals<GraphBuffSnapshotV1>({
      {"graph kind 5",
       hex("00 00 64 64 64 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 00 "
           "00 00 00"),
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
  });
  expect_refusals<Variant>({
      {"variant 8", {8, 0, 0, 0}, "invalid value: integer `8`, expected variant index 0 <= i < 8"},
  });
}

TEST(SaveEncoding, AHugeCountFailsWhenTheInputEnds) {
  // 2^40 elements announced, three present: the end of input, not an allocation.
  auto bytes = hex("00 00 00 00 00 01 00 00  01 00  02 00  03 00");
  auto r = decode_record<std::vector<std::uint16_t>>(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: unexpected end of file");
  auto records = hex("00 00 00 00 00 01 00 00  01 02 03 04  05 06 07 08");
  auto colors = decode_record<std::vector<ColorItem>>(records);
  ASSERT_FALSE(colors);
  EXPECT_EQ(colors.error().message(), "io error: unexpected end of file");
  auto text = hex("00 00 00 00 00 01 00 00 61");
  EXPECT_EQ(decode_record<std::string>(text).error().message(), "io error: ");
}

TEST(SaveEncoding, TablesNestedPastTheLimitAreRefused) {
  // Builds the tables from the outside in. Each level's two closing words follow its entry's
  // value, so they can only be written after the innermost Nil, in a second loop. Depth 1 gives 28
  // bytes, and each further level adds 24.
  auto nested = [](int depth) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < depth; ++i) {
      put_u32(bytes, 6);  // Table
      put_u64(bytes, 1);  // one entry
      put_i32(bytes, 0);  // key 0
    }
    put_u32(bytes, 0);  // Nil
    for (int i = 0; i < depth; ++i) {
      put_u32(bytes, 1);
      put_u32(bytes, 1);
    }
    return bytes;
  };
  // Accepting the limit itself also shows that the built bytes are well formed, so the refusal one
  // level deeper comes from the depth.
  EXPECT_TRUE(decode_record<Variant>(nested(Table::kMaxDepth)));  // as deep as a script can build
  auto r = decode_record<Variant>(nested(Table::kMaxDepth + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
}

}  // namespace
}  // namespace velk
