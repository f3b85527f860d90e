/*
 * Checks how a virtual file system mounts pack archives from a directory and answers path lookups
 * from loose files and pack entries. A test first writes its packs and loose files, then mounts
 * them, then compares what reads return, because packs are found and indexed at mount. Most
 * results pass through a helper that turns bytes or an error into one string, so a table can list
 * successes and failures side by side. Damaged packs are made by patching or cutting bytes that
 * the pack writer built. In-memory host file systems stand in for the disk where a test needs a
 * missing capability, a failing listing or a read held open.
 */
#include "subsystem/resources/vfs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "host_api/native_fs.hpp"
#include "packtool/pack_writer.hpp"
#include "perf.hpp"
#include "temp_dir.hpp"
#include "utils/logger.hpp"

namespace velk {
namespace {

using packtool::PackLayout;
using packtool::PackWriter;
using test::TempDir;
using test::text;

// Passes entry name bytes through unchanged, which suits tests whose names are plain ASCII. Tests
// with Shift_JIS names supply a decoder of their own.
std::string identity_decode(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Gives each test its own temporary directory to act as the game directory. Everything a test
// wants mounted must be written there before load() is called.
class VfsTest : public ::testing::Test {
 protected:
  void write_pack(std::string_view file_name, const PackWriter& writer) const {
    dir.write(file_name, writer.build());
  }

  // Mounts the directory as it stands at the moment of the call, so a pack written afterwards is
  // not part of the result. A failed mount is reported with the full error chain.
  Vfs load() const {
    auto vfs = Vfs::load_packs(std::make_shared<NativeFs>(dir.path()), identity_decode);
    EXPECT_TRUE(vfs) << fmt::format("{:#}", vfs.error());
    return std::move(*vfs);
  }

  // Folds both outcomes into one string: the content on success, "error: " plus the message on
  // failure. Only the message is compared here; the tests of load() compare the whole chain
  // through alternate().
  static std::string read_text(const Vfs& vfs, std::string_view path) {
    auto bytes = vfs.read_timed(path);
    if (!bytes) return "error: " + bytes.error().message();
    return text(*bytes);
  }

  TempDir dir;
};

TEST(PackName, FromFileName) {
  struct Case {
    const char* file;
    std::optional<std::string> pack;
  };
  // The suffix matches in either case and the rest is lowered. A second ".bin" is dropped too, but
  // only in lower case: "data.bin.bin" gives "data", while "DATA.BIN.bin" keeps its inner suffix
  // and gives "data.bin". An empty name is accepted from ".bin.bin" but not from ".bin" alone, and
  // names starting with "._" are not packs.
  const Case cases[] = {
      {"graph.bin", "graph"},
      {"Graph.BIN", "graph"},
      {"data.bin.bin", "data"},
      {"DATA.BIN.bin", "data.bin"},
      {".bin.bin", ""},
      {"x.bin", "x"},
      {".bin", std::nullopt},
      {"._graph.bin", std::nullopt},
      {"graph.dat", std::nullopt},
      {"b", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pack_name_for_file(c.file), c.pack) << c.file;
}

TEST_F(VfsTest, DiscoveryPassesOverNonPacks) {
  PackWriter w;
  w.add("bg01", "pixels");
  write_pack("Graph.BIN", w);
  // Both this file and ".bin" hold valid pack bytes, so it is the name alone that keeps them from
  // being mounted.
  write_pack("._graph.bin", w);
  write_pack(".bin", w);
  dir.write("readme.txt", "x");
  Vfs vfs = load();
  EXPECT_EQ(vfs.pack_count(), 1u);
  EXPECT_TRUE(vfs.has_pack("graph"));
  // Files that do not count as packs by name are left out silently. The skipped list is for files
  // that look like packs but cannot be read.
  EXPECT_TRUE(vfs.skipped_packs().empty());
}

TEST_F(VfsTest, PathNormalisation) {
  PackWriter w;
  w.add("bg01", "lower");
  w.add("BG02", "upper");
  // Only the first path component picks the pack. What follows, slashes included, is the entry
  // name, so "graph/sub/deep.png" looks up "sub/deep.png" in the pack "graph".
  w.add("sub/deep.png", "deep");
  write_pack("graph.bin", w);
  Vfs vfs = load();
  struct Case {
    const char* path;
    const char* expected;
  };
  // Leading "./" parts and leading slashes are dropped, backslashes count as slashes, and case is
  // ignored on both sides: the entry stored as "BG02" answers to "bg02" as well.
  const Case cases[] = {
      {"graph/bg01", "lower"},          {"graph/BG01", "lower"},        {"./graph/bg01", "lower"},
      {"././graph/bg01", "lower"},      {"\\graph\\bg01", "lower"},     {"//graph/bg01", "lower"},
      {"GRAPH/Bg01", "lower"},          {"graph/bg02", "upper"},        {"graph/BG02", "upper"},
      {"graph\\sub\\DEEP.png", "deep"}, {"graph/sub/deep.png", "deep"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_text(vfs, c.path), c.expected) << c.path;
}

TEST_F(VfsTest, LookupErrors) {
  PackWriter w;
  w.add("bg01", "x");
  write_pack("graph.bin", w);
  Vfs vfs = load();
  struct Case {
    const char* path;
    const char* message;
  };
  // These messages quote the normalised path, so "Sound" is reported as 'sound' and "BG99" as
  // bg99. A path without a folder has no pack to name and gets the plain "file not found".
  const Case cases[] = {
      {"bg01", "file not found: bg01"},
      {"Sound/x.ogg", "pack not found for folder 'sound'"},
      {"graph/BG99", "file not found in host pack graph: bg99"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_text(vfs, c.path), std::string("error: ") + c.message) << c.path;
}

TEST_F(VfsTest, LooseFilesWinOverPacks) {
  PackWriter w;
  w.add("bg01", "packed");
  w.add("bg02", "packed2");
  w.add("sub/x", "packed3");
  write_pack("graph.bin", w);
  dir.write("graph/bg01", "loose");
  // A loose file two folders deep does not override the pack: "graph/sub/x" still reads "packed3".
  // Loose files are matched directly in the game directory or one folder below it.
  dir.write("graph/sub/x", "too deep");
  dir.write("top.txt", "top");
  Vfs vfs = load();
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"graph/bg01", "loose"}, {"graph/bg02", "packed2"}, {"graph/sub/x", "packed3"},
      {"top.txt", "top"},      {"./TOP.TXT", "top"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_text(vfs, c.path), c.expected) << c.path;
}

// With the profiler's clock installed, every timed read (found or not) adds
// its time to region counter 23.
std::uint64_t g_vfs_clock_us = 0;
// Moves 7 microseconds forward on each call, so the time measured between two successive readings
// is exactly 7 and the total does not depend on the machine.
std::uint64_t vfs_test_clock() { return g_vfs_clock_us += 7; }

TEST_F(VfsTest, TimedReadsFeedTheirPerfCounter) {
  PackWriter w;
  w.add("bg01", "packed");
  write_pack("graph.bin", w);
  Vfs vfs = load();
  std::atomic<std::uint32_t>& counter = perf_counters().regions[23];
  // The counter is shared by the whole process and may already hold time from earlier tests, so
  // the checks use the difference from this starting value.
  const std::uint32_t before = counter.load();
  set_perf_clock(vfs_test_clock);
  EXPECT_EQ(read_text(vfs, "graph/bg01"), "packed");
  EXPECT_EQ(read_text(vfs, "graph/missing"), "error: file not found in host pack graph: missing");
  // Removes the clock, which would otherwise stay installed for later tests. The read after this
  // point must leave the counter alone.
  set_perf_clock(nullptr);
  // Two reads, one found and one missing, each take 7 microseconds between their two clock
  // readings: 2 * 7 = 14.
  EXPECT_EQ(counter.load() - before, 14u);
  EXPECT_EQ(read_text(vfs, "graph/bg01"), "packed");
  EXPECT_EQ(counter.load() - before, 14u);
}

TEST_F(VfsTest, LooseFilesMatchWithoutRegardToCase) {
  // The folder and the file are both in mixed case on disk, so finding them needs a comparison
  // against the listed names; opening the path as given would fail on a case-sensitive file
  // system.
  dir.write("Graph/BG01.Png", "loose");
  dir.write("voice/v001.ogg", "voice");
  Vfs vfs = load();
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"graph/bg01.png", "loose"}, {"GRAPH\\BG01.PNG", "loose"}, {"Graph/BG01.Png", "loose"},
      {"VOICE/V001.OGG", "voice"}, {"voice/v001.ogg", "voice"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_text(vfs, c.path), c.expected) << c.path;
}

TEST_F(VfsTest, FolderListingIsCachedOnce) {
  Vfs vfs = load();
  EXPECT_EQ(read_text(vfs, "graph/new"), "error: pack not found for folder 'graph'");
  // The file now exists on disk, yet the answer stays the same, because the folder's contents were
  // remembered by the first lookup. The absence of the folder is remembered as well.
  dir.write("graph/new", "late");
  EXPECT_EQ(read_text(vfs, "graph/new"), "error: pack not found for folder 'graph'");
}

TEST_F(VfsTest, LaterPackWithTheSameNameWins) {
  PackWriter a, b;
  a.add("x", "a");
  b.add("x", "b");
  write_pack("data.bin", a);
  // Both file names reduce to the pack name "data", yet they differ by more than case, so they
  // remain two files even on a file system that ignores case.
  write_pack("DATA.bin.bin", b);
  Vfs vfs = load();
  EXPECT_EQ(vfs.pack_count(), 1u);
  std::string got = read_text(vfs, "data/x");
  EXPECT_TRUE(got == "a" || got == "b") << got;  // the listing order decides
}

TEST_F(VfsTest, EntryRangeIsCheckedOnOpen) {
  PackWriter w;
  w.add("end", "1234");
  w.add("over", "5678");
  auto bytes = w.build();
  // The size is 8 for the header, 24 for two records, 9 for the names with their terminators and 8
  // of data: 49. The patched offsets are therefore 45, whose 4 bytes end at 49, and 46, whose 4
  // bytes would end at 50.
  const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
  // "end" ends exactly at the end of the file, "over" one byte past it.
  packtool::put_u32(bytes, PackLayout::record_offset(0) + PackLayout::kRecordDataOffset, len - 4);
  packtool::put_u32(bytes, PackLayout::record_offset(1) + PackLayout::kRecordDataOffset, len - 3);
  dir.write("graph.bin", bytes);
  Vfs vfs = load();
  // "end" now points at the last four bytes of the file, which are the data written for "over",
  // hence "5678" and not "1234". The bad neighbour does not keep this entry from being read.
  EXPECT_EQ(read_text(vfs, "graph/end"), "5678");
  EXPECT_EQ(read_text(vfs, "graph/over"),
            fmt::format("error: pack entry out of range: graph/over offset={} size=4 pack_size={} (in {})",
                        len - 3, len, (dir.path() / "graph.bin").string()));
}

// A pack file cut short mounts with one warning naming it and how many entries
// are cut; the entries it holds whole still read.
TEST_F(VfsTest, PackCutShortIsReportedAtMount) {
  PackWriter w;
  w.add("first", std::string(100, 'a'));
  w.add("second", std::string(100, 'b'));
  w.add("third", std::string(100, 'c'));
  auto bytes = w.build();
  // The file is 363 bytes before the cut: 63 of header, records and names, then 300 of data. It
  // keeps 213, so "first" (63 to 163) is whole, "second" (163 to 263) loses half and "third"
  // starts past the end.
  bytes.resize(bytes.size() - 150);  // "third" whole gone, "second" half
  dir.write("graph.bin", bytes);
  PackWriter whole;
  whole.add("x", "ok");
  write_pack("se.bin", whole);
  std::vector<std::string> warnings;
  // Declared outside the block so that the capture covers the mount alone and the reads below run
  // after it has ended.
  Vfs vfs;
  {
    ScopedLogCapture capture([&](LogLevel level, std::string_view, std::string_view message) {
      if (level == LogLevel::Warn) warnings.emplace_back(message);
    });
    vfs = load();
  }
  // Comparing the whole list also proves that the intact "se.bin" causes no warning.
  EXPECT_EQ(warnings, std::vector<std::string>{
                          fmt::format("pack {} is cut short: 2 of its 3 entries run past its end ({} bytes)",
                                      (dir.path() / "graph.bin").string(), bytes.size())});
  EXPECT_EQ(read_text(vfs, "graph/first"), std::string(100, 'a'));
  EXPECT_TRUE(read_text(vfs, "graph/second").starts_with("error: pack entry out of range: graph/second "));
  EXPECT_EQ(read_text(vfs, "se/x"), "ok");
}

// A load that fails names where its bytes came from: the entry (as the
// script wrote it) and the pack file, or the loose file. Bytes that do not
// decode mark their pack damaged: one error line per pack, at its first
// failure, says so and what to do; a missing entry or a kind the decoder does
// not take is no damage.
TEST_F(VfsTest, LoadFailuresNameTheFileAndDamagedPacksAreReportedOnce) {
  PackWriter graph;
  graph.add("ok", "fine");
  graph.add("bad1", "xx");
  graph.add("bad2", "xy");
  graph.add("odd", "u");
  write_pack("graph.bin", graph);
  PackWriter se;
  se.add("whole", "fine");
  se.add("cut", std::string(100, 'c'));
  auto cut = se.build();
  cut.resize(cut.size() - 50);
  dir.write("se.bin", cut);
  // This loose file sits in a folder that also has a pack of the same name. Its decode failure
  // must name the loose file and must not mark "bg.bin" as damaged.
  dir.write("bg/loose", "xz");
  PackWriter bg;
  bg.add("other", "fine");
  write_pack("bg.bin", bg);
  const std::string graph_pack = (dir.path() / "graph.bin").string();
  const std::string se_pack = (dir.path() / "se.bin").string();

  // "x…" does not decode, "u…" is of a kind not taken, anything else decodes.
  auto decode = [](const std::vector<std::uint8_t>& bytes) -> Result<std::size_t> {
    if (bytes.at(0) == 'x') return fail(ErrorKind::InvalidData, "zlib: incorrect header check");
    if (bytes.at(0) == 'u') return fail(ErrorKind::Unsupported, "Unexpected texture type");
    return bytes.size();
  };
  struct Case {
    const char* path;
    std::string error;  // the whole chain; empty: loads
  };
  // Order matters: the first failure in a pack is the one logged. "Bad1" therefore speaks for
  // "graph.bin", and the two failures after it are returned to the caller but add no log line. The
  // error keeps the "Bad1" spelling of the request, although the entry is stored as "bad1".
  const std::vector<Case> cases = {
      {"graph/ok", ""},
      {"graph/Bad1", "load image Bad1 from pack " + graph_pack + ": zlib: incorrect header check"},
      {"graph/bad2", "load image bad2 from pack " + graph_pack + ": zlib: incorrect header check"},
      {"graph/bad1", "load image bad1 from pack " + graph_pack + ": zlib: incorrect header check"},
      {"graph/odd", "load image odd from pack " + graph_pack + ": Unexpected texture type"},
      {"graph/missing", "file not found in host pack graph: missing"},
      {"none/x", "pack not found for folder 'none'"},
      {"bg/loose", "load image " + (dir.path() / "bg" / "loose").string() + ": zlib: incorrect header check"},
      {"se/whole", ""},
      {"se/cut",
       fmt::format("load image cut from pack {}: pack entry out of range: se/cut offset={} size=100 "
                   "pack_size={} (in {})",
                   se_pack, cut.size() - 50, cut.size(), se_pack)},
  };
  Vfs vfs = load();
  std::vector<std::string> errors;
  {
    ScopedLogCapture capture([&](LogLevel level, std::string_view, std::string_view message) {
      if (level == LogLevel::Error) errors.emplace_back(message);
    });
    // Each error is returned to the caller whether or not it is logged, so every row is checked
    // here and the log is checked separately below.
    for (const Case& c : cases) {
      auto loaded = vfs.load("image", c.path, decode);
      EXPECT_EQ(loaded ? std::string() : loaded.error().alternate(), c.error) << c.path;
    }
  }
  const std::string what_to_do = ": the pack is damaged; copy it again from the game's original files";
  // Row 1 is the first bad entry of "graph.bin" and row 9 the cut entry of "se.bin". An entry
  // running past the end of its pack counts as damage even though the decoder gets no bytes from
  // it.
  EXPECT_EQ(errors, (std::vector<std::string>{cases[1].error + what_to_do, cases[9].error + what_to_do}));
}

TEST_F(VfsTest, ReaderSeeksAreClamped) {
  PackWriter w;
  // Placed before "x" so that the entry does not begin at the start of the data. A position that
  // slipped below zero would land in these digits and show up as wrong content.
  w.add("pad", "0123456789");
  w.add("x", "abcdefgh");
  write_pack("graph.bin", w);
  Vfs vfs = load();
  auto stream = vfs.open_stream("graph/x");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->len, 8u);
  PackEntryReader& r = stream->reader;
  struct Case {
    SeekFrom seek;
    std::uint64_t expected;
  };
  // The rows run on one reader, so each relative seek starts from the position the row before it
  // left. From 2, current(-5) would be -3 and becomes 0; end(-3) gives 5 and current(1) then gives
  // 6. The extreme values check that the sum is clamped to 0 to 8 without wrapping around.
  const Case cases[] = {
      {SeekFrom::start(2), 2},       {SeekFrom::current(-5), 0},        {SeekFrom::start(108), 8},
      {SeekFrom::end(-3), 5},        {SeekFrom::current(1), 6},         {SeekFrom::end(5), 8},
      {SeekFrom::end(INT64_MIN), 0}, {SeekFrom::current(INT64_MAX), 8}, {SeekFrom::start(~0ull), 8},
  };
  for (const Case& c : cases) EXPECT_EQ(r.seek(c.seek), c.expected);
  std::vector<std::uint8_t> buf(4);
  // The last seek left the reader at 8, the end of the entry. A read there succeeds with 0 bytes
  // and is not an error.
  EXPECT_EQ(*r.read(buf), 0u);
  r.seek(SeekFrom::start(6));
  // From 6, two of the eight bytes remain, so a buffer of four is filled only in part and the
  // count tells how much is valid.
  EXPECT_EQ(*r.read(buf), 2u);
  EXPECT_EQ(text({buf.begin(), buf.begin() + 2}), "gh");
  r.rewind();
  EXPECT_EQ(*r.read_to_string(), "abcdefgh");
  r.seek(SeekFrom::start(7));
  // One byte is left at position 7 and four are asked for. Unlike read(), read_exact() treats a
  // partial fill as an error.
  EXPECT_EQ(r.read_exact(buf).error().kind(), ErrorKind::EndOfFile);
}

TEST_F(VfsTest, ReadersOutliveTheVfs) {
  PackWriter w;
  w.add("x", "kept");
  write_pack("graph.bin", w);
  // Kept outside the block so that the stream is still there once the Vfs it came from has been
  // destroyed. The read afterwards shows that an open stream keeps alive what it needs of the
  // pack.
  std::optional<VfsStream> stream;
  {
    Vfs vfs = load();
    auto opened = vfs.open_stream("graph/x");
    ASSERT_TRUE(opened);
    stream.emplace(std::move(*opened));
  }
  EXPECT_EQ(*stream->reader.read_to_string(), "kept");
}

TEST_F(VfsTest, ReadersShareOnePackAcrossThreads) {
  PackWriter w;
  // Each entry has its own letter and its own length, from 1000 to 1007 bytes, so data mixed up
  // between threads shows as a mismatch.
  for (int i = 0; i < 8; ++i) w.add(fmt::format("e{}", i), std::string(1000 + i, static_cast<char>('a' + i)));
  write_pack("voice.bin", w);
  dir.write("voice/loose", "L");
  const Vfs vfs = load();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // The threads start at different entries and step through all eight, so they tend to want
        // different parts of the same pack at the same time. Thread 3 in round 6 reads entry (3 +
        // 6) % 8 = 1.
        int i = (t + round) % 8;
        auto bytes = vfs.read_timed(fmt::format("voice/E{}", i));
        if (!bytes || *bytes != std::vector<std::uint8_t>(1000 + i, static_cast<std::uint8_t>('a' + i)))
          ++failures;
        if (read_text(vfs, "VOICE/LOOSE") != "L") ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(VfsTest, PathsLeavingTheGameDirectoryAreRefused) {
  dir.write("graph/bg01", "inside");
  Vfs vfs = load();
  // Any ".." component is refused, even in "graph/..", which would lead back to the game directory
  // itself. Drive prefixes are refused with or without a slash after them, and the error quotes
  // the path as it was given, backslashes included.
  for (const char* path : {"../secret", "graph/../../secret", "..\\secret", "graph/..", "C:/Windows/win.ini",
                           "c:secret", "./../x"}) {
    EXPECT_EQ(read_text(vfs, path), fmt::format("error: path escapes the game directory: {}", path)) << path;
  }
}

TEST_F(VfsTest, EmptyPackIsValid) {
  // A pack with no entries still has its header, which sets it apart from a file of zero bytes;
  // that one is skipped as unreadable.
  dir.write("empty.bin", PackWriter().build());
  Vfs vfs = load();
  EXPECT_TRUE(vfs.has_pack("empty"));
}

TEST_F(VfsTest, NonAsciiNamesGoThroughTheDecoder) {
  PackWriter w;
  w.add("\x82\xa0.png", "sjis");  // Shift_JIS "あ.png"
  write_pack("graph.bin", w);
  auto decode = [](std::span<const std::uint8_t> bytes) -> std::string {
    std::string raw(bytes.begin(), bytes.end());
    // The decoder returns an upper-case extension while the lookup uses a lower-case one, so the
    // match works only if case is folded after decoding. Folding the raw bytes first could also
    // alter the second byte of a Shift_JIS character, which may fall in the range of ASCII
    // letters.
    return raw == "\x82\xa0.png" ? "\xe3\x81\x82.PNG" : raw;
  };
  auto vfs = Vfs::load_packs(std::make_shared<NativeFs>(dir.path()), decode);
  ASSERT_TRUE(vfs);
  EXPECT_EQ(text(*vfs->read_timed("graph/\xe3\x81\x82.png")), "sjis");
}

// [SECTION] Corrupt packs

std::vector<std::uint8_t> good_pack() {
  // Resulting layout: entry count at 0, size of the name block at 4, two 12-byte records from 8,
  // the names "a" and "b" with their terminators from 32, data from 36 to 44.
  PackWriter w;
  w.add("a", "AAAA");
  w.add("b", "BBBB");
  return w.build();
}

TEST_F(VfsTest, CorruptPacksAreSkippedAndOthersStillWork) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> make;
    std::string message;  // empty: loads
  };
  const std::size_t good_len = good_pack().size();  // 8 + 24 + 4 + 8 = 44
  // When there are names to read, the reported offset is the file's length or the start of the
  // name block, whichever is larger; with no names it is the file's length. The huge count puts
  // the name block at 8 + 12 * 0xFFFFFFFF, which needs 64-bit arithmetic: in 32 bits it would wrap
  // to a small offset inside the file.
  const std::vector<Case> cases = {
      {"too short for a header",
       [] {
         return std::vector<std::uint8_t>{1, 0, 0};
       },
       "unexpected end of pack at offset 3"},
      {"empty file", [] { return std::vector<std::uint8_t>{}; }, "unexpected end of pack at offset 0"},
      {"huge count",
       [] {
         auto p = good_pack();
         packtool::put_u32(p, PackLayout::kCountOffset, 0xFFFFFFFF);
         return p;
       },
       fmt::format("unexpected end of pack at offset {}", 8 + 12ull * 0xFFFFFFFF)},
      {"huge count, no names",
       [] {
         auto p = good_pack();
         packtool::put_u32(p, PackLayout::kCountOffset, 0xFFFFFFFF);
         packtool::put_u32(p, PackLayout::kNamesSizeOffset, 0);
         return p;
       },
       fmt::format("unexpected end of pack at offset {}", good_len)},
      {"huge names_size",
       [] {
         auto p = good_pack();
         packtool::put_u32(p, PackLayout::kNamesSizeOffset, 0xFFFFFFFF);
         return p;
       },
       fmt::format("unexpected end of pack at offset {}", good_len)},
      {"name block cut short",
       [] {
         auto p = good_pack();
         p.resize(8 + 24 + 3);
         return p;
       },
       "unexpected end of pack at offset 35"},
      {"records cut short",
       [] {
         // Built by hand: two records need 8 + 24 = 32 bytes, but the file stops at 20, after the
         // first one.
         std::vector<std::uint8_t> p;
         packtool::put_u32(p, 0, 2);
         packtool::put_u32(p, 4, 0);
         p.resize(20);
         return p;
       },
       "unexpected end of pack at offset 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, in place of the fixture's, so that each mount sees one bad pack
    // and one good one.
    TempDir game;
    game.write("bad.bin", c.make());
    PackWriter w;
    w.add("fine", "ok");
    game.write("good.bin", w.build());
    auto vfs = Vfs::load_packs(std::make_shared<NativeFs>(game.path()), identity_decode);
    // A pack that cannot be read does not fail the mount. It is put on the skipped list with its
    // reason, and the packs beside it work as usual.
    ASSERT_TRUE(vfs);
    ASSERT_EQ(vfs->skipped_packs().size(), 1u);
    EXPECT_EQ(vfs->skipped_packs()[0].file_name, "bad.bin");
    EXPECT_EQ(vfs->skipped_packs()[0].error.message(), c.message);
    EXPECT_FALSE(vfs->has_pack("bad"));
    EXPECT_EQ(text(*vfs->read_timed("good/fine")), "ok");
  }
}

// A pack whose index cannot be read: the warning, then one error that says
// the pack is damaged and what to do.
TEST_F(VfsTest, SkippedPackIsLoggedAsAWarning) {
  dir.write("Broken.bin", std::vector<std::uint8_t>{1, 0, 0});
  std::vector<std::string> lines;
  {
    ScopedLogCapture capture([&](LogLevel level, std::string_view target, std::string_view message) {
      lines.push_back(fmt::format("{}|{}|{}", level_name(level), target, message));
    });
    // The result is dropped because only the log lines written during the mount matter here.
    load();
  }
  const std::vector<std::string> expected = {
      "WARN|velk::subsystem::resources::vfs|skipping pack Broken.bin: unexpected end of pack at offset 3",
      "ERROR|velk::subsystem::resources::vfs|pack " + (dir.path() / "Broken.bin").string() +
          " is damaged: its index cannot be read (unexpected end of pack at offset 3), so none of its files "
          "can be loaded; copy it again from the game's original files"};
  EXPECT_EQ(lines, expected);
}

// A path into the folder of a pack skipped as damaged says so, not that the
// folder has no pack; the lookups log nothing more of their own.
TEST_F(VfsTest, LookupsInASkippedPacksFolderSayItWasSkipped) {
  PackWriter w;
  w.add("title", "pixels");
  std::vector<std::uint8_t> bytes = w.build();
  // Flipping all four bytes turns the count of 1 into 0xFFFFFFFE, far more records than the file
  // can hold, so the index cannot be read.
  for (std::size_t i = 0; i < 4; ++i) bytes[i] ^= 0xFF;  // the entry count
  dir.write("graph.bin", bytes);
  Vfs vfs = load();
  const std::string pack = (dir.path() / "graph.bin").string();
  struct Case {
    const char* path;
    std::string expected;
  };
  const Case cases[] = {
      {"graph/title", "error: graph/title: pack " + pack + " was skipped as damaged"},
      {"Graph\\Button", "error: Graph\\Button: pack " + pack + " was skipped as damaged"},
      {"sound/click", "error: pack not found for folder 'sound'"},
  };
  std::size_t logged = 0;
  // Starts after the mount, whose own warning and error would otherwise be counted.
  ScopedLogCapture capture([&](LogLevel, std::string_view, std::string_view) { ++logged; });
  for (const Case& c : cases) EXPECT_EQ(read_text(vfs, c.path), c.expected) << c.path;
  EXPECT_EQ(logged, 0u);
}

TEST_F(VfsTest, RecordsThatDoNotPointAtANameStartAreSkipped) {
  PackWriter w;
  w.add("alpha", "A");
  w.add("beta", "B");
  auto bytes = w.build();
  // The name block is "alpha" and "beta", each with a terminator, so names start at 0 and 6.
  // Offset 2 would read as "pha"; the record is dropped, and neither the full name nor its tail
  // can be found.
  packtool::put_u32(bytes, PackLayout::record_offset(0) + PackLayout::kRecordNameOffset,
                    2);  // middle of "alpha"
  dir.write("graph.bin", bytes);
  Vfs vfs = load();
  EXPECT_EQ(read_text(vfs, "graph/alpha"), "error: file not found in host pack graph: alpha");
  EXPECT_EQ(read_text(vfs, "graph/pha"), "error: file not found in host pack graph: pha");
  EXPECT_EQ(read_text(vfs, "graph/beta"), "B");
}

TEST_F(VfsTest, UnterminatedTrailingNameBelongsToNoEntry) {
  std::vector<std::uint8_t> p;
  // The length is given explicitly because the text contains a zero byte, which would end the
  // string after "ok". The last name has no terminator.
  const std::string names = std::string("ok\0tail", 7);
  packtool::put_u32(p, 0, 2);
  packtool::put_u32(p, 4, static_cast<std::uint32_t>(names.size()));
  // Both records share one data byte at 8 + 24 + 7 = 39, where 'Z' is appended. Since both ranges
  // are valid, the missing terminator is the only reason for "tail" to be absent.
  const std::uint32_t data = 8 + 24 + static_cast<std::uint32_t>(names.size());
  for (std::uint32_t i = 0; i < 2; ++i) {
    packtool::put_u32(p, PackLayout::record_offset(i), i == 0 ? 0 : 3);
    packtool::put_u32(p, PackLayout::record_offset(i) + 4, data);
    packtool::put_u32(p, PackLayout::record_offset(i) + 8, 1);
  }
  p.insert(p.end(), names.begin(), names.end());
  p.push_back('Z');
  dir.write("graph.bin", p);
  Vfs vfs = load();
  EXPECT_EQ(read_text(vfs, "graph/ok"), "Z");
  EXPECT_EQ(read_text(vfs, "graph/tail"), "error: file not found in host pack graph: tail");
}

// Found by the pack index fuzzer: records with an empty name block.
TEST_F(VfsTest, RecordsWithoutANameBlockGiveAnEmptyPack) {
  std::vector<std::uint8_t> p;
  packtool::put_u32(p, PackLayout::kCountOffset, 1);
  packtool::put_u32(p, PackLayout::kNamesSizeOffset, 0);
  // Filling up to 20 bytes adds one complete record of zeros. The file is long enough for its
  // index, but with an empty name block the record's name offset of 0 points at no name, so the
  // pack mounts without entries.
  p.resize(8 + 12);
  dir.write("graph.bin", p);
  Vfs vfs = load();
  EXPECT_TRUE(vfs.has_pack("graph"));
  EXPECT_EQ(read_text(vfs, "graph/x"), "error: file not found in host pack graph: x");
}

TEST_F(VfsTest, LaterRecordWithTheSameNameReplaces) {
  PackWriter w;
  w.add("x", "first");
  w.add("x", "second");
  write_pack("graph.bin", w);
  EXPECT_EQ(read_text(load(), "graph/x"), "second");
}

TEST_F(VfsTest, LowerCaseNameWinsOverOtherCases) {
  PackWriter w;
  w.add("x", "lower");
  w.add("X", "upper");
  write_pack("graph.bin", w);
  // The entry in upper case comes later and matches the request letter for letter, but the one
  // stored in lower case still wins. Replacement by a later record applies to names that are
  // stored identically.
  EXPECT_EQ(read_text(load(), "graph/X"), "lower");
}

// [SECTION] Host file systems without positional reads

// An in-memory HostFs whose open() answers Unsupported, so packs are read whole.
class MemoryFs final : public HostFs {
 public:
  // Keyed by file name in the root directory, which is the one directory that can be listed. Tests
  // fill it before mounting.
  std::map<std::string, std::vector<std::uint8_t>> files;

  StorageResult<std::vector<std::uint8_t>> read(std::string_view path) override {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::unexpected(StorageErrorKind::NotFound);
    return it->second;
  }
  StorageResult<std::vector<std::uint8_t>> read_limited(std::string_view, std::uint64_t) override {
    return std::unexpected(StorageErrorKind::Unsupported);
  }
  StorageResult<void> write(std::string_view, std::span<const std::uint8_t>) override {
    return std::unexpected(StorageErrorKind::Unsupported);
  }
  bool exists(std::string_view path) override { return files.contains(std::string(path)); }
  StorageResult<void> remove(std::string_view) override {
    return std::unexpected(StorageErrorKind::Unsupported);
  }
  StorageResult<std::vector<std::string>> read_dir(std::string_view path) override {
    if (!path.empty()) return std::unexpected(StorageErrorKind::NotFound);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) names.push_back(name);
    return names;
  }
  // Refusing to open a file is what makes the Vfs fall back to read() and keep the whole pack in
  // memory.
  StorageResult<std::unique_ptr<HostFile>> open(std::string_view) override {
    return std::unexpected(StorageErrorKind::Unsupported);
  }
};

TEST(VfsMemory, PacksAreReadWholeWithoutPositionalAccess) {
  auto fs = std::make_shared<MemoryFs>();
  PackWriter w;
  w.add("bg01", "in memory");
  fs->files["graph.bin"] = w.build();
  auto vfs = Vfs::load_packs(fs, identity_decode);
  ASSERT_TRUE(vfs);
  auto bytes = vfs->read_timed("graph/BG01");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(text(*bytes), "in memory");
}

TEST(VfsMemory, ListingFailureFailsTheLoad) {
  // The failing listing is the part that matters; the other methods give neutral answers. Without
  // a listing the packs cannot be known, so the whole load fails, whereas a single bad pack is
  // merely skipped.
  class Unlistable final : public HostFs {
   public:
    StorageResult<std::vector<std::uint8_t>> read(std::string_view) override { return {}; }
    StorageResult<std::vector<std::uint8_t>> read_limited(std::string_view, std::uint64_t) override {
      return {};
    }
    StorageResult<void> write(std::string_view, std::span<const std::uint8_t>) override { return {}; }
    bool exists(std::string_view) override { return false; }
    StorageResult<void> remove(std::string_view) override { return {}; }
    StorageResult<std::vector<std::string>> read_dir(std::string_view) override {
      return std::unexpected(StorageErrorKind::NotFound);
    }
    StorageResult<std::unique_ptr<HostFile>> open(std::string_view) override {
      return std::unexpected(StorageErrorKind::NotFound);
    }
  };
  auto vfs = Vfs::load_packs(std::make_shared<Unlistable>(), identity_decode);
  ASSERT_FALSE(vfs);
  EXPECT_EQ(vfs.error().message(), "list the game directory: NotFound");
}

// [SECTION] Readers of one pack at once

// A HostFs of one pack whose files hold the reads of one entry (the bytes at
// `stalled_at`) until released, and count the readers inside read_at.
class StallingFs final : public HostFs {
 public:
  StallingFs(std::vector<std::uint8_t> pack, bool concurrent)
      : pack_(std::move(pack)), concurrent_(concurrent) {}

