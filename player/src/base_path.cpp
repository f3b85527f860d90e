/*
 * Finds the game directory from the environment first and the running executable last, and turns
 * wall-clock time into the compact record a save stores. Time flows one way: a time point is
 * floored to seconds, broken down in the local zone and narrowed into SaveTimestamp, whose encoded
 * bytes decode reads back. No state is kept between calls.
 */
#include "base_path.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#include "script/nls.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kLogTarget = "velk::utils::file";

const char* env(const char* name) { return std::getenv(name); }

// A variable that is set and holds valid UTF-8 text.
const char* env_text(const char* name) {
  const char* value = env(name);
  return value != nullptr && utf8_is_valid(value) ? value : nullptr;
}

}  // namespace

std::filesystem::path app_base_path() {
  // Presence alone counts, so an empty JXT_TEST also turns test mode on. Without the package
  // folder the test case name goes unused and the later rules decide.
  if (env("JXT_TEST") != nullptr) {
    const char* testcase = env_text("JXT_TESTCASE");
    std::string name = testcase != nullptr ? testcase : "testcase";
    if (const char* package_dir = env(kSourcePackageDirVar)) {
      return std::filesystem::path(package_dir) / ".." / ".." / name;
    }
  }
  if (const char* base = env_text("JXT_BASE_PATH")) return std::filesystem::path(base);

  std::error_code ec;
  // The error_code overload reports a failed read through ec instead of throwing.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    VELK_ERROR(kLogTarget, "Error while creating the app base_path {}, will use default.", ec.message());
    return {};
  }
  return exe.parent_path();
}

std::array<std::uint8_t, SaveTimestamp::kEncodedSize> SaveTimestamp::encode() const {
  // Low byte first: 2024 is 0x07E8 and is written as E8 07.
  return {static_cast<std::uint8_t>(year & 0xFF),
          static_cast<std::uint8_t>(year >> 8),
          month,
          day,
          weekday,
          hour,
          minute};
}

SaveTimestamp SaveTimestamp::decode(std::span<const std::uint8_t, kEncodedSize> bytes) {
  SaveTimestamp t;
  t.year = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
  t.month = bytes[2];
  t.day = bytes[3];
  t.weekday = bytes[4];
  t.hour = bytes[5];
  t.minute = bytes[6];
  return t;
}

SaveTimestamp SaveTimestamp::from_tm(const std::tm& local) {
  // Widened before the addition, so a tm_year near the int limit cannot overflow ahead of the
  // clamp.
  long long year = static_cast<long long>(local.tm_year) + 1900;
  SaveTimestamp t;
  t.year = static_cast<std::uint16_t>(year <= 0 ? 0 : year > 65535 ? 65535 : year);
  // tm_mon counts from 0, so January is stored as 1.
  t.month = static_cast<std::uint8_t>(local.tm_mon + 1);
  t.day = static_cast<std::uint8_t>(local.tm_mday);
  t.weekday = static_cast<std::uint8_t>(local.tm_wday);
  t.hour = static_cast<std::uint8_t>(local.tm_hour);
  t.minute = static_cast<std::uint8_t>(local.tm_min);
  return t;
}

SaveTimestamp local_save_time_at(std::chrono::system_clock::time_point when) {
  // Whole seconds only: the fraction must never round into the next minute.
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm local{};
  localtime_r(&seconds, &local);
  return SaveTimestamp::from_tm(local);
}

SaveTimestamp local_save_time() { return local_save_time_at(std::chrono::system_clock::now()); }

}  // namespace velk
