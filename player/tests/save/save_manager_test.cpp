// Save slot files: the trailer chunk, headers, thumbnails, the slot names that
// listing and lookup accept, copy and delete, and atomic writes.
#include "subsystem/resources/save_manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host_api/native_fs.hpp"
#include "save/save_test_support.hpp"
#include "world/world_support.hpp"

namespace velk {
namespace {

using save_test::hex;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / fmt::format("velk_save_{}_{}", ::getpid(), counter_++);
    fs::remove_all(path_);
    fs::create_directories(path_ / "save");
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void put(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream(path_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// A slot file: time 2024-05-06 (Monday) 07:08, the three texts, the thumbnail.
std::vector<std::uint8_t> slot_file(std::string title, std::vector<std::uint8_t> thumb = {}) {
  SaveManager m;
  m.title = std::move(title);
  m.scene = "scene";
  m.timestamp = SaveTimestamp{2024, 5, 6, 1, 7, 8};
  return m.build_slot_bytes(Nls::UTF8, thumb);
}

TEST(SaveChunk, Table) {
  std::vector<std::uint8_t> buf = {9};
  ASSERT_TRUE(append_tagged_chunk(buf, std::vector<std::uint8_t>{1, 2}, kSaveStateTag, 16));
  EXPECT_EQ(buf, hex("09 01 02 02 00 00 00 56 4C 4B 53"));
  auto found = read_tagged_chunk(buf, kSaveStateTag, 16);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(std::vector<std::uint8_t>((*found)->begin(), (*found)->end()), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_FALSE(*read_tagged_chunk(buf, kGlobalSaveTag, 16));                         // another tag: none
  EXPECT_FALSE(*read_tagged_chunk(hex("00 00 00 56 4C 4B 53"), kSaveStateTag, 16));  // 7 bytes: none
  EXPECT_EQ((*read_tagged_chunk(hex("00 00 00 00 56 4C 4B 53"), kSaveStateTag, 16))->size(), 0u);
  EXPECT_EQ(read_tagged_chunk(hex("09 00 00 00 56 4C 4B 53"), kSaveStateTag, 16).error().message(),
            "chunk is truncated: file=8 need=17 payload_len=9");
  EXPECT_EQ(read_tagged_chunk(hex("FF 00 00 00 56 4C 4B 53"), kSaveStateTag, 16).error().message(),
            "chunk length 255 exceeds max 16");
  std::vector<std::uint8_t> big(17);
  auto before = buf;
  EXPECT_EQ(append_tagged_chunk(buf, big, kSaveStateTag, 16).error().message(),
            "payload too large: 17 bytes (max 16)");
  EXPECT_EQ(buf, before);
}

TEST(SaveHeader, ParseTable) {
  const std::pair<std::vector<std::uint8_t>, bool> cases[] = {
      {std::vector<std::uint8_t>(8), false},
      {std::vector<std::uint8_t>(9), false},  // L0 = 0, no scene length
      {std::vector<std::uint8_t>(13), true},  // three empty texts
      {hex("00 00 00 00 00 00 00 05 00 61 62"), false},
      {slot_file("title"), true},
  };
  for (const auto& [bytes, ok] : cases) {
    auto h = parse_slot_header(bytes, Nls::UTF8);
    EXPECT_EQ(h.has_value(), ok) << bytes.size();
    if (!h) {
      EXPECT_EQ(h.error().message(), "invalid save data: too short");
    }
  }
  auto h = *parse_slot_header(slot_file("title"), Nls::UTF8);
  EXPECT_EQ(h.title, "title");
  EXPECT_EQ(h.scene, "scene");
  EXPECT_EQ(h.time, (SaveTimestamp{2024, 5, 6, 1, 7, 8}));
  // A title of 70000 bytes is cut to 65535.
  auto long_file = slot_file(std::string(70000, 'x'));
  EXPECT_EQ(parse_slot_header(long_file, Nls::UTF8)->title.size(), 65535u);
}

TEST(SaveSlots, NamesListedAndLookedUp) {
  TempDir dir;
  for (const char* name : {"s5.bin", "velk_s042.bin", "s-5.bin", "s.bin", "velk_s.bin", "s1000.bin",
                           "S006.bin", "s007.BIN", "s+8.bin", "s0009.bin"}) {
    dir.put(std::string("save/") + name, slot_file(name));
  }
  SaveManager m;
  m.storage = std::make_shared<NativeFs>(dir.path());
  m.refresh_all_savedata(Nls::UTF8);
  for (std::uint32_t s : {5u, 42u, 8u, 9u}) EXPECT_TRUE(m.slot_exists(s)) << s;
  EXPECT_EQ(m.slot_title(5), "s5.bin");
  EXPECT_EQ(m.slot_title(42), "velk_s042.bin");
  EXPECT_EQ(m.slot_title(8), "");  // s+8.bin is no name of slot 8: present, no header
  EXPECT_FALSE(m.header(9));       // likewise s0009.bin
  EXPECT_EQ(m.slot_path(5), "save/s5.bin");
  // "s007.BIN" is not listed (names are matched with exact case), yet the
  // lookup finds it as Windows would, without regard to case.
  EXPECT_FALSE(m.header(7));
  EXPECT_TRUE(m.slot_exists(7));
  EXPECT_FALSE(m.slot_exists(1000));
}

TEST(SaveSlots, DeleteRemovesEveryNameOfTheSlot) {
  TempDir dir;
  dir.put("save/velk_s005.bin", slot_file("new"));
  dir.put("save/s005.bin", slot_file("older"));
  dir.put("save/s5.bin", slot_file("oldest"));
  SaveManager m;
  m.storage = std::make_shared<NativeFs>(dir.path());
  ASSERT_TRUE(m.load_slot_header(5, Nls::UTF8));
  EXPECT_EQ(m.slot_title(5), "new");
  EXPECT_EQ(m.delete_slot(5),
            (std::vector<std::string>{"save/velk_s005.bin", "save/s005.bin", "save/s5.bin"}));
  m.refresh_all_savedata(Nls::UTF8);
  EXPECT_FALSE(m.slot_exists(5));
}

TEST(SaveSlots, CopyAndWrite) {
  TempDir dir;
  SaveManager m;
  m.storage = std::make_shared<NativeFs>(dir.path());
  EXPECT_EQ(m.copy_slot(1, 1000, Nls::UTF8).error().message(), "save slot out of range");
  // A source without a file is an error, not a copy that did nothing.
  EXPECT_EQ(m.copy_slot(1, 2, Nls::UTF8).error().message(), "save slot 1 does not exist");
  EXPECT_FALSE(m.slot_exists(2));
  m.current_slot = 1;
  ASSERT_TRUE(m.write_slot_file(slot_file("one"), Nls::UTF8));
  EXPECT_TRUE(fs::exists(dir.path() / "save/velk_s001.bin"));
  m.refresh_all_savedata(Nls::UTF8);
  m.headers[1].reset();  // not cached: the copy reads the header first
  ASSERT_TRUE(m.copy_slot(1, 2, Nls::UTF8));
  EXPECT_EQ(m.slot_title(2), "one");
  EXPECT_TRUE(fs::exists(dir.path() / "save/velk_s002.bin"));
  // Only the slot file remains in the folder: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "save"), fs::directory_iterator()), 2);
}

// The message names the save folder in full, the system's reason and what to
// do; a store that cannot say more gives the path and the kind.
TEST(SaveSlots, WriteFailureIsReportedWithTheFolderAndWhatToDo) {
  TempDir dir;
  fs::remove_all(dir.path() / "save");
  dir.put("save", {1});  // a file where the folder should be
  SaveManager m;
  m.storage = std::make_shared<NativeFs>(dir.path());
  m.current_slot = 3;
  auto r = m.write_slot_file(slot_file("x"), Nls::UTF8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "save slot 3 was not written: the save folder " +
                                     (dir.path() / "save").string() +
                                     " cannot be written (create a file in it: Not a directory); make it "
                                     "writable, or copy the game folder to a folder you own and play the "
                                     "copy");
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(m.slot_exists(3));
  EXPECT_EQ(save_write_error(NativeFs(dir.path()), "save slot 3", "save/velk_s003.bin", StorageErrorKind::Io)
                .message(),
            "write save/velk_s003.bin: Io");
}

TEST(SaveSlots, ThumbnailsTable) {
  TempDir dir;
  std::vector<std::uint8_t> thumb(2 * 2 * 4);
  for (std::size_t i = 0; i < thumb.size(); ++i) thumb[i] = static_cast<std::uint8_t>(i);
  auto with_state = [](std::vector<std::uint8_t> bytes) {
    EXPECT_TRUE(
        append_tagged_chunk(bytes, std::vector<std::uint8_t>(40, 1), kSaveStateTag, kMaxChunkPayload));
    return bytes;
  };
  std::vector<std::uint8_t> longer = thumb;  // bytes after the thumbnail
  longer.insert(longer.end(), {0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
  dir.put("save/velk_s001.bin", slot_file("t", thumb));
  dir.put("save/velk_s002.bin", slot_file("t", {1, 2, 3}));
  dir.put("save/velk_s003.bin", {1, 2, 3});
  dir.put("save/velk_s005.bin", with_state(slot_file("t", thumb)));
  dir.put("save/velk_s006.bin", slot_file("t", longer));
  dir.put("save/velk_s007.bin", with_state(slot_file("t", longer)));
  dir.put("save/velk_s008.bin", with_state(slot_file("t", {1, 2, 3})));
  SaveManager m;
  EXPECT_EQ(m.read_thumbnail(1, 2, 2).error().message(), "no storage for save thumbnails");
  m.storage = std::make_shared<NativeFs>(dir.path());
  const std::vector<std::uint8_t> first8(thumb.begin(), thumb.begin() + 8);
  struct Case {
    std::uint32_t slot, width, height;
    std::vector<std::uint8_t> want;  // empty: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {1, 2, 2, thumb, ""},
      {5, 2, 2, thumb, ""},  // ends where the state chunk starts
      // More bytes than the thumbnail: its first width x height x 4 are shown.
      {6, 2, 2, thumb, ""},
      {7, 2, 2, thumb, ""},
      // The file stores no size: read at a smaller size, the first bytes are taken.
      {1, 1, 2, first8, ""},
      {5, 2, 1, first8, ""},
      // Too few bytes, also when a state chunk follows them.
      {2, 2, 2, {}, "invalid save data: too short"},
      {3, 2, 2, {}, "invalid save data: too short"},
      {8, 2, 2, {}, "invalid save data: too short"},
      {5, 3, 2, {}, "invalid save data: too short"},
      {4, 2, 2, {}, "save slot 4 does not exist"},
      {1, 0xFFFFFFFF, 0xFFFFFFFF, {}, "cursor overflow"},
  };
  for (const Case& c : cases) {
    auto got = m.read_thumbnail(c.slot, c.width, c.height);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.slot << " " << c.width << "x" << c.height;
      EXPECT_EQ(got.error().message(), c.error) << c.slot;
    } else {
      ASSERT_TRUE(got) << c.slot << " " << c.width << "x" << c.height << ": " << got.error().alternate();
      EXPECT_EQ(*got, c.want) << c.slot;
    }
  }
}

// A slot file larger than any valid one (a sparse file, no disk used) is
// refused by the copy before anything is read.
TEST(SaveSlots, CopyRefusesAFileLargerThanAnyValidOne) {
  for (std::uintmax_t size : {std::uintmax_t{3} << 30, std::uintmax_t{kMaxSlotFileBytes + 1}}) {
    TempDir dir;
    dir.put("save/velk_s003.bin", slot_file("huge"));
    fs::resize_file(dir.path() / "save/velk_s003.bin", size);
    SaveManager m;
    m.storage = std::make_shared<NativeFs>(dir.path());
    auto copied = m.copy_slot(3, 4, Nls::UTF8);
    ASSERT_FALSE(copied) << size;
    EXPECT_EQ(copied.error().message(), "read save/velk_s003.bin: CapacityExceeded");
    EXPECT_FALSE(fs::exists(dir.path() / "save/velk_s004.bin"));
    EXPECT_FALSE(m.slot_exists(4));
  }
}

fs::file_time_type an_hour_ago() { return fs::file_time_type::clock::now() - std::chrono::hours(1); }

// Only the temporary names of velk's own atomic writes of slot and global
// files are removed, and none that a writer still holds locked or may be
// about to lock.
TEST(SaveSlots, InterruptedWritesAreRemoved) {
  TempDir dir;
  struct Case {
    const char* name;
    bool removed;
    bool held = false;  // locked, as a velk writing it holds it
    bool new_ = false;  // just made: its writer may not have locked it yet
  };
  const Case cases[] = {
      {".velk_s000.bin.AbC123", true},
      {".velk_s001.bin.Held01", false, true},
      {".velk_global.bin.Held02", false, true},
      {".velk_s002.bin.New001", false, false, true},
      {".velk_s999.bin.zzzzzz", true},
      {".velk_global.bin.x1Y2z3", true},
      {".velk_s000.bin.AbC12", false},      // five characters
      {".velk_s000.bin.AbC1234", false},    // seven
      {".velk_s000.bin.AbC-12", false},     // not a letter or digit
      {".velk_s0000.bin.AbC123", false},    // four digits
      {".velk_s00a.bin.AbC123", false},     //
      {".VELK_S000.BIN.AbC123", false},     // exact case only
      {"velk_s000.bin.AbC123", false},      // not hidden
      {".velk_global.bin.damaged", false},  //
      {".other.bin.AbC123", false},         //
      {"velk_s000.bin", false},             // the slot itself
      {"velk_global.bin", false},           //
  };
  std::vector<int> locks;
  for (const Case& c : cases) {
    dir.put(std::string("save/") + c.name, {1});
    if (!c.new_) fs::last_write_time(dir.path() / "save" / c.name, an_hour_ago());
    if (!c.held) continue;
    locks.push_back(::open((dir.path() / "save" / c.name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(locks.back(), LOCK_EX | LOCK_NB), 0) << c.name;
  }
  NativeFs storage(dir.path());
  std::vector<std::string> removed = remove_interrupted_save_writes(storage);
  for (int fd : locks) ::close(fd);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"save/.velk_global.bin.x1Y2z3", "save/.velk_s000.bin.AbC123",
                                               "save/.velk_s999.bin.zzzzzz"}));
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir.path() / "save" / c.name), !c.removed) << c.name;
}

// Two velk on one game folder: one writes its slot file again and again while
// the other starts again and again (each start removes the leftovers of
// interrupted writes). No write loses its temporary file; a file that no one
// writes any more is still removed.
TEST(SaveSlots, AStartRemovesNothingAnotherVelkIsWriting) {
  TempDir dir;
  NativeFs playing(dir.path()), starting(dir.path());
  const std::vector<std::uint8_t> bytes(256 * 1024, 7);
  constexpr int kWrites = 200;
  std::atomic<bool> done{false};
  int failed = 0;
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) failed += playing.write_atomic("save/velk_s001.bin", bytes) ? 0 : 1;
    done = true;
  });
  std::vector<std::string> removed;
  while (!done) {
    for (std::string& path : remove_interrupted_save_writes(starting)) removed.push_back(std::move(path));
  }
  writer.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(removed, std::vector<std::string>{});
  EXPECT_EQ(fs::file_size(dir.path() / "save/velk_s001.bin"), bytes.size());
  dir.put("save/.velk_s002.bin.AbC123", {1});  // its writer was killed an hour ago
  fs::last_write_time(dir.path() / "save/.velk_s002.bin.AbC123", an_hour_ago());
  EXPECT_EQ(remove_interrupted_save_writes(starting), std::vector<std::string>{"save/.velk_s002.bin.AbC123"});
}

