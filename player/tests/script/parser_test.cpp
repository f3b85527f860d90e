#include "script/parser.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hcbasm/assembler.hpp"
#include "utils/logger.hpp"

namespace velk {
namespace {

// A header-only script: H = 4, no code, then the header fields as given.
std::vector<uint8_t> script_with_header(const std::vector<uint8_t>& header) {
  std::vector<uint8_t> bytes(4 + header.size(), 0);
  bytes[0] = 4;
  std::copy(header.begin(), header.end(), bytes.begin() + 4);
  return bytes;
}

// entry 0x10, counts 3 and 2, mode 1, reserved 7, title "AB\0C" (L=4),
// one syscall (2 args, "Foo"), custom 0.
std::vector<uint8_t> good_header() {
  return {0x10, 0, 0, 0, 3, 0, 2, 0, 1, 7, 4, 'A', 'B', 0, 'C', 1, 0, 2, 3, 'F', 'o', 'o', 0, 0};
}

TEST(Parser, ReadsHeaderFields) {
  auto parser = Parser::from_bytes(script_with_header(good_header()), Nls::ShiftJIS);
  ASSERT_TRUE(parser.has_value()) << parser.error().message();
  EXPECT_EQ(parser->header_offset(), 4u);
  EXPECT_EQ(parser->entry_point(), 0x10u);
  EXPECT_EQ(parser->non_volatile_global_count(), 3);
  EXPECT_EQ(parser->volatile_global_count(), 2);
  EXPECT_EQ(parser->game_mode(), 1);
  EXPECT_EQ(parser->game_mode_reserved(), 7);
  EXPECT_EQ(parser->title(), "AB");  // cut at the NUL
  ASSERT_EQ(parser->syscall_count(), 1);
  EXPECT_EQ(parser->syscall(0)->name, "Foo");
  EXPECT_EQ(parser->syscall(0)->args, 2);
  EXPECT_EQ(parser->syscall(1), nullptr);
  EXPECT_EQ(parser->custom_syscall_count(), 0);
  EXPECT_EQ(parser->nls(), Nls::ShiftJIS);
}

struct BadFile {
  const char* name;
  std::vector<uint8_t> bytes;
};

TEST(Parser, EveryHeaderFailureIsOutOfBounds) {
  std::vector<uint8_t> good = script_with_header(good_header());
  std::vector<BadFile> cases = {
      {"empty file", {}},
      {"three bytes", {4, 0, 0}},
      {"header offset past the end", {0x40, 0, 0, 0, 0, 0, 0, 0}},
      {"header offset near 2^32", {0xF8, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"header offset 2^32-1", {0xFF, 0xFF, 0xFF, 0xFF}},
      // H = F - 11: the fixed fields end at the file's end and even an empty
      // title needs H + 11 < F.
      {"title at the last byte", script_with_header({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"title longer than the file", script_with_header({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 'A', 0, 0})},
  };
  // Every proper prefix of a good file fails too (covers the cut syscall table
  // and the missing custom count).
  for (size_t n = 0; n < good.size(); ++n) {
    cases.push_back({"prefix", std::vector<uint8_t>(good.begin(), good.begin() + n)});
  }
  for (const auto& c : cases) {
    auto parser = Parser::from_bytes(c.bytes, Nls::UTF8);
    ASSERT_FALSE(parser.has_value()) << c.name << " (" << c.bytes.size() << " bytes)";
    const auto& chain = parser.error().chain();
    EXPECT_NE(std::find(chain.begin(), chain.end(), "offset out of bounds"), chain.end()) << c.name;
  }
}

// A header offset beyond the file (a text file named like a script) says so
// after the reader's text; a header cut short inside the file does not.
TEST(Parser, HeaderOffsetBeyondTheFileIsNamed) {
  const std::string text = "this is not a script\r\n";
  auto parser = Parser::from_bytes(std::vector<uint8_t>(text.begin(), text.end()), Nls::UTF8);
  ASSERT_FALSE(parser.has_value());
  EXPECT_EQ(parser.error().chain(),
            (std::vector<std::string>{"read the header at 0x73696874", "offset out of bounds",
                                      "header offset 0x73696874 is beyond the end of the 22-byte file: not a "
                                      "compiled script?"}));
  // The header offset at the end of a file whose bytes are code: a cut copy.
  auto at_end = Parser::from_bytes({8, 0, 0, 0, 0, 0, 0, 0}, Nls::UTF8);
  ASSERT_FALSE(at_end.has_value());
  EXPECT_EQ(at_end.error().root_cause(),
            "header offset 0x8 is beyond the end of the 8-byte file: the file is cut short");
  auto cut = Parser::from_bytes({4, 0, 0, 0, 1, 2, 3, 4}, Nls::UTF8);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().root_cause(), "offset out of bounds");
}

// The header sits at the end of the file, so a copy cut anywhere (in its code
// or in its header) names a header or a field past its end: each cut of the
// demo's script is called damaged, with what to do. Files of other kinds,
// whose first four bytes also point past their end, are not scripts.
TEST(Parser, CutCopiesAreDamagedAndOtherFilesAreNoScripts) {
  std::ifstream source(std::filesystem::path(VELK_SOURCE_DIR) / "examples/demo/demo.hasm");
  const std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
  auto demo = hcbasm::assemble(text);
  ASSERT_TRUE(demo.has_value()) << demo.error().message();
  const std::vector<uint8_t>& whole = demo->bytes;
  ASSERT_TRUE(Parser::from_bytes(whole, demo->nls).has_value());
  const auto dir = std::filesystem::temp_directory_path() / ("velk_parser_cut_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto open_bytes = [&](const std::vector<uint8_t>& bytes) {
    {
      std::ofstream out(dir / "game.hcb", std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    return Parser::open(dir / "game.hcb", demo->nls);
  };
  const std::string damaged = "load script " + (dir / "game.hcb").string() +
                              ": the script file is damaged; copy it again from the game's original files";
  // Every 2 % of the file, and the last bytes one by one (the header).
  std::vector<std::size_t> cuts;
  for (int percent = 0; percent < 100; percent += 2) cuts.push_back(whole.size() * percent / 100);
  for (std::size_t n = whole.size() - 24; n < whole.size(); ++n) cuts.push_back(n);
  for (std::size_t n : cuts) {
    SCOPED_TRACE(fmt::format("cut at {} of {} bytes", n, whole.size()));
    auto parser = open_bytes(std::vector<uint8_t>(whole.begin(), whole.begin() + std::ptrdiff_t(n)));
    ASSERT_FALSE(parser.has_value());
    const std::string said = fmt::format("{:?}", parser.error());
    EXPECT_TRUE(said.starts_with(damaged)) << said;
    EXPECT_EQ(said.find("not a compiled script"), std::string::npos) << said;
  }
  // A text, a picture and a program: each meets a byte that is no opcode.
  auto head_of = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes(64 * 1024);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    bytes.resize(std::size_t(in.gcount()));
    return bytes;
  };
  for (const std::filesystem::path& other :
       {std::filesystem::path(VELK_SOURCE_DIR) / "README.md",
        std::filesystem::path(VELK_SOURCE_DIR) / "docs/demo.png", std::filesystem::path("/proc/self/exe")}) {
    SCOPED_TRACE(other.string());
    const std::vector<uint8_t> bytes = head_of(other);
    ASSERT_GT(bytes.size(), 1000u);
    auto parser = open_bytes(bytes);
    ASSERT_FALSE(parser.has_value());
    const std::string said = fmt::format("{:?}", parser.error());
    EXPECT_TRUE(said.ends_with("-byte file: not a compiled script?")) << said;
    EXPECT_EQ(said.find("damaged"), std::string::npos) << said;
  }
  std::filesystem::remove_all(dir);
}

// A damaged file's error names the field being read, around the reader's own text.
TEST(Parser, HeaderFailuresNameTheStep) {
  std::vector<uint8_t> good = script_with_header(good_header());
  struct Case {
    size_t keep;  // bytes of the good file kept
    const char* step;
  };
  // good_header() at 4: the fixed fields, the title at 0xf, the syscall count
  // at 0x13, syscall 0 at 0x15, the custom count at 0x1a.
  for (const Case& c : std::vector<Case>{{2, "read the header offset"},
                                         {6, "read the header at 0x4"},
                                         {17, "read the title at 0xf"},
                                         {20, "read the syscall count at 0x13"},
                                         {24, "read syscall 0 of 1 at 0x15"},
                                         {good.size() - 1, "read the custom syscall count at 0x1a"}}) {
    auto parser = Parser::from_bytes(std::vector<uint8_t>(good.begin(), good.begin() + c.keep), Nls::UTF8);
    ASSERT_FALSE(parser.has_value()) << c.keep;
    EXPECT_EQ(parser.error().chain(), (std::vector<std::string>{c.step, "offset out of bounds"})) << c.keep;
  }
}

TEST(Parser, EmptySyscallNameAndCustomCountWarning) {
  std::vector<std::string> warnings;
  ScopedLogCapture capture([&](LogLevel level, std::string_view target, std::string_view message) {
    if (level == LogLevel::Warn && target == "velk::script::parser") warnings.emplace_back(message);
  });
  // title "" (L=1, NUL), one syscall with an empty name, custom count 2.
  auto parser = Parser::from_bytes(script_with_header({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 2, 0}),
                                   Nls::ShiftJIS);
  ASSERT_TRUE(parser.has_value()) << parser.error().message();
  EXPECT_EQ(parser->syscall(0)->name, "");
  EXPECT_EQ(parser->custom_syscall_count(), 2);
  EXPECT_EQ(warnings, std::vector<std::string>{"custom syscall count: 2"});
}

TEST(Parser, TitleBomOverridesEncodingAndBadBytesAreLogged) {
  std::vector<std::string> errors;
  ScopedLogCapture capture([&](LogLevel level, std::string_view, std::string_view message) {
    if (level == LogLevel::Error) errors.emplace_back(message);
  });
  auto bom = Parser::from_bytes(
      script_with_header({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0xEF, 0xBB, 0xBF, 0xC3, 0xA9, 0, 0, 0, 0, 0}),
      Nls::ShiftJIS);
  ASSERT_TRUE(bom.has_value());
  EXPECT_EQ(bom->title(), "\xC3\xA9");
  EXPECT_TRUE(errors.empty());
  auto bad = Parser::from_bytes(script_with_header({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'x', 0x81, 0, 0, 0, 0}),
                                Nls::ShiftJIS);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->title(), "x\xEF\xBF\xBD");
  EXPECT_EQ(errors, std::vector<std::string>{"failed to decode string as ShiftJIS"});
}

TEST(Parser, OperandReadBounds) {
  // 12 bytes in all.
  auto parser =
      Parser::from_bytes(script_with_header({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Nls::UTF8);
  ASSERT_TRUE(parser.has_value()) << parser.error().message();
  uint64_t size = parser->size();
  EXPECT_TRUE(parser->read_u32(size - 4).has_value());
  EXPECT_FALSE(parser->read_u32(size - 3).has_value());
  EXPECT_FALSE(parser->read_i32(UINT64_MAX - 1).has_value());
  EXPECT_FALSE(parser->read_f32(UINT64_MAX).has_value());
  EXPECT_TRUE(parser->read_u8(size - 1).has_value());
  EXPECT_FALSE(parser->read_u8(size).has_value());
  EXPECT_FALSE(parser->read_u16(size - 1).has_value());
  // read_cstring needs offset + length < size.
  EXPECT_TRUE(parser->read_cstring(size - 2, 1).has_value());
  EXPECT_FALSE(parser->read_cstring(size - 1, 1).has_value());
  EXPECT_FALSE(parser->read_cstring(UINT64_MAX, 2).has_value());
  EXPECT_EQ(parser->read_cstring(size, 0).error().message(), "offset out of bounds");
}

TEST(Parser, OpenReadsFileAndReportsMissingFile) {
  auto dir = std::filesystem::temp_directory_path() / "velk_parser_test";
  std::filesystem::create_directories(dir);
  auto assembled = hcbasm::assemble_to_file(".title \"T\"\nmain:\n ret\n", dir / "a.hcb");
  ASSERT_TRUE(assembled.has_value());
  auto parser = Parser::open(dir / "a.hcb", Nls::UTF8);
  ASSERT_TRUE(parser.has_value());
  EXPECT_EQ(parser->title(), "T");
  auto missing = Parser::open(dir / "missing.hcb", Nls::UTF8);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // A damaged file: the error names the file, the step and the reader's text.
  {
    std::ofstream cut(dir / "cut.hcb", std::ios::binary);
    cut.write("\x40\0\0\0", 4);
  }
  auto damaged = Parser::open(dir / "cut.hcb", Nls::UTF8);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(
      fmt::format("{:?}", damaged.error()),
      fmt::format("load script {}: the script file is damaged; copy it again from the game's original "
                  "files\n\nCaused by:\n    0: read the header at 0x40\n    1: offset out of bounds\n    "
                  "2: header offset 0x40 is beyond the end of the 4-byte file: the file is cut short",
                  (dir / "cut.hcb").string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velk
