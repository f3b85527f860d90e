// Two small host services: which directory is the game directory
// (app_base_path) and the local wall-clock time as a save slot stores it
// (SaveTimestamp).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>

namespace velk {

// The environment variable through which a development build names the
// player's own source folder; in test mode (JXT_TEST) the base path is
// "<it>/../../<JXT_TESTCASE or testcase>".
inline constexpr const char* kSourcePackageDirVar = "VELK_PACKAGE_DIR";

// The game directory, first rule that applies:
//   1. JXT_TEST present and VELK_PACKAGE_DIR present: VELK_PACKAGE_DIR/../../<test case>;
//   2. JXT_BASE_PATH present: its value unchanged (may be relative or empty);
//   3. the folder of the running executable;
//   4. the empty path (logged as an error), so paths resolve against the working directory.
// Reads the environment on every call; caches nothing; never fails.
std::filesystem::path app_base_path();

// The local save time: 7 bytes, u16 year (little-endian), month, day,
// weekday (Sunday 0), hour, minute. No seconds, no time zone.
struct SaveTimestamp {
  static constexpr std::size_t kEncodedSize = 7;

  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t weekday = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;

  std::array<std::uint8_t, kEncodedSize> encode() const;
  static SaveTimestamp decode(std::span<const std::uint8_t, kEncodedSize> bytes);

  // From a broken-down local time (std::tm as localtime_r fills it); the year
  // is clamped to 0..65535, seconds are dropped.
  static SaveTimestamp from_tm(const std::tm& local);

  bool operator==(const SaveTimestamp&) const = default;
};

// The present moment in the local time zone.
SaveTimestamp local_save_time();
// The given moment in the local time zone.
SaveTimestamp local_save_time_at(std::chrono::system_clock::time_point when);

}  // namespace velk
