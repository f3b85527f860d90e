// A fresh folder per test, removed afterwards, with small file helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace velk::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-host-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer; path_
    // takes its own copy before pattern goes away.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which in a destructor
    // would end the program.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would name the same folder, and the first of the two destroyed would delete it under
  // the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Missing parent folders are created first, and existing content is replaced.
  void write(std::string_view relative, std::string_view content) const {
    std::filesystem::path p = path_ / std::string(relative);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  void write(std::string_view relative, const std::vector<std::uint8_t>& bytes) const {
    write(relative, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void mkdir(std::string_view relative) const {
    std::filesystem::create_directories(path_ / std::string(relative));
  }

 private:
  std::filesystem::path path_;
};

inline std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace velk::test