  // The initial value matches no offset in a pack, so reads made while mounting are not held. It
  // is a plain integer and must be set before the reading threads start.
  std::uint64_t stalled_at = ~std::uint64_t{0};
  std::atomic<int> inside{0};
  // The highest value `inside` has reached. It tells afterwards whether two reads overlapped.
  std::atomic<int> most_inside{0};

  // Sets the flag under the mutex so that a reader about to wait cannot miss the wake-up. The flag
  // stays set, so later reads at the stalled offset pass straight through.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

  StorageResult<std::vector<std::uint8_t>> read(std::string_view) override { return pack_; }
  StorageResult<std::vector<std::uint8_t>> read_limited(std::string_view, std::uint64_t) override {
    return std::unexpected(StorageErrorKind::Unsupported);
  }
  StorageResult<void> write(std::string_view, std::span<const std::uint8_t>) override {
    return std::unexpected(StorageErrorKind::Unsupported);
  }
  bool exists(std::string_view path) override { return path == "sound.bin"; }
  StorageResult<void> remove(std::string_view) override {
    return std::unexpected(StorageErrorKind::Unsupported);
  }
  StorageResult<std::vector<std::string>> read_dir(std::string_view path) override {
    if (!path.empty()) return std::unexpected(StorageErrorKind::NotFound);
    return std::vector<std::string>{"sound.bin"};
  }
  StorageResult<std::unique_ptr<HostFile>> open(std::string_view) override {
    return std::make_unique<File>(*this);
  }