TEST(SaveSlots, MissingSlotsAreRememberedUntilTheNextListing) {
  TempDir dir;
  SaveManager m;
  m.storage = std::make_shared<NativeFs>(dir.path());
  EXPECT_FALSE(m.slot_exists(6));
  dir.put("save/velk_s006.bin", slot_file("late"));
  EXPECT_FALSE(m.slot_exists(6));  // known missing
  m.refresh_all_savedata(Nls::UTF8);
  EXPECT_TRUE(m.slot_exists(6));
}

// Killing a process while it writes a slot file again and again leaves a file
// that is whole (old or new), never a torn one.
TEST(SaveSlots, KilledWritesNeverLeaveATornFile) {
  TempDir dir;
  for (int round = 0; round < 50; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SaveManager m;
      m.storage = std::make_shared<NativeFs>(dir.path());
      m.current_slot = 7;
      for (std::uint32_t i = 0;; ++i) {
        std::vector<std::uint8_t> thumb(4096 * (1 + i % 64), static_cast<std::uint8_t>(i));
        std::vector<std::uint8_t> bytes = slot_file(fmt::format("{}", i), thumb);
        (void)append_tagged_chunk(bytes, thumb, kSaveStateTag, kMaxChunkPayload);
        (void)m.write_slot_file(bytes, Nls::UTF8);
      }
    }
    ::usleep(static_cast<useconds_t>(2000 + (round * 7919) % 20000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const fs::path file = dir.path() / "save/velk_s007.bin";
    if (!fs::exists(file)) continue;
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto header = parse_slot_header(bytes, Nls::UTF8);
    ASSERT_TRUE(header) << round;
    auto chunk = read_tagged_chunk(bytes, kSaveStateTag, kMaxChunkPayload);
    ASSERT_TRUE(chunk && *chunk) << round;
    const std::uint32_t i = static_cast<std::uint32_t>(std::stoul(header->title));
    EXPECT_EQ((*chunk)->size(), 4096u * (1 + i % 64)) << round;
  }
}

}  // namespace
}  // namespace velk
