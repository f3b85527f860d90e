/*
 * Checks script values and their tables: truthiness, key lookup, copying and moving, debug text
 * and the binary save form. The save tests encode a value into a byte vector and read it back
 * through a ByteReader, or feed hand-written bytes to the reader and compare the outcome. Two
 * helpers carry the round trip: one collects the encoded bytes, the other compares values without
 * depending on table order. The tests share no state, so they can run in any order.
 */
#include "script/variant.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velk {
namespace {

// Deep equality that ignores table iteration order.
bool same(const Variant& a, const Variant& b) {
  if (a.kind() != b.kind()) return false;
  // Comparing debug text makes two NaNs equal and tells -0.0 from 0.0, the reverse of float ==. A
  // const string's number is part of that text, so it must match too.
  if (!a.is_table()) return a.debug() == b.debug();
  const Table& x = a.as_table();
  const Table& y = b.as_table();
  // Keys are unique, so with equal sizes, finding each key of x in y is enough; y can't hold an
  // extra one. count and next_index are compared separately because a loaded table can carry
  // values that don't follow from its entries.
  if (x.count() != y.count() || x.next_index() != y.next_index() || x.size() != y.size()) return false;
  for (const auto& [key, value] : x.entries()) {
    const Variant* other = y.find(key);
    if (other == nullptr || !same(value, *other)) return false;
  }
  return true;
}

std::vector<uint8_t> encode(const Variant& v) {
  std::vector<uint8_t> out;
  v.serialize(out);
  return out;
}

TEST(Variant, OnlyNilIsFalse) {
  EXPECT_FALSE(Variant::nil().truthy());
  EXPECT_TRUE(Variant::truth().truthy());
  EXPECT_TRUE(Variant::from_int(0).truthy());
  EXPECT_TRUE(Variant::from_float(0.0f).truthy());
  EXPECT_TRUE(Variant::string("").truthy());
  EXPECT_TRUE(Variant::table(Table{}).truthy());
}

// next_index is one past the largest key: 5 gives 6, and the later, smaller key 2 leaves it there.
// Replacing key 5 doesn't raise the count, while a nil value still counts as an entry.
TEST(Table, CountAndNextIndex) {
  Table t;
  t.insert(5, Variant::from_int(1));
  EXPECT_EQ(t.count(), 1u);
  EXPECT_EQ(t.next_index(), 6u);
  t.insert(5, Variant::from_int(2));
  EXPECT_EQ(t.count(), 1u);
  EXPECT_EQ(t.next_index(), 6u);
  t.insert(2, Variant::nil());
  EXPECT_EQ(t.count(), 2u);
  EXPECT_EQ(t.next_index(), 6u);
  ASSERT_NE(t.find(5), nullptr);
  EXPECT_EQ(t.find(5)->as_int(), 2);
  EXPECT_EQ(t.find(9), nullptr);
}

// Key -5 read as unsigned is 4294967291, so next_index becomes 4294967292. Key -1 is already
// 4294967295, where adding one would wrap to 0; the index stays at the maximum instead.
TEST(Table, NegativeKeysLiftNextIndexAsUnsigned) {
  Table a;
  a.insert(-1, Variant::nil());
  EXPECT_EQ(a.next_index(), 4294967295u);
  Table b;
  b.insert(-5, Variant::nil());
  EXPECT_EQ(b.next_index(), 4294967292u);
}

// Small keys are found through the table's direct index, others through its
// map; every way of adding keys (insert, try_insert, reading a save, copying)
// must leave both in step.
TEST(Table, EveryKeyIsFoundWhateverTheWayItCameIn) {
  // The keys arrive out of order: a run from 0 to 17 lacking 4 and 6, plus scattered larger keys
  // and a negative one. Each value is the key's position in this list, so key 5 holds 1.
  std::vector<int32_t> keys = {0, 5,  1,  2,  300, -1, 3,  40, 7,  100000, 8,
                               9, 10, 11, 12, 13,  14, 15, 16, 17, 60,     33};
  Table table;
  for (size_t i = 0; i < keys.size(); ++i) {
    Variant v = Variant::from_int(static_cast<int32_t>(i));
    // Alternating the two calls mixes both insertion paths within one table.
    if (i % 2 == 0) {
      table.insert(keys[i], std::move(v));
    } else {
      ASSERT_TRUE(table.try_insert(keys[i], v));
    }
  }
  std::vector<uint8_t> saved;
  Variant::table(table).serialize(saved);
  ByteReader reader(saved);
  auto read = Variant::deserialize(reader);
  ASSERT_TRUE(read.has_value());
  Table copy = table;
  // Assigning to an existing table takes a different path from the copy construction above, so
  // both are checked.
  Table assigned;
  assigned = copy;
  for (const Table* t : {&table, &read->as_table(), &copy, &assigned}) {
    EXPECT_EQ(t->size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      const Variant* v = t->find(keys[i]);
      ASSERT_NE(v, nullptr) << keys[i];
      EXPECT_EQ(v->as_int(), static_cast<int32_t>(i)) << keys[i];
    }
    // Most of these sit right beside a present key, such as 59 and 61 around 60, where a lookup
    // that is off by one would show.
    for (int32_t absent : {4, 6, 18, 59, 61, 299, -2, 1000000}) EXPECT_EQ(t->find(absent), nullptr) << absent;
  }
  // A copy lists its entries in the source's order.
  EXPECT_EQ(copy.debug(), table.debug());
  EXPECT_EQ(assigned.debug(), table.debug());
  // Replacing through the index updates the entry that iteration shows.
  Variant text = Variant::string("x");
  ASSERT_TRUE(copy.try_insert(5, text));
  EXPECT_EQ(copy.find(5)->debug(), "String(\"x\")");
  // The source still holds 1, the position of key 5, so the copy's replacement didn't reach it.
  EXPECT_EQ(table.find(5)->as_int(), 1);
  EXPECT_NE(copy.debug().find("5: String(\"x\")"), std::string::npos);
}

// Keys with gaps between them, many of them: each is found, and absent keys
// between them are not.
TEST(Table, SpreadKeys) {
  for (int32_t stride : {2, 3, 7}) {
    Table table;
    for (int32_t i = 0; i < 60000; ++i) table.insert(i * stride, Variant::from_int(i));
    EXPECT_EQ(table.size(), 60000u);
    for (int32_t i = 0; i < 60000; i += 997) {
      ASSERT_NE(table.find(i * stride), nullptr) << stride << " " << i;
      EXPECT_EQ(table.find(i * stride)->as_int(), i);
      // With a stride of at least 2, i * stride + 1 is not a multiple of the stride, so it can't
      // be a stored key. A stride of 1 would break this check.
      EXPECT_EQ(table.find(i * stride + 1), nullptr);
    }
  }
}

TEST(Variant, CloneIsDeep) {
  Table inner;
  inner.insert(1, Variant::string("x"));
  Table outer;
  outer.insert(7, Variant::table(inner));
  Variant source = Variant::table(outer);
  Variant copy = source.clone();
  // Edits the copy at both levels: a nested entry here, a new outer key next. Either would show in
  // the source if the clone shared its tables.
  copy.as_table().find(7)->as_table().insert(1, Variant::from_int(9));
  copy.as_table().insert(8, Variant::truth());
  EXPECT_EQ(source.as_table().find(7)->as_table().find(1)->text(), "x");
  EXPECT_EQ(source.as_table().find(8), nullptr);
  EXPECT_EQ(copy.as_table().count(), 2u);
}

TEST(Variant, MoveLeavesNil) {
  Variant a = Variant::string("abc");
  Variant b = std::move(a);
  EXPECT_TRUE(a.is_nil());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.text(), "abc");
}

