/*
 * Exercises NativeFs, the file store rooted at one folder, and the HostFile handles it opens,
 * against real files in a TempDir. The tests set up folders, links and FIFOs directly on disk, go
 * through the store with relative paths, and then check both the returned error kind and what is
 * left on disk. Much of it pins which StorageErrorKind a refusal gives, since callers act
 * differently on a missing file than on one that is there but unusable. The HostFile tests share a
 * fixture that opens one file of known bytes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "host_api/native_fs.hpp"
#include "temp_dir.hpp"
#include "utils/logger.hpp"

namespace velk {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;
using test::text;

// Gives a test its own folder and a store on it. dir must stay declared before fs: fs is built
// from its path, and members are destroyed in reverse order, so the folder outlives the store.
class NativeFsTest : public ::testing::Test {
 protected:
  TempDir dir;
  NativeFs fs{dir.path()};
};

TEST_F(NativeFsTest, DotSlashPrefixesNameTheSameFile) {
  dir.write("save/x.bin", "abc");
  // The prefix may be repeated; all three spellings must reach the one file written above.
  for (const char* path : {"save/x.bin", "./save/x.bin", "././save/x.bin"}) {
    auto bytes = fs.read(path);
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(text(*bytes), "abc") << path;
  }
}

TEST_F(NativeFsTest, EmptyPathNamesTheBaseDirectory) {
  dir.write("a.bin", "1");
  dir.mkdir("sub");
  auto names = fs.read_dir("");
  ASSERT_TRUE(names);
  // The subfolder is there to show that the listing leaves folders out.
  EXPECT_EQ(*names, std::vector<std::string>{"a.bin"});
}

TEST_F(NativeFsTest, ReadLimited) {
  dir.write("big", std::string(3000, 'x'));
  struct Case {
    std::uint64_t limit;
    std::size_t expected;
  };
  // The limit shortens the read without an error: 1024 gives the first 1024 of 3000 bytes, and a
  // limit beyond the end gives the whole file.
  for (Case c : {Case{1024, 1024}, Case{0, 0}, Case{3000, 3000}, Case{1u << 30, 3000}}) {
    auto bytes = fs.read_limited("big", c.limit);
    ASSERT_TRUE(bytes) << c.limit;
    EXPECT_EQ(bytes->size(), c.expected) << c.limit;
  }
  EXPECT_EQ(fs.read_limited("missing", 10).error(), StorageErrorKind::NotFound);
}

TEST_F(NativeFsTest, ReadBoundedRefusesLargerFilesBeforeReading) {
  dir.write("f", std::string(3000, 'x'));
  EXPECT_EQ(fs.read_bounded("f", 3000)->size(), 3000u);
  // One byte too few is an error here, where read_limited would return a shortened result. A limit
  // equal to the size still passes.
  EXPECT_EQ(fs.read_bounded("f", 2999).error(), StorageErrorKind::CapacityExceeded);
  EXPECT_EQ(fs.read_bounded("missing", 10).error(), StorageErrorKind::NotFound);
}

TEST_F(NativeFsTest, RenameNeverReplacesATakenName) {
  dir.write("save/a", "a");
  dir.write("save/b", "b");
  // A plain POSIX rename would silently replace save/b, so the store has to refuse a taken target
  // itself.
  EXPECT_EQ(fs.rename("save/a", "save/b").error(), StorageErrorKind::InvalidArgument);
  EXPECT_EQ(text(*fs.read("save/b")), "b");
  ASSERT_TRUE(fs.rename("save/a", "save/c"));
  EXPECT_FALSE(fs.exists("save/a"));
  EXPECT_EQ(text(*fs.read("save/c")), "a");
  // save/a was moved to save/c above, so its old name now counts as missing.
  EXPECT_EQ(fs.rename("save/a", "save/d").error(), StorageErrorKind::NotFound);
  EXPECT_EQ(fs.rename("save/c", "../c").error(), StorageErrorKind::InvalidArgument);
}

// A folder, a FIFO or a link to one where a file is looked for: nothing
// waits on it (a FIFO opened for reading would wait for a writer, for ever),
// nothing reads or replaces it, and the refusal differs from a missing file.
TEST_F(NativeFsTest, WhatIsNotARegularFileIsRefusedWithoutWaitingAndKept) {
  dir.mkdir("save");
  // The pipe and the folder are the targets of the two link cases, and must outlast all the
  // rounds.
  ASSERT_EQ(::mkfifo((dir.path() / "save/pipe").c_str(), 0644), 0);
  dir.mkdir("save/folder");
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> make;
    stdfs::file_type kind;  // of the name itself, afterwards
  };
  // The link targets are relative, so they resolve from save/, where the links are made, to the
  // pipe and folder created above.
  const Case cases[] = {
      {"folder", [](const stdfs::path& p) { stdfs::create_directory(p); }, stdfs::file_type::directory},
      {"FIFO", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, stdfs::file_type::fifo},
      {"link to a FIFO", [](const stdfs::path& p) { stdfs::create_symlink("pipe", p); },
       stdfs::file_type::symlink},
      {"link to a folder", [](const stdfs::path& p) { stdfs::create_symlink("folder", p); },
       stdfs::file_type::symlink},
  };
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const stdfs::path at = dir.path() / "save/x.bin";
    // remove_all deletes a link itself and not what it points to, so save/pipe and save/folder
    // remain for the later cases.
    stdfs::remove_all(at);
    c.make(at);
    // exists has no error to return, so an unusable entry reads as false, just as a missing one
    // does; only the other calls tell them apart.
    EXPECT_FALSE(fs.exists("save/x.bin"));
    EXPECT_EQ(fs.read("save/x.bin").error(), StorageErrorKind::InvalidData);
    EXPECT_EQ(fs.read_limited("save/x.bin", 10).error(), StorageErrorKind::InvalidData);
    EXPECT_EQ(fs.read_bounded("save/x.bin", 10).error(), StorageErrorKind::InvalidData);
    EXPECT_EQ(fs.open("save/x.bin").error(), StorageErrorKind::InvalidData);
    // Opening a FIFO for writing can also block, until a reader comes, so both kinds of write have
    // to refuse it without a waiting open.
    EXPECT_EQ(fs.write("save/x.bin", bytes).error(), StorageErrorKind::InvalidData);
    EXPECT_EQ(fs.write_atomic("save/x.bin", bytes).error(), StorageErrorKind::InvalidData);
    // symlink_status looks at the name without following it, so a link that had been replaced by a
    // regular file would show here. The next check does the same for the pipe behind the link.
    EXPECT_EQ(stdfs::symlink_status(at).type(), c.kind);
    EXPECT_EQ(stdfs::status(dir.path() / "save/pipe").type(), stdfs::file_type::fifo);
  }
  // Beside them, a missing file is still NotFound, and a link to a regular
  // file is read and written as the file.
  EXPECT_EQ(fs.read("save/missing").error(), StorageErrorKind::NotFound);
  EXPECT_EQ(fs.open("save/missing").error(), StorageErrorKind::NotFound);
  dir.write("save/real.bin", "abc");
  stdfs::create_symlink("real.bin", dir.path() / "save/link.bin");
  EXPECT_EQ(text(*fs.read_bounded("save/link.bin", 10)), "abc");
  // The write goes through the link: the bytes are then found under real.bin, the target's own
  // name.
  ASSERT_TRUE(fs.write("save/link.bin", bytes));
  EXPECT_EQ(*fs.read("save/real.bin"), bytes);
}

// A failed atomic write keeps its reason for the caller's message: the folder
// the file was to go in, the step and the system's words, and whether the
// folder refuses files; it is kept through the failures that follow (a save's
// back-off trying again) and dropped once an atomic write succeeds. Nothing is
// logged here: the caller tells it once.
TEST_F(NativeFsTest, AFailedWriteKeepsItsReasonUntilAWriteSucceeds) {
  // The path goes to write_atomic; folder, reason and cause are what write_failure must then
  // report, and kind is the error of the write itself.
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* path;
    std::string folder;
    std::string reason;
    WriteFailure::Cause cause;
    StorageErrorKind kind;
  };
  // The FIFO is named by its full path and counts as InvalidData. In the second case "flat" is a
  // regular file where a folder is needed, so creating flat/x.bin in it fails with the system's
  // "Not a directory", which counts as Io.
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo((dir.path() / "save/pipe.bin").c_str(), 0644), 0); }, "save/pipe.bin",
       (dir.path() / "save").string(), (dir.path() / "save/pipe.bin").string() + " is a FIFO",
       WriteFailure::Cause::NotAFile, StorageErrorKind::InvalidData},
      {"file in the folder's place", [&] { dir.write("flat", "x"); }, "flat/x.bin",
       (dir.path() / "flat").string(), "create a file in it: Not a directory",
       WriteFailure::Cause::FolderRefuses, StorageErrorKind::Io},
  };
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.mkdir("save");
    c.make();
    std::size_t logged = 0;
    // Counts log messages for the rest of this round; the count must still be zero after three
    // failed writes.
    ScopedLogCapture capture([&](LogLevel, std::string_view, std::string_view) { ++logged; });
    EXPECT_FALSE(fs.write_failure(c.path));
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_EQ(fs.write_atomic(c.path, bytes).error(), c.kind);
      const std::optional<WriteFailure> failure = fs.write_failure(c.path);
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->folder, c.folder);
      EXPECT_EQ(failure->reason, c.reason);
      EXPECT_EQ(failure->cause, c.cause);
    }
    EXPECT_EQ(logged, 0u);
    // The reason is kept for the path that failed: asking about another path gives nothing.
    EXPECT_FALSE(fs.write_failure("save/other.bin"));
    // A success at a different path is enough to drop the reason, although c.path itself still
    // cannot be written.
    ASSERT_TRUE(fs.write_atomic("save/other.bin", bytes));
    EXPECT_FALSE(fs.write_failure(c.path));
  }
}

// A file that is there but cannot be opened is not taken for a missing one:
// callers would write over it.
TEST_F(NativeFsTest, AFileThatCannotBeOpenedIsIoNotNotFound) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every file";
  dir.write("locked.bin", "x");
  // Deleting a file needs rights on its folder, not on the file, so TempDir can still clear this
  // one away.
  stdfs::permissions(dir.path() / "locked.bin", stdfs::perms::none);
  EXPECT_EQ(fs.read("locked.bin").error(), StorageErrorKind::Io);
  EXPECT_EQ(fs.open("locked.bin").error(), StorageErrorKind::Io);
}

TEST_F(NativeFsTest, WriteCreatesFoldersAndReplacesContent) {
  const std::vector<std::uint8_t> long_content(100, 7), short_content{1, 2, 3};
  ASSERT_TRUE(fs.write("save/velk_s001.bin", long_content));
  ASSERT_TRUE(fs.write("save/velk_s001.bin", short_content));
  EXPECT_TRUE(fs.exists("save/velk_s001.bin"));
  // Three bytes over a hundred must leave exactly three: the old tail may not survive the second
  // write.
  EXPECT_EQ(*fs.read("save/velk_s001.bin"), short_content);
}

TEST_F(NativeFsTest, RemoveOfAMissingFileIsIo) {
  dir.write("x", "1");
  EXPECT_TRUE(fs.remove("x"));
  EXPECT_FALSE(fs.exists("x"));
  // Unlike the reads, which give NotFound for a missing file, remove reports Io.
  EXPECT_EQ(fs.remove("x").error(), StorageErrorKind::Io);
}

TEST_F(NativeFsTest, ReadDirListsRegularFilesWithTheirCase) {
  dir.write("d/A.bin", "1");
  dir.write("d/b.BIN", "2");
  dir.mkdir("d/c");
  auto names = fs.read_dir("d");
  ASSERT_TRUE(names);
  // Directory order is not specified, so the names are sorted before comparing. The subfolder d/c
  // must not be among them.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"A.bin", "b.BIN"}));
  EXPECT_EQ(fs.read_dir("nope").error(), StorageErrorKind::NotFound);
}

TEST_F(NativeFsTest, ReadDirLeavesOutNamesThatAreNotText) {
  dir.write("ok.bin", "1");
  // The byte FF never occurs in valid UTF-8. The entry is skipped and the rest of the listing
  // still succeeds.
  dir.write(std::string("bad\xff.bin"), "2");
  auto names = fs.read_dir("");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"ok.bin"});
}

TEST_F(NativeFsTest, NamesMatchWithoutRegardToCase) {
  // Games are authored on Windows: "Graph/BG01.png" must find graph/bg01.PNG.
  dir.write("graph/bg01.PNG", "img");
  EXPECT_TRUE(fs.exists("Graph/BG01.png"));
  ASSERT_TRUE(fs.read("GRAPH/bg01.png"));
  EXPECT_EQ(text(*fs.read("GRAPH/bg01.png")), "img");
  // The folder is found under another case, but the names come back as they are spelled on disk.
  auto names = fs.read_dir("GRAPH");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"bg01.PNG"});
  // Writes reuse the existing folder instead of making a second one.
  ASSERT_TRUE(fs.write("GRAPH/new.bin", std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "graph/new.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "GRAPH"));
}

// Both spellings exist side by side, so a lookup that took the first match regardless of case
// could return the wrong file.
TEST_F(NativeFsTest, ExactCaseWinsOverOtherCases) {
  dir.write("Save.bin", "upper");
  dir.write("save.bin", "lower");
  EXPECT_EQ(text(*fs.read("Save.bin")), "upper");
  EXPECT_EQ(text(*fs.read("save.bin")), "lower");
}

// Paths from scripts, packs and saves must never reach outside the base.
TEST_F(NativeFsTest, PathsLeavingTheBaseAreRefused) {
  dir.write("inside.bin", "1");
  // "a/.." would only lead back to the base, yet it is refused too. In ".//etc/passwd" the part
  // after the "./" prefix is absolute. Backslashes and drive letters count as on Windows, although
  // Linux would allow them in plain file names.
  for (const char* path : {"../outside.bin", "save/../../x", "a/..", "/etc/passwd", ".//etc/passwd", "\\x",
                           "C:/Windows/x", "c:x", "\\\\server\\share\\x", "save\\..\\..\\x"}) {
    EXPECT_EQ(fs.read(path).error(), StorageErrorKind::InvalidArgument) << path;
    EXPECT_EQ(fs.read_limited(path, 10).error(), StorageErrorKind::InvalidArgument) << path;
    EXPECT_EQ(fs.write(path, std::vector<std::uint8_t>{1}).error(), StorageErrorKind::InvalidArgument)
        << path;
    // With no error to return, exists answers false for a refused path.
    EXPECT_FALSE(fs.exists(path)) << path;
    EXPECT_EQ(fs.remove(path).error(), StorageErrorKind::InvalidArgument) << path;
    EXPECT_EQ(fs.read_dir(path).error(), StorageErrorKind::InvalidArgument) << path;
    EXPECT_EQ(fs.open(path).error(), StorageErrorKind::InvalidArgument) << path;
  }
  // Names that merely contain dots stay allowed.
  dir.write("..hidden/x..y", "ok");
  // "..hidden" begins with two dots but is not a ".." component, so the check has to compare whole
  // components.
  EXPECT_TRUE(fs.exists("..hidden/x..y"));
  EXPECT_TRUE(fs.exists("./inside.bin"));
}

// Opens a file of 100 bytes in which byte i has the value i, so a byte read back also tells the
// offset it came from.
class HostFileTest : public NativeFsTest {
 protected:
  void SetUp() override {
    std::string content;
    for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>(i));
    dir.write("f", content);
    auto opened = fs.open("f");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use file
    // without checking it.
    ASSERT_TRUE(opened);
    file = std::move(*opened);
  }
  std::unique_ptr<HostFile> file;
};

TEST_F(HostFileTest, LenAndReadAt) {
  EXPECT_EQ(*file->len(), 100u);
  std::vector<std::uint8_t> buf(10);
  // Ten bytes are asked for at 95, but only 95 to 99 exist, so the read is short and gives 5. At
  // or past the end it gives 0 and no error.
  EXPECT_EQ(*file->read_at(95, buf), 5u);
  EXPECT_EQ(buf[0], 95);
  EXPECT_EQ(*file->read_at(100, buf), 0u);
  EXPECT_EQ(*file->read_at(1000, buf), 0u);
}

TEST_F(HostFileTest, ReadExactAt) {
  std::vector<std::uint8_t> buf(10);
  // The same request that read_at answers with 5 bytes is an error here, because the buffer must
  // be filled completely.
  EXPECT_EQ(file->read_exact_at(95, buf).error(), StorageErrorKind::EndOfFile);
  ASSERT_TRUE(file->read_exact_at(90, buf));
  EXPECT_EQ(buf[9], 99);
  std::vector<std::uint8_t> empty;
  // With nothing to read, even the largest 64-bit offset succeeds, so the end of the file must not
  // be checked against the offset alone.
  EXPECT_TRUE(file->read_exact_at(~0ull, empty));
}

TEST_F(HostFileTest, ReadAllHonoursTheCap) {
  auto all = file->read_all(100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 100u);
  // A file over the cap is refused, not cut short; a cap equal to the length is enough.
  EXPECT_EQ(file->read_all(99).error(), StorageErrorKind::CapacityExceeded);
}

TEST(StorageErrorKind, NumbersAndNames) {
  struct Case {
    StorageErrorKind kind;
    int value;
    const char* name;
  };
  // Pins the numeric values as well as the names, so reordering the enumerators or inserting one
  // in between fails here.
  for (Case c :
       {Case{StorageErrorKind::Io, 0, "Io"}, Case{StorageErrorKind::NotFound, 1, "NotFound"},
        Case{StorageErrorKind::InvalidData, 2, "InvalidData"},
        Case{StorageErrorKind::InvalidArgument, 3, "InvalidArgument"},
        Case{StorageErrorKind::Unsupported, 4, "Unsupported"},
        Case{StorageErrorKind::OutOfMemory, 5, "OutOfMemory"},
        Case{StorageErrorKind::CapacityExceeded, 6, "CapacityExceeded"},
        Case{StorageErrorKind::EndOfFile, 7, "EndOfFile"}, Case{StorageErrorKind::Backend, 8, "Backend"}}) {
    EXPECT_EQ(static_cast<int>(c.kind), c.value);
    EXPECT_EQ(fmt::format("{}", c.kind), c.name);
  }
}

}  // namespace
}  // namespace velk
