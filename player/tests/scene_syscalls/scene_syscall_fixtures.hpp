// Fixtures of the scene syscall tests: script values, a syscall call through the
// process's registry, a log recorder, and game directories holding packs of
// HZC1 images made with the writers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host_api/native_fs.hpp"
#include "hzc1_writer.hpp"
#include "packtool/pack_writer.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/world.hpp"
#include "utils/logger.hpp"

namespace velk::scene_syscalls_test {

// [SECTION] Values

inline Variant I(std::int32_t v) { return Variant::from_int(v); }
inline Variant F(float v) { return Variant::from_float(v); }
inline Variant S(std::string v) { return Variant::string(std::move(v)); }
inline Variant CS(std::string v) { return Variant::const_string(std::move(v), 12); }
inline Variant Nil() { return Variant(); }
inline Variant T() { return Variant::truth(); }

// The syscall `name` with the arguments, through the process's registry.
inline Result<Variant> call(World& world, std::string_view name, std::initializer_list<Variant> args = {}) {
  return dispatch_syscall(world, name, std::vector<Variant>(args));
}

// As call, expecting a value (not an error) and giving its debug form.
inline std::string call_ok(World& world, std::string_view name, std::initializer_list<Variant> args = {}) {
  auto r = call(world, name, args);
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().message());
  return r ? r->debug() : std::string("<error>");
}

// [SECTION] Log recorder

struct LogLine {
  LogLevel level;
  std::string target;
  std::string message;
};

// Records every log record of every thread while alive.
class LogRecorder {
 public:
  LogRecorder()
      : capture_([this](LogLevel level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mutex_);
          lines_.push_back({level, std::string(target), std::string(message)});
        }) {}

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The messages of records with this target (all levels).
  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.target == target) out.push_back(l.message);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  ScopedLogCapture capture_;
};

inline constexpr std::string_view kGraphTarget = "velk::subsystem::components::syscalls::graph";
inline constexpr std::string_view kColorTarget = "velk::subsystem::components::syscalls::color";

// [SECTION] Images and game directories

// RGBA8 pixels of w x h: (seed + x, seed + y, 2 seed, 255), with alpha 0 on the
// left column so that hit tests can tell pixels apart.
inline std::vector<std::uint8_t> rgba_pattern(int w, int h, std::uint8_t seed) {
  std::vector<std::uint8_t> p;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      p.insert(p.end(), {static_cast<std::uint8_t>(seed + x), static_cast<std::uint8_t>(seed + y),
                         static_cast<std::uint8_t>(seed * 2), static_cast<std::uint8_t>(x == 0 ? 0 : 255)});
    }
  }
  return p;
}

inline std::vector<std::uint8_t> hzc1_image(hzc1tool::Kind kind, int w, int h,
                                            const std::vector<std::vector<std::uint8_t>>& frames,
                                            std::uint16_t offset_x = 0, std::uint16_t offset_y = 0) {
  auto image =
      hzc1tool::from_rgba_frames(kind, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), frames);
  image.offset_x = offset_x;
  image.offset_y = offset_y;
  return hzc1tool::write(image);
}

// A fresh folder under the build tree, removed with the object.
class TempDir {
 public:
  explicit TempDir(std::string_view name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::path(VELK_BINARY_DIR) / "scene_syscalls_tmp" /
            (std::string(name) + "_" + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `pack_name`.bin with the entries into `dir`.
inline void write_pack(const std::filesystem::path& dir, std::string_view pack_name,
                       const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& entries) {
  packtool::PackWriter w;
  for (const auto& [name, bytes] : entries) w.add(name, std::span<const std::uint8_t>(bytes));
  std::string error;
  ASSERT_TRUE(w.write_file(dir / (std::string(pack_name) + ".bin"), &error)) << error;
}

// Points the World's pack file system at `dir`.
inline void open_packs(World& world, const std::filesystem::path& dir) {
  auto vfs = Vfs::load_packs(std::make_shared<NativeFs>(dir), Nls::UTF8);
  ASSERT_TRUE(vfs.has_value()) << vfs.error().message();
  world.vfs = std::move(*vfs);
}

}  // namespace velk::scene_syscalls_test
