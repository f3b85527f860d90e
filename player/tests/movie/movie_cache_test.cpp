// Finding a movie file: plain files under the game directory, refused paths,
// and the cache copy out of the packs (fresh, reused, stale, interrupted).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/temp_dir.hpp"
#include "host_api/native_fs.hpp"
#include "packtool/pack_writer.hpp"
#include "subsystem/resources/videoplayer/open_movie.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Looks up movies with locate_movie_file in a temporary game directory and checks which path comes
// back and what is left on disk. A plain file is used where it lies; otherwise the entry is copied
// from a pack to .velk_cache/video and that copy is returned. The tests write the pack first and
// load a Vfs afterwards, since a changed pack is seen through a new Vfs.
std::string identity_decode(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Leftover temporary copies anywhere in the cache.
int part_files(const fs::path& base) {
  int n = 0;
  std::error_code ec;
  // Without a cache directory the error code is set and the iterator equals the end, so the count
  // is 0 instead of an exception.
  for (auto it = fs::recursive_directory_iterator(base / ".velk_cache", ec);
       it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename().string().find(".part_") != std::string::npos) ++n;
  return n;
}

class MovieCacheTest : public ::testing::Test {
 protected:
  // The pack's file name supplies the directory: the entry op.wmv in movie.bin is asked for as
  // movie/op.wmv. Writing again replaces the whole pack.
  void write_pack(std::string_view entry, std::string_view content) {
    packtool::PackWriter writer;
    writer.add(entry, content);
    dir.write("movie.bin", writer.build());
  }
  Vfs load() {
    auto vfs = Vfs::load_packs(std::make_shared<NativeFs>(dir.path()), identity_decode);
    EXPECT_TRUE(vfs);
    return std::move(*vfs);
  }
  fs::path cached(std::string_view relative) const {
    return dir.path() / ".velk_cache/video" / std::string(relative);
  }

  TempDir dir;
};

TEST_F(MovieCacheTest, RefusedPaths) {
  dir.mkdir("movie/folder.wmv");
  // The pack does hold movie/op.wmv, so a path such as movie/../../op.wmv is refused for its form
  // and not for want of a movie.
  write_pack("op.wmv", "movie bytes");
  Vfs vfs = load();
  struct Case {
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"../op.wmv", "movie path leaves the game directory: ../op.wmv"},
      {"movie/../../op.wmv", "movie path leaves the game directory: movie/../../op.wmv"},
      {"/etc/passwd", "movie path leaves the game directory: /etc/passwd"},
      {"C:/movie/op.wmv", "movie path leaves the game directory: C:/movie/op.wmv"},
      {"c:op.wmv", "movie path leaves the game directory: c:op.wmv"},
      {"", "empty vfs path for cache: "},
      {"./.", "empty vfs path for cache: ./."},
  };
  for (const Case& c : cases) {
    auto located = locate_movie_file(dir.path(), c.path, vfs);
    ASSERT_FALSE(located) << c.path;
    EXPECT_EQ(located.error().message(), c.message);
  }
  // A directory with the movie's name is an error of its own.
  auto folder = locate_movie_file(dir.path(), "movie/folder.wmv", vfs);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message().find("not a regular file"), std::string::npos);
  EXPECT_EQ(part_files(dir.path()), 0);
}

TEST_F(MovieCacheTest, PlainFileWinsWithoutReadingThePacks) {
  // The case differs from the path asked for below, so the lookup must ignore case.
  dir.write("Movie/OP.wmv", "plain");
  Vfs vfs = load();  // no pack at all
  auto located = locate_movie_file(dir.path(), "movie/op.wmv", vfs);
  ASSERT_TRUE(located) << located.error().message();
  EXPECT_EQ(read_file(*located), "plain");
  EXPECT_FALSE(fs::exists(dir.path() / ".velk_cache"));
}

TEST_F(MovieCacheTest, FreshCopyThenReuseThenStaleReplaced) {
  write_pack("op.wmv", "first");
  auto located = locate_movie_file(dir.path(), "movie/./op.wmv", load());
  ASSERT_TRUE(located) << located.error().message();
  // The "./" in the request is dropped, so both spellings share one cached copy.
  EXPECT_EQ(*located, cached("movie/op.wmv"));
  EXPECT_EQ(read_file(*located), "first");

  // Same size, other content: the copy is kept.
  write_pack("op.wmv", "other");
  // Reuse is decided by size alone: "first" and "other" are both 5 bytes, so the old content
  // stays.
  located = locate_movie_file(dir.path(), "movie/op.wmv", load());
  ASSERT_TRUE(located);
  EXPECT_EQ(read_file(*located), "first");

  // Another size: the stale copy is replaced.
  write_pack("op.wmv", "a longer movie");
  // 14 bytes against the cached 5 make the copy stale.
  located = locate_movie_file(dir.path(), "movie/op.wmv", load());
  ASSERT_TRUE(located);
  EXPECT_EQ(read_file(*located), "a longer movie");
  EXPECT_EQ(part_files(dir.path()), 0);
}

TEST_F(MovieCacheTest, MissingEntryFailsWithoutTemporaryFile) {
  write_pack("op.wmv", "x");
  auto located = locate_movie_file(dir.path(), "movie/ed.wmv", load());
  ASSERT_FALSE(located);
  EXPECT_EQ(located.error().message(), "vfs.open_stream(movie/ed.wmv)");
  EXPECT_EQ(part_files(dir.path()), 0);
}

TEST_F(MovieCacheTest, InterruptedCopyLeavesNothingBehind) {
  // Twice the 100000 bytes the pack file is cut to, so the copy is certain to run out of data.
  write_pack("op.wmv", std::string(200000, 'm'));
  Vfs vfs = load();
  // The pack shrinks after it was read: the copy fails part-way.
  fs::resize_file(dir.path() / "movie.bin", 100000);
  auto located = locate_movie_file(dir.path(), "movie/op.wmv", vfs);
  ASSERT_FALSE(located);
  // rfind from position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(located.error().message().rfind("copy movie bytes to ", 0), 0u) << located.error().message();
  // Neither the final name nor a temporary file may remain, or a later lookup could meet a
  // truncated movie.
  EXPECT_FALSE(fs::exists(cached("movie/op.wmv")));
  EXPECT_EQ(part_files(dir.path()), 0);
}

}  // namespace
}  // namespace velk
