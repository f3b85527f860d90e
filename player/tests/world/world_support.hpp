// Helpers for the World, registry and scheduler tests: log capture, scripts
// with thread entry labels, fixture game directories and a dispatch shortcut.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "hcbasm/assembler.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/world.hpp"
#include "utils/logger.hpp"
#include "vm_worker/headless_driver.hpp"

namespace velk::test {

struct LogLine {
  LogLevel level;
  std::string target;
  std::string message;
};

// Records every log line while alive (lines may come from the VM thread).
class LogCapture {
 public:
  LogCapture()
      : capture_([this](LogLevel level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mutex_);
          lines_.push_back({level, std::string(target), std::string(message)});
        }) {}

  std::vector<LogLine> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  // The messages only.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& l : take()) out.push_back(l.message);
    return out;
  }
  // The texts of Debmess lines ("DEBUG => t1: Nil" gives "t1"), in order.
  std::vector<std::string> debug_texts() {
    std::vector<std::string> out;
    for (auto& l : take()) {
      if (l.message.rfind("DEBUG => ", 0) == 0) {
        std::string rest = l.message.substr(9);
        out.push_back(rest.substr(0, rest.find(':')));
      }
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<LogLine> lines_;
  ScopedLogCapture capture_;
};

// Replaces every "@label" by the code offset of `label:`, so ThreadStart can
// name thread entry points: `push_i32 @worker`.
inline std::string resolve_labels(const std::string& source) {
  static const std::regex ref(R"(@([A-Za-z_][A-Za-z0-9_]*))");
  std::string zeroed = std::regex_replace(source, ref, "0");  // same size: push_i32 is always 4 bytes
  std::string out;
  auto begin = std::sregex_iterator(source.begin(), source.end(), ref);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    // A trailing `jmp label` puts the label's offset in the last 4 code bytes.
    auto probe = hcbasm::assemble(zeroed + "\njmp " + (*it)[1].str() + "\n");
    EXPECT_TRUE(probe) << probe.error().message();
    if (!probe) return source;
    const auto& b = probe->bytes;
    uint32_t header = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
    uint32_t offset =
        b[header - 4] | b[header - 3] << 8 | b[header - 2] << 16 | uint32_t(b[header - 1]) << 24;
    out += source.substr(last, it->position() - last) + std::to_string(offset);
    last = it->position() + it->length();
  }
  return out + source.substr(last);
}

// A fresh game directory holding game.hcb built from `source`.
class GameDir {
 public:
  explicit GameDir(const std::string& source) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-world-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    auto written = hcbasm::assemble_to_file(resolve_labels(source), path_ / "game.hcb");
    EXPECT_TRUE(written) << written.error().message();
  }
  ~GameDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A looping thread body: each run logs `name` through Debmess and yields.
inline std::string looping_body(const std::string& label, const std::string& name) {
  return label + ":\n" + label + "_loop:\n push_string \"" + name +
         "\"\n push_nil\n syscall Debmess\n syscall ThreadNext\n jmp " + label + "_loop\n";
}

// The syscall table most scripts use.
inline constexpr const char* kSyscalls =
    ".syscall ThreadStart 2\n.syscall ThreadWait 1\n.syscall ThreadSleep 1\n.syscall ThreadRaise 1\n"
    ".syscall ThreadNext 0\n.syscall ThreadExit 0\n.syscall ThreadExit 1\n.syscall Debmess 2\n"
    ".syscall FlagGet 1\n.syscall DissolveWait 1\n";

inline Variant call(World& world, std::string_view name, std::vector<Variant> args = {}) {
  auto r = dispatch_syscall(world, name, std::move(args));
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : Variant();
}

inline Variant I(int32_t v) { return Variant::from_int(v); }
inline Variant F(float v) { return Variant::from_float(v); }
inline Variant S(std::string v) { return Variant::string(std::move(v)); }
inline Variant T() { return Variant::truth(); }
inline Variant N() { return Variant(); }

// JXT_TEST=1 for one test (fills the HUD thread view every step).
class TestModeEnv {
 public:
  TestModeEnv() { setenv("JXT_TEST", "1", 1); }
  ~TestModeEnv() { unsetenv("JXT_TEST"); }
};

}  // namespace velk::test
