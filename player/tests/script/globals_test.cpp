/*
 * Checks the store of script globals, which is one index space with two declared ranges. After
 * init(3, 2) the non-volatile range is 0 to 2 and the volatile range 3 to 4. Other indices can be
 * set and read but belong to neither snapshot. Restoring writes a saved list back into its own
 * range, and must not spill over into its neighbour.
 */
#include "script/globals.hpp"

#include <gtest/gtest.h>

#include "utils/logger.hpp"

namespace velk {
namespace {

// Turns values into their debug text, so that whole lists compare in one step and a failure prints
// readably.
std::vector<std::string> debug_all(const std::vector<Variant>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(v.debug());
  return out;
}

TEST(Globals, InitAndSnapshots) {
  Globals g;
  // Set before init, so that the loop below shows init clearing old values.
  g.set(1, Variant::from_int(5));
  g.init(3, 2);
  for (uint16_t i = 0; i < 5; ++i) EXPECT_TRUE(g.get(i).is_nil());
  g.set(0, Variant::from_int(1));
  g.set(4, Variant::string("v"));
  g.set(100, Variant::from_int(100));
  EXPECT_EQ(g.get(100).as_int(), 100);
  EXPECT_EQ(debug_all(g.snapshot_non_volatile()), (std::vector<std::string>{"Int(1)", "Nil", "Nil"}));
  EXPECT_EQ(debug_all(g.snapshot_volatile()), (std::vector<std::string>{"Nil", "String(\"v\")"}));
}

TEST(Globals, UpdateCreatesOnlyDeclaredEntries) {
  Globals g;
  g.init(3, 2);
  // Index 100 is neither declared nor set, so update returns false without running a change. Index
  // 4 is declared and is created on demand; 100 can be updated once set has stored it.
  EXPECT_FALSE(g.update(100, [](Variant& v) { v = Variant::truth(); }));
  EXPECT_TRUE(g.get(100).is_nil());
  EXPECT_TRUE(g.update(4, [](Variant& v) { v = Variant::truth(); }));
  EXPECT_EQ(g.get(4).kind(), VariantKind::True);
  g.set(100, Variant::from_int(1));
  EXPECT_TRUE(g.update(100, [](Variant& v) { v = Variant::from_int(2); }));
  EXPECT_EQ(g.get(100).as_int(), 2);
}

TEST(Globals, RestoreRanges) {
  Globals g;
  g.init(3, 2);
  std::vector<Variant> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(Variant::from_int(i + 10));
  // Ten values meet a range of three: the rest are dropped, and index 3, the first volatile one,
  // stays Nil. The shorter list that follows changes index 0 and leaves 1 as it was.
  g.restore_non_volatile(ten);
  EXPECT_EQ(debug_all(g.snapshot_non_volatile()),
            (std::vector<std::string>{"Int(10)", "Int(11)", "Int(12)"}));
  EXPECT_TRUE(g.get(3).is_nil());
  g.restore_non_volatile({Variant::truth()});
  EXPECT_EQ(g.get(0).kind(), VariantKind::True);
  EXPECT_EQ(g.get(1).as_int(), 11);

  std::vector<std::string> warnings;
  ScopedLogCapture capture([&](LogLevel level, std::string_view target, std::string_view message) {
    if (level == LogLevel::Warn && target == "velk::script::global") warnings.emplace_back(message);
  });
  // The saved counts are 3 and 4 against 3 and 2 now. That is a warning, not a failure: the first
  // two values go to 3 and 4, and the others are dropped.
  g.restore_volatile(
      3, 4, {Variant::from_int(1), Variant::from_int(2), Variant::from_int(3), Variant::from_int(4)});
  EXPECT_EQ(warnings, std::vector<std::string>{"GlobalSaveData: global counts mismatch: saved non_volatile=3 "
                                               "volatile=4 but current non_volatile=3 volatile=2"});
  EXPECT_EQ(g.get(3).as_int(), 1);
  EXPECT_EQ(g.get(4).as_int(), 2);
  EXPECT_TRUE(g.get(5).is_nil());
}

TEST(Globals, RestoredValuesAreCopies) {
  Globals g;
  g.init(1, 0);
  std::vector<Variant> saved = {Variant::table(Table{})};
  g.restore_non_volatile(saved);
  // Changes the stored table in place; the caller's list must not see it.
  g.update(0, [](Variant& v) { v.as_table().insert(1, Variant::truth()); });
  EXPECT_EQ(saved[0].as_table().size(), 0u);
}

TEST(Globals, VolatileInt) {
  Globals g;
  g.init(3, 20);
  g.set(18, Variant::from_int(42));
  // The index counts from the start of the volatile range: 3 + 15 = 18. A value that is not an Int
  // reads as 0, even the Float 1.0.
  EXPECT_EQ(g.get_volatile_int(15), 42);
  g.set(18, Variant::from_float(1.0f));
  EXPECT_EQ(g.get_volatile_int(15), 0);
  // The index wraps modulo 65536.
  g.set(2, Variant::from_int(7));
  // 3 + 65535 is 65538, which wraps to 2, a non-volatile index.
  EXPECT_EQ(g.get_volatile_int(65535), 7);
}

}  // namespace
}  // namespace velk
