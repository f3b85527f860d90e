// Shared helpers of the text tests: the built-in faces, temporary folders and
// slots set up like TextBuff leaves them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "text/font_registry.hpp"
#include "text/line_layout.hpp"
#include "text/text_item.hpp"

namespace velk::test {

// The registry is built on the first call and shared by later ones. A failed create throws out of
// the initializer, so the next call tries again.
inline const FontRegistry& builtin_registry() {
  static const FontRegistry registry = [] {
    auto r = FontRegistry::create();
    if (!r) throw std::runtime_error(r.error().alternate());
    return std::move(*r);
  }();
  return registry;
}

inline std::filesystem::path ipa_gothic_path() {
  auto path = find_font_family_file("IPAGothic");
  if (!path) throw std::runtime_error(path.error().alternate());
  return *path;
}

class TempDir {
 public:
  // The suite, test name, tag and process id make up the folder name, so parallel test processes
  // stay apart. Two folders in one test need different tags, because the constructor wipes
  // whatever stands at its path. Build it inside a running test: current_test_info() is null
  // elsewhere.
  explicit TempDir(std::string_view tag = "dir") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            (std::string("velk-text-") + info->test_suite_name() + "-" + info->name() + "-" +
             std::string(tag) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A loaded slot as TextBuff makes it, holding `text` as plain characters.
inline TextItem make_slot(std::string_view text, std::uint16_t width, std::uint16_t height) {
  TextItem slot;
  slot.loaded = true;
  slot.dirty = true;
  slot.relayout = true;
  slot.text_font = -2;
  slot.ruby_font = -2;
  slot.size = 16;
  slot.ruby_size = 12;
  slot.buff_width = width;
  slot.buff_height = height;
  slot.fill_color = {255, 255, 255, 255};
  slot.content = std::string(text);
  // One token per code point, with no tag parsing: "あい" gives two tokens, though content holds six
  // bytes.
  for (char32_t c : decode_utf8(text)) slot.tokens.emplace_back(std::in_place_type<CharToken>, c);
  return slot;
}

}  // namespace velk::test