 private:
  // Refers back to the file system that opened it for the pack bytes, counters and lock, so it
  // must not outlive that object.
  class File final : public HostFile {
   public:
    explicit File(StallingFs& fs) : fs_(fs) {}
    bool concurrent_reads() const override { return fs_.concurrent_; }
    StorageResult<std::uint64_t> len() override { return fs_.pack_.size(); }
    StorageResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
      const int now = ++fs_.inside;
      // Raises the maximum without a lock. If another thread changes it first, the failed exchange
      // reloads `most` and the comparison is made again; the loop ends once the stored value is at
      // least `now`.
      for (int most = fs_.most_inside.load();
           now > most && !fs_.most_inside.compare_exchange_weak(most, now);) {
      }
      if (offset == fs_.stalled_at) {
        std::unique_lock lock(fs_.mutex_);
        // Gives up after 20 seconds, so if the second reader is wrongly blocked the test goes on
        // to fail its overlap check and does not hang.
        fs_.cv_.wait_for(lock, std::chrono::seconds(20), [&] { return fs_.released_; });
      }
      const std::size_t n =
          offset >= fs_.pack_.size() ? 0 : std::min<std::size_t>(buffer.size(), fs_.pack_.size() - offset);
      std::copy_n(fs_.pack_.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer.begin());
      --fs_.inside;
      return n;
    }

