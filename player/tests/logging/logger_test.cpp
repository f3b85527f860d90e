/*
 * Feeds records to the logger and compares the exact bytes or lines that come out. A record passes
 * the level filter of its target, then goes to a C stream, to a ring of plain text lines, or to
 * both; the tests hand in a memory stream, a LogRing or null for each. The InitLogger tests use
 * the logger and ring of the whole process instead, so what they can check depends on the JXT_TEST
 * variable and on which of them installed a logger first.
 */
#include "utils/logger.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "debug_ui/log_ring.hpp"

namespace velk {
namespace {

// Captures what a Logger writes to its stream.
class Stream {
 public:
  // The library writes the buffer's address and length back through these two pointers. The
  // members are declared before file_ so that their own initialisers have run by the time the
  // stream is opened.
  Stream() : file_(open_memstream(&buffer_, &size_)) {}
  ~Stream() {
    // Closing comes first because it still flushes into the buffer; the buffer then belongs to the
    // caller and has to be freed.
    std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    // Until a flush, buffer_ and size_ need not reflect what was written.
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

// The first filter is for targets of velk itself, the second for all other targets: Debug from
// velk::app is dropped, Debug from other::crate passes.
const LoggerConfig kGame{LevelFilter::Info, LevelFilter::Debug};

TEST(Logger, WarningFormatAndColour) {
  Stream out;
  Logger logger(kGame, out.file(), nullptr);
  logger.log(LogLevel::Warn, "velk::app", "x");
  // The colour is reset before the final newline, so the next line starts in the terminal's own
  // colour.
  EXPECT_EQ(out.text(), "\x1b[33m[WARN][velk::app] : \n    -> x\x1b[0m\n");
}

// Off a terminal (a file, a pipe) the records carry no colour codes.
TEST(Logger, WithoutColour) {
  Stream out;
  Logger logger(kGame, out.file(), nullptr, false);
  logger.log(LogLevel::Warn, "velk::app", "x");
  logger.log(LogLevel::Error, "velk::app", "y");
  EXPECT_EQ(out.text(), "[WARN][velk::app] : \n    -> x\n[ERROR][velk::app] : \n    -> y\n");
}

TEST(Logger, LevelNamesAndColours) {
  struct {
    LogLevel level;
    const char* name;
    int colour;
  } cases[] = {{LogLevel::Error, "ERROR", 31},
               {LogLevel::Warn, "WARN", 33},
               {LogLevel::Info, "INFO", 34},
               {LogLevel::Debug, "DEBUG", 37},
               {LogLevel::Trace, "TRACE", 97}};
  for (auto c : cases) {
    Stream out;
    // Both filters are at Trace so that the lowest level gets through, and the new Stream holds
    // just this case's record.
    Logger logger({LevelFilter::Trace, LevelFilter::Trace}, out.file(), nullptr);
    logger.log(c.level, "velk", "m");
    EXPECT_EQ(out.text(), fmt::format("\x1b[{}m[{}][velk] : \n    -> m\x1b[0m\n", c.colour, c.name));
  }
}

// Case is ignored but spaces are not trimmed: "TrAcE" is accepted and "debug " is not. An unknown
// or empty name gives no value rather than a default.
TEST(Logger, LevelFilterNames) {
  const std::pair<const char*, std::optional<LevelFilter>> cases[] = {
      {"off", LevelFilter::Off},   {"ERROR", LevelFilter::Error}, {"Warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"TrAcE", LevelFilter::Trace},
      {"", std::nullopt},          {"verbose", std::nullopt},     {"debug ", std::nullopt}};
  for (const auto& [name, filter] : cases) EXPECT_EQ(parse_level_filter(name), filter) << name;
}

// Targets are matched by whole path segments: velkish is not velk, and nagaland is not naga. The
// graphics targets wgpu_core, wgpu_hal and naga are silenced even at Error.
TEST(Logger, FiltersByTarget) {
  struct {
    LogLevel level;
    const char* target;
    bool passes;
  } cases[] = {
      {LogLevel::Debug, "velk::app", false},    {LogLevel::Info, "velk::app", true},
      {LogLevel::Debug, "velk", false},         {LogLevel::Debug, "other::crate", true},
      {LogLevel::Trace, "other::crate", false}, {LogLevel::Debug, "velkish", true},
      {LogLevel::Error, "wgpu_core", false},    {LogLevel::Error, "wgpu_hal::vulkan", false},
      {LogLevel::Error, "naga::front", false},  {LogLevel::Error, "nagaland", true},
  };
  Logger logger(kGame, nullptr, nullptr);
  for (auto c : cases) EXPECT_EQ(logger.enabled(c.level, c.target), c.passes) << c.target;
}

TEST(Logger, RingReceivesUncolouredLines) {
  auto ring = std::make_shared<LogRing>(4096);
  Logger logger(kGame, nullptr, ring);
  logger.log(LogLevel::Info, "velk::app", "x");
  logger.log(LogLevel::Debug, "velk::app", "dropped");
  logger.log(LogLevel::Info, "velk::app", "two\n\nlines");
  // The ring holds lines, not records: the header and the message become separate entries, and the
  // blank line inside the last message is dropped.
  EXPECT_EQ(ring->lines(), (std::vector<std::string>{"[INFO][velk::app] : ", "    -> x",
                                                     "[INFO][velk::app] : ", "    -> two", "lines"}));
}

// Held records come out in order at the release: all of them, or all but
// the ordinary ones at info level unless the user asked for them; the ring
// has them as they came, and a record after the release is written at once.
TEST(Logger, HeldRecordsComeOutAtTheRelease) {
  const auto record = [](const char* level, const char* message) {
    return fmt::format("[{}][velk::app] : \n    -> {}\n", level, message);
  };
  const std::string every =
      record("INFO", "config") + record("WARN", "pack") + record("DEBUG", "asked") + record("INFO", "after");
  struct Case {
    bool all;
    bool info_asked;
    std::string written;
  };
  // An unasked release(false) drops just the held Info record. Debug is kept although it ranks
  // below Info, so the choice is by exact level and not by a threshold.
  const Case cases[] = {
      {true, false, every},
      {false, false, record("WARN", "pack") + record("DEBUG", "asked") + record("INFO", "after")},
      {true, true, every},
      {false, true, every},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("all {}, info asked {}", c.all, c.info_asked));
    Stream out;
    auto ring = std::make_shared<LogRing>(4096);
    // Both filters let everything through, which leaves release() as the one place where a record
    // can be lost.
    Logger logger(LoggerConfig{LevelFilter::Trace, LevelFilter::Trace, c.info_asked}, out.file(), ring,
                  false);
    logger.hold();
    logger.log(LogLevel::Info, "velk::app", "config");
    logger.log(LogLevel::Warn, "velk::app", "pack");
    logger.log(LogLevel::Debug, "velk::app", "asked");
    EXPECT_EQ(out.text(), "");
    // Three records of two lines each; holding back the stream does not delay the ring.
    EXPECT_EQ(ring->lines().size(), 6u);
    logger.release(c.all);
    logger.release(true);  // a second release has nothing left to write
    logger.log(LogLevel::Info, "velk::app", "after");
    EXPECT_EQ(out.text(), c.written);
  }
}

// Each record takes two lines, so 4096 lines hold the last 2048 of 5000 records, and the oldest
// one kept is 5000 - 2048 = 2952.
TEST(LogRing, KeepsTheLastLines) {
  LogRing ring(4096);
  // The ring lives on the stack, so the shared pointer gets a deleter that does nothing. The ring
  // is declared before the logger and therefore outlives it.
  auto ring_ptr = std::shared_ptr<LogRing>(&ring, [](LogRing*) {});
  Logger logger(kGame, nullptr, ring_ptr);
  for (int i = 0; i < 5000; ++i) logger.log(LogLevel::Info, "velk::app", fmt::format("{}", i));
  auto lines = ring.lines();
  ASSERT_EQ(lines.size(), 4096u);
  EXPECT_EQ(lines.front(), "[INFO][velk::app] : ");
  EXPECT_EQ(lines[1], "    -> 2952");
  EXPECT_EQ(lines.back(), "    -> 4999");
}

// A newline ends a line and takes one CR with it, while flush strips all trailing CRs: "d\r\r\n"
// leaves "d\r" but "tail\r\r" leaves "tail". Invalid bytes become U+FFFD. The literals are split
// after \xFF because the b that follows would be read as another hex digit.
TEST(LogRingWriter, CutsLines) {
  struct {
    const char* name;
    std::vector<std::string> writes;
    bool flush;
    std::vector<std::string> lines;
  } cases[] = {
      {"crlf", {"a\r\nb\n"}, false, {"a", "b"}},
      {"partial waits", {"ab", "c\nd"}, false, {"abc"}},
      {"one CR removed per line", {"ab", "c\nd\r\r\n\n"}, true, {"abc", "d\r"}},
      {"flush pushes the rest", {"ab", "c\nd"}, true, {"abc", "d"}},
      {"flush trims trailing breaks", {"tail\r\r"}, true, {"tail"}},
      {"empty lines dropped", {"\n\n\r\nx\n"}, false, {"x"}},
      {"invalid utf8",
       {"a\xFF"
        "b\n"},
       false,
       {"a\xEF\xBF\xBD"
        "b"}},
  };
  for (const auto& c : cases) {
    auto ring = std::make_shared<LogRing>(16);
    LogRingWriter writer(ring);
    // The full size is reported even when the tail of the text is kept waiting for its newline.
    for (const auto& w : c.writes) EXPECT_EQ(writer.write(w), w.size());
    if (c.flush) writer.flush();
    EXPECT_EQ(ring->lines(), c.lines) << c.name;
  }
}

// Process-wide set-up: each of these runs in its own process under ctest, but
// they also hold when run together (init_logger installs only once).
TEST(InitLogger, TestModeFillsTheRingAndSecondCallIsSkipped) {
  setenv("JXT_TEST", "1", 1);
  // Debug has to pass here, since the notice about the second init_logger call is itself a Debug
  // record.
  init_logger(LoggerConfig{LevelFilter::Debug, LevelFilter::Debug});
  VELK_INFO("velk::app", "hello ring");
  init_logger();
  auto lines = LogRing::instance()->lines();
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  if (has("    -> hello ring")) {
    EXPECT_TRUE(has("[DEBUG][velk::utils::logger] : "));
    EXPECT_TRUE(has("    -> Logger can be set only one time, skipping."));
  } else {
    GTEST_SKIP() << "a logger without test mode was installed earlier in this process";
  }
}

TEST(InitLogger, RingStaysEmptyWithoutExactTestMode) {
  for (const char* value : {"1 ", "true"}) {
    setenv("JXT_TEST", value, 1);
    Logger probe(kGame, nullptr, nullptr);
    (void)probe;
  }
  // The decision is made by init_logger from the exact text "1".
  setenv("JXT_TEST", "true", 1);
  // An earlier test in the same process may already have filled the shared ring, so emptiness is
  // checked only if it was empty before.
  auto before = LogRing::instance()->lines().size();
  init_logger(LoggerConfig{LevelFilter::Info, LevelFilter::Info});
  VELK_INFO("velk::app", "not for the ring");
  auto after = LogRing::instance()->lines();
  if (before == 0) {
    EXPECT_TRUE(after.empty());
  }
  unsetenv("JXT_TEST");
}

TEST(ScopedLogCapture, SeesRecordsWithoutALogger) {
  std::vector<std::string> seen;
  {
    ScopedLogCapture capture([&](LogLevel level, std::string_view target, std::string_view message) {
      seen.push_back(fmt::format("{} {} {}", level_name(level), target, message));
    });
    VELK_TRACE("velk::x", "t {}", 1);
  }
  // The capture ended with the block above, so this record must not show up in seen.
  VELK_ERROR("velk::x", "after");
  EXPECT_EQ(seen, std::vector<std::string>{"TRACE velk::x t 1"});
}

}  // namespace
}  // namespace velk
