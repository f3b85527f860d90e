/*
 * Checks how app_base_path picks a folder from environment variables, and how SaveTimestamp is
 * filled from a clock and turned into bytes. The path tests run inside an EnvScope, which clears
 * the variables first, so settings of the calling shell cannot change the outcome. The time tests
 * go from a broken-down time or a clock value to the fields, and from the fields to seven bytes
 * and back.
 */
#include "base_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace velk {
namespace {

// Sets (or unsets) the base-path variables for one test and restores them after.
class EnvScope {
 public:
  EnvScope() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. nullopt
      // keeps an unset variable apart from one set to empty.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  ~EnvScope() {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
  }
  // nullopt unsets the variable, while an empty string sets it to empty; the cases below expect
  // different results for the two.
  static void set(const char* name, std::optional<std::string> value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"JXT_TEST", "JXT_TESTCASE", "JXT_BASE_PATH", kSourcePackageDirVar};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(AppBasePath, Rules) {
  EnvScope scope;
  const std::filesystem::path exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  struct Case {
    const char* name;
    std::optional<std::string> test, testcase, base, package;
    std::filesystem::path expected;
  };
  // With JXT_TEST and the package folder both set, JXT_BASE_PATH is passed over and the path goes
  // two levels up, unnormalised: "/p" with "case7" gives "/p/../../case7".
  const Case cases[] = {
      {"nothing set: the executable's folder", {}, {}, {}, {}, exe_dir},
      {"relative base kept as written", {}, {}, "games/one", {}, "games/one"},
      {"empty base stays empty", {}, {}, "", {}, ""},
      {"test mode without the package folder falls through", "0", {}, "games/two", {}, "games/two"},
      {"test mode", "1", {}, "ignored", "/src/velk/player", "/src/velk/player/../../testcase"},
      {"test mode, empty JXT_TEST counts", "", "case7", {}, "/p", "/p/../../case7"},
      {"test case name that is not text", "1", "bad\xff", {}, "/p", "/p/../../testcase"},
      {"base path that is not text", {}, {}, "bad\xff", {}, exe_dir},
  };
  for (const Case& c : cases) {
    // All four variables are set or unset on every round, so nothing is left over from the case
    // before.
    EnvScope::set("JXT_TEST", c.test);
    EnvScope::set("JXT_TESTCASE", c.testcase);
    EnvScope::set("JXT_BASE_PATH", c.base);
    EnvScope::set(kSourcePackageDirVar, c.package);
    EXPECT_EQ(app_base_path(), c.expected) << c.name;
  }
}

TEST(AppBasePath, SeesChangesBetweenCalls) {
  EnvScope scope;
  EnvScope::set("JXT_BASE_PATH", "first");
  EXPECT_EQ(app_base_path(), "first");
  EnvScope::set("JXT_BASE_PATH", "second");
  EXPECT_EQ(app_base_path(), "second");
}

TEST(SaveTimestamp, SevenByteLayout) {
  SaveTimestamp t{2026, 12, 31, 6, 23, 59};
  // The year goes low byte first: 2026 is 0x07EA, hence EA, then 07.
  const std::array<std::uint8_t, 7> expected{0xEA, 0x07, 12, 31, 6, 23, 59};
  EXPECT_EQ(t.encode(), expected);
  EXPECT_EQ(SaveTimestamp::decode(expected), t);
  static_assert(SaveTimestamp::kEncodedSize == 7);
}

TEST(SaveTimestamp, FromBrokenDownTime) {
  struct Case {
    int tm_year;  // years since 1900
    std::uint16_t year;
  };
  // The year is tm_year + 1900 held within 16 bits: -2000 gives -100 and becomes 0, 70000 gives
  // 71900 and becomes 65535. tm_mon counts from 0, so 11 comes out as month 12.
  for (Case c :
       {Case{126, 2026}, Case{-1900, 0}, Case{-2000, 0}, Case{65535 - 1900, 65535}, Case{70000, 65535}}) {
    std::tm tm{};
    tm.tm_year = c.tm_year;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_wday = 6;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 59;
    EXPECT_EQ(SaveTimestamp::from_tm(tm), (SaveTimestamp{c.year, 12, 31, 6, 23, 59})) << c.tm_year;
  }
}

TEST(SaveTimestamp, SecondsNeverCarryIntoTheMinute) {
  const char* old_tz = std::getenv("TZ");
  std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  // The expected hours are in UTC, and tzset makes the C library take up the changed zone. The
  // zone belongs to the whole process, so it is put back at the end.
  setenv("TZ", "UTC", 1);
  tzset();
  // Saturday 31 December 2022, 23:59:59.9 UTC.
  auto when = std::chrono::sys_days{std::chrono::year{2022} / 12 / 31} + std::chrono::hours{23} +
              std::chrono::minutes{59} + std::chrono::milliseconds{59900};
  // Rounding 59.9 seconds up would move the minute, the day and even the year; the fraction and
  // the seconds must simply be dropped.
  EXPECT_EQ(local_save_time_at(when), (SaveTimestamp{2022, 12, 31, 6, 23, 59}));
  // Sunday is weekday 0.
  auto sunday = std::chrono::sys_days{std::chrono::year{2023} / 1 / 1};
  EXPECT_EQ(local_save_time_at(sunday), (SaveTimestamp{2023, 1, 1, 0, 0, 0}));
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace velk