struct DebugCase {
  Variant value;
  std::string expected;
};

// Floats keep a decimal point or an exponent, so 1.0 can't be mistaken for an integer. Quotes,
// backslashes and control characters are escaped, while other UTF-8 text passes through unchanged.
TEST(Variant, DebugForm) {
  const std::vector<DebugCase> cases = {
      {Variant::nil(), "Nil"},
      {Variant::truth(), "True"},
      {Variant::from_int(5), "Int(5)"},
      {Variant::from_int(-2147483647 - 1), "Int(-2147483648)"},
      {Variant::from_float(1.5f), "Float(1.5)"},
      {Variant::from_float(1.0f), "Float(1.0)"},
      {Variant::from_float(0.1f), "Float(0.1)"},
      {Variant::from_float(-3.25f), "Float(-3.25)"},
      {Variant::from_float(-0.0f), "Float(-0.0)"},
      {Variant::from_float(1e16f), "Float(1e16)"},
      {Variant::from_float(1.5e-7f), "Float(1.5e-7)"},
      {Variant::from_float(0.0001f), "Float(0.0001)"},
      {Variant::from_float(123456.7f), "Float(123456.7)"},
      {Variant::from_float(16777216.0f), "Float(16777216.0)"},
      {Variant::from_float(std::numeric_limits<float>::quiet_NaN()), "Float(NaN)"},
      {Variant::from_float(std::numeric_limits<float>::infinity()), "Float(inf)"},
      {Variant::from_float(-std::numeric_limits<float>::infinity()), "Float(-inf)"},
      {Variant::string("abc"), "String(\"abc\")"},
      {Variant::string("a\"b\\c\n\x01"), "String(\"a\\\"b\\\\c\\n\\u{1}\")"},
      {Variant::string("\xe3\x81\x82"), "String(\"\xe3\x81\x82\")"},
      {Variant::const_string("abc", 1234), "ConstString(\"abc\", 1234)"},
      {Variant::frame({0, 0, SavedStackInfo::kOutermost, 0}),
       "SavedStackInfo(SavedStackInfo { stack_base: 0, stack_pos: 0, return_addr: 18446744073709551615, "
       "args: 0 })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.debug(), c.expected);
}

// A single entry keeps the expected text independent of iteration order; key 7 gives next_index 8.
TEST(Variant, TableDebugForm) {
  Table t;
  t.insert(7, Variant::string("x"));
  Variant v = Variant::table(t);
  EXPECT_EQ(v.debug(), "Table(Table { table: {7: String(\"x\")}, count: 1, next_index: 8 })");
  EXPECT_EQ(Variant::table(Table{}).debug(), "Table(Table { table: {}, count: 0, next_index: 0 })");
}

TEST(Variant, ConstStringSaveLayout) {
  Variant v = Variant::const_string("abc", 100);
  // Little-endian: a 4-byte tag 5, an 8-byte length 3, the three text bytes, then the number 100
  // in 4 bytes. That makes 4 + 8 + 3 + 4 = 19 bytes.
  std::vector<uint8_t> expected = {5, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 100, 0, 0, 0};
  EXPECT_EQ(encode(v), expected);
  EXPECT_EQ(v.serialized_size(), 19u);
}

TEST(Variant, SaveLayoutRoundTripAndSizes) {
  Table inner;
  inner.insert(-3, Variant::from_float(2.5f));
  Table t;
  t.insert(1, Variant::from_int(2));
  t.insert(4, Variant::table(inner));
  t.insert(9, Variant::frame({1, 2, 3, 4}));
  const std::vector<Variant> values = {
      Variant::nil(),           Variant::truth(),
      Variant::from_int(-7),    Variant::from_float(1.25f),
      Variant::string("héllo"), Variant::const_string("x", 7),
      Variant::table(t),        Variant::frame({5, 6, SavedStackInfo::kOutermost, 2}),
  };
  for (const auto& v : values) {
    auto bytes = encode(v);
    EXPECT_EQ(bytes.size(), v.serialized_size()) << v.debug();
    ByteReader in(bytes);
    auto back = Variant::deserialize(in);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Nothing may be left over: a read must consume exactly what was written, or a value following
    // it in a save would start at the wrong byte.
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_TRUE(same(*back, v)) << v.debug();
  }
}

// The bytes are tag 6, an 8-byte entry count of 1, key 3, a nil value's tag 0, then the two
// counters. Recomputing them from the entry would give 1 and 4, so 5 and 42 show that the stored
// numbers win.
TEST(Variant, TableReadKeepsStoredCounters) {
  // One entry, but count 5 and next_index 42 as stored.
  std::vector<uint8_t> bytes = {6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,  0, 3, 0,
                                0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 42, 0, 0, 0};
  ByteReader in(bytes);
  auto v = Variant::deserialize(in);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_table().count(), 5u);
  EXPECT_EQ(v->as_table().next_index(), 42u);
  EXPECT_TRUE(v->as_table().find(3)->is_nil());
}

struct BadInput {
  std::string name;
  std::vector<uint8_t> bytes;
  std::string message;
};

// Messages are compared whole, so changed wording fails here. The huge count claims 2^64 - 1
// entries with no data behind it, and must end as a plain end-of-input error.
TEST(Variant, ReadFailures) {
  const std::vector<BadInput> cases = {
      {"empty", {}, "io error: unexpected end of file"},
      {"short tag", {2, 0, 0}, "io error: unexpected end of file"},
      {"short int", {2, 0, 0, 0, 1}, "io error: unexpected end of file"},
      {"text beyond input", {4, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 'a'}, "io error: "},
      {"const string without offset",
       {5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'a', 1, 0},
       "io error: unexpected end of file"},
      {"bad utf8",
       {4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF},
       "string is not valid utf8: invalid utf-8 sequence from index 0"},
      {"tag 9", {9, 0, 0, 0}, "invalid value: integer `9`, expected variant index 0 <= i < 8"},
      {"short frame", {7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, "io error: unexpected end of file"},
      {"huge table count",
       {6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    ByteReader in(c.bytes);
    auto v = Variant::deserialize(in);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error().message(), c.message) << c.name;
  }
}

TEST(Variant, DeeplyNestedSavedTableIsRefused) {
  std::vector<uint8_t> bytes;
  // Each pass writes a table header with one entry and key 0, whose value is the table of the next
  // pass, giving 100000 levels in 1.6 million bytes.
  for (int i = 0; i < 100000; ++i) {
    put_u32(bytes, 6);
    put_u64(bytes, 1);
    put_i32(bytes, 0);
  }
  ByteReader in(bytes);
  auto v = Variant::deserialize(in);
  ASSERT_FALSE(v.has_value());
  // The data also stops after the last key, so a failure alone would prove little; the kind shows
  // that the content was refused.
  EXPECT_EQ(v.error().kind(), ErrorKind::InvalidData);
}

}  // namespace
}  // namespace velk