   private:
    StallingFs& fs_;
  };

  std::vector<std::uint8_t> pack_;
  bool concurrent_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A sound's decoder stuck in a read of its entry does not hold up the
// script's read of another entry of the same pack: reads of a file that
// allows it run at once. A file that does not gets one reader at a time.
TEST(VfsReaders, AStalledReadHoldsUpNoOtherReaderOfThePack) {
  for (const bool concurrent : {true, false}) {
    SCOPED_TRACE(concurrent ? "positional reads" : "one reader at a time");
    PackWriter w;
    w.add("slow", "SLOWSLOWSLOW");
    w.add("fast", "fast");
    const std::vector<std::uint8_t> bytes = w.build();
    auto fs = std::make_shared<StallingFs>(bytes, concurrent);
    auto vfs = Vfs::load_packs(fs, identity_decode);
    ASSERT_TRUE(vfs);
    const std::string slow = "SLOWSLOWSLOW";
    // Finds where the data of "slow" begins. The entry name is in lower case, so the upper-case
    // text matches the data alone: 8 + 24 + 10 bytes of names puts it at 42.
    fs->stalled_at = static_cast<std::uint64_t>(
        std::search(bytes.begin(), bytes.end(), slow.begin(), slow.end()) - bytes.begin());

    std::thread stalled([&] { EXPECT_EQ(text(*vfs->read_timed("sound/slow")), slow); });
    while (fs->inside.load() == 0) std::this_thread::yield();
    if (concurrent) {
      // Answered while the other read is held.
      EXPECT_EQ(text(*vfs->read_timed("sound/fast")), "fast");
      // Both reads must have been inside read_at together. Had they been run one after the other,
      // the maximum would have stayed at 1.
      EXPECT_EQ(fs->most_inside.load(), 2);
      fs->release();
    } else {
      // Needs a thread of its own: this read has to wait for the stalled one, which goes on only
      // after the main thread calls release().
      std::thread waiting([&] { EXPECT_EQ(text(*vfs->read_timed("sound/fast")), "fast"); });
      // Gives the second reader time to reach the file. If it starts late, the overlap check
      // becomes weaker but cannot fail wrongly.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      fs->release();
      waiting.join();
      EXPECT_EQ(fs->most_inside.load(), 1);
    }
    stalled.join();
  }
}

TEST(VfsEmpty, DefaultVfsFindsNothing) {
  // A Vfs that was not mounted has neither packs nor a directory, and a lookup must still answer
  // with the ordinary error.
  Vfs vfs;
  EXPECT_EQ(vfs.read_timed("graph/x").error().message(), "pack not found for folder 'graph'");
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

TEST(VfsNls, ShiftJisEntryNamesAreDecoded) {
  test::TempDir dir;
  packtool::PackWriter w;
  w.add("\x82\xa0\x82\xa2.PNG", "aiu");  // Shift_JIS "あい.PNG"
  w.add("bg01", "ascii");
  dir.write("graph.bin", w.build());
  // Here the mount is given a code page in place of a decoder function. The upper-case extension
  // of the stored name also shows that case is folded on the decoded text, while plain ASCII names
  // come through unchanged.
  auto vfs = Vfs::load_packs(std::make_shared<NativeFs>(dir.path()), Nls::ShiftJIS);
  ASSERT_TRUE(vfs);
  EXPECT_EQ(test::text(*vfs->read_timed("graph/\xe3\x81\x82\xe3\x81\x84.png")), "aiu");
  EXPECT_EQ(test::text(*vfs->read_timed("graph/BG01")), "ascii");
}

}  // namespace
}  // namespace velk
