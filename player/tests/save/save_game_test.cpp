// Saving and loading through the SaveManager's requests: the syscalls, a slot
// file written by the frame loop's completion and loaded by the VM step, and
// the global save file across two runs.
#include "subsystem/save/save_game.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "host_api/native_fs.hpp"
#include "script/globals.hpp"
#include "subsystem/save/global_savedata.hpp"
#include "subsystem/save/save_startup.hpp"
#include "subsystem/save/save_vm_hooks.hpp"
#include "world/world_support.hpp"

namespace velk {
namespace {

using test::call;
using test::I;
using test::LogCapture;
using test::N;
using test::S;
namespace fs = std::filesystem;

constexpr std::uint64_t kCodeSize = 1 << 20;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SaveGameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("velk_savegame_{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    Globals::instance().init(2, 2);
    world.save_manager.storage = std::make_shared<NativeFs>(dir);
  }
  void TearDown() override {
    Globals::instance().init(0, 0);
    fs::remove_all(dir);
  }
  // The thumbnail of the current size, one byte value.
  std::vector<std::uint8_t> thumb(std::uint8_t v) {
    return std::vector<std::uint8_t>(
        std::size_t{world.save_manager.thumb_width} * world.save_manager.thumb_height * 4, v);
  }

  fs::path dir;
  World world;
  ThreadManager threads;
};

TEST_F(SaveGameTest, SaveCreateThenLoadRestoresTheGame) {
  call(world, "SaveCreate", {I(0), S("Chapter 1")});
  call(world, "SaveCreate", {I(1), S("Forest")});
  call(world, "SaveCreate", {I(3), I(7)});
  EXPECT_TRUE(world.save_manager.prepare_requested);
  EXPECT_TRUE(world.save_manager.write_requested);
  EXPECT_EQ(world.thread_events.back().kind, ThreadEventKind::HostBreak);
  world.motion_manager.prims.get_mut(5)->x = 123;
  Globals::instance().set(0, I(77));
  threads.start_thread(3, 40);
  capture_pending_save(threads, world);  // the end of the asking step
  world.save_manager.timestamp = SaveTimestamp{2025, 1, 2, 4, 5, 6};
  ASSERT_TRUE(complete_save(world, thumb(9)));
  EXPECT_FALSE(world.save_manager.write_requested);
  EXPECT_TRUE(world.save_manager.prepared);
  ASSERT_TRUE(fs::exists(dir / "save/velk_s007.bin"));

  // Another run: list, read the header, load.
  World next;
  next.save_manager.storage = std::make_shared<NativeFs>(dir);
  ThreadManager next_threads;
  Globals::instance().init(2, 2);
  call(next, "SaveData", {I(0)});
  EXPECT_TRUE(call(next, "SaveData", {I(1), I(7)}).truthy());
  EXPECT_EQ(call(next, "SaveData", {I(4), I(7)}).text(), "Chapter 1");
  EXPECT_EQ(call(next, "SaveData", {I(5), I(7)}).text(), "Forest");
  EXPECT_EQ(call(next, "SaveData", {I(7), I(7)}).as_int(), 2025);
  EXPECT_EQ(call(next, "SaveData", {I(12), I(7)}).as_int(), 6);
  EXPECT_EQ(call(next, "SaveData", {I(7), I(8)}).as_int(), 65535);
  EXPECT_TRUE(call(next, "Load", {I(7)}).truthy());
  EXPECT_EQ(next.motion_manager.dissolve2.mode, 3);  // the load fade
  load_save_slot(next_threads, next, kCodeSize, next.save_manager.load_slot);
  EXPECT_EQ(next.motion_manager.prims.get(5)->x, 123);
  EXPECT_EQ(Globals::instance().get(0).as_int(), 77);
  EXPECT_EQ(next_threads.context(3).cursor, 40u);
  EXPECT_EQ(next.save_manager.current_slot, 7);
  // The thumbnail into a graph.
  call(next, "SaveData", {I(13), I(7), I(30)});
  ASSERT_TRUE(next.motion_manager.graphs[30].image);
  EXPECT_EQ(next.motion_manager.graphs[30].width, 96);
}

TEST_F(SaveGameTest, DamagedSlotLeavesTheGameUnchanged) {
  world.save_manager.current_slot = 2;
  world.save_manager.write_requested = true;
  capture_pending_save(threads, world);  // the end of the asking step
  ASSERT_TRUE(complete_save(world, thumb(1)));
  // Damage the state chunk so that it no longer decodes.
  const fs::path file = dir / "save/velk_s002.bin";
  std::vector<std::uint8_t> bytes(fs::file_size(file));
  std::ifstream(file, std::ios::binary)
      .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes[bytes.size() - 10] = 2;  // the last context's should_exit: no bool
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

  World other;
  other.save_manager.storage = std::make_shared<NativeFs>(dir);
  other.motion_manager.prims.get_mut(9)->y = 5;
  LogCapture log;
  load_save_slot(threads, other, kCodeSize, 2);
  EXPECT_EQ(other.motion_manager.prims.get(9)->y, 5);
  bool reported = false;
  for (const auto& line : log.take()) reported |= line.message.starts_with("load: ");
  EXPECT_TRUE(reported);
  load_save_slot(threads, other, kCodeSize, 3);  // no file: reported, nothing changes
  EXPECT_EQ(other.motion_manager.prims.get(9)->y, 5);
}

// A slot file larger than any valid one (sparse: no disk used) is refused
// before it is read, naming the file; the game goes on unchanged.
TEST_F(SaveGameTest, OversizedSlotIsRefusedBeforeItIsRead) {
  fs::create_directories(dir / "save");
  std::ofstream(dir / "save/velk_s004.bin", std::ios::binary) << std::string(13, '\0');
  fs::resize_file(dir / "save/velk_s004.bin", std::uintmax_t{3} << 30);
  world.motion_manager.prims.get_mut(9)->y = 5;
  LogCapture log;
  load_save_slot(threads, world, kCodeSize, 4);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "load: failed to read save slot 4: read save/velk_s004.bin: CapacityExceeded"});
  EXPECT_EQ(world.motion_manager.prims.get(9)->y, 5);
  EXPECT_EQ(world.save_manager.current_slot, -1);
}

TEST_F(SaveGameTest, SyscallRefusals) {
  LogCapture log;
  struct Case {
    const char* name;
    std::vector<Variant> args;
    std::string message;
  };
  const Case cases[] = {
      {"SaveCreate", {S("x")}, "save_create: invalid fnid type: String(\"x\")"},
      {"SaveCreate", {I(4)}, "save_create: invalid fnid: 4"},
      // A number out of range prints as the number, another kind in its debug form.
      {"SaveWrite", {I(1000)}, "save_write: invalid slot : 1000"},
      {"SaveWrite", {S("1")}, "save_write: invalid slot : String(\"1\")"},
      {"Load", {I(-1)}, "load: invalid slot : -1"},
      {"Load", {N()}, "load: invalid slot : Nil"},
      {"SaveData", {S("1")}, "save_data: invalid fnid type: String(\"1\")"},
      {"SaveData", {I(-1)}, "save_data: invalid fnid: unknown SaveData function id: -1"},
      {"SaveData", {I(3), I(1), I(2)}, "save_data: failed to copy save data: save slot 1 does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(call(world, c.name, c.args).is_nil()) << c.name;
    auto lines = log.messages();
    if (c.message.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0], c.message);
    }
  }
  EXPECT_FALSE(world.save_manager.write_requested);
  EXPECT_FALSE(world.save_manager.load_requested);
  call(world, "SaveThumbSize", {I(19), I(72)});
  call(world, "SaveThumbSize", {I(96), I(151)});
  EXPECT_EQ(world.save_manager.thumb_width, 96u);
  call(world, "SaveThumbSize", {I(20), I(15)});
  EXPECT_EQ(world.save_manager.thumb_height, 15u);
  // SaveWrite twice: the second slot wins; SaveCreate 3 with 1000 only prepares.
  call(world, "SaveWrite", {I(4)});
  call(world, "SaveWrite", {I(5)});
  EXPECT_EQ(world.save_manager.current_slot, 5);
  world.save_manager.clear_write_request();
  call(world, "SaveCreate", {I(3), I(1000)});
  EXPECT_TRUE(world.save_manager.prepare_requested);
  EXPECT_FALSE(world.save_manager.write_requested);
  // Load of a slot without a file is still a request (True).
  EXPECT_TRUE(call(world, "Load", {I(999)}).truthy());
}

TEST_F(SaveGameTest, GlobalSaveFileAcrossRuns) {
  world.flags = {{1, 0x0F}, {200, 0x80}};
  world.save_manager.thumb_width = 120;
  world.save_manager.thumb_height = 90;
  world.current_cursor_id = 3;
  world.close_immediately = false;
  Globals::instance().set(2, S("volatile"));
  world.motion_manager.text.test_and_set_read(0x4321);
  world.font_registry.current_font_id = -1;
  world.font_registry.set_current_font_name("MS Mincho");
  ASSERT_TRUE(write_global_savedata(world));

  Globals::instance().init(2, 2);
  World next;
  next.save_manager.storage = std::make_shared<NativeFs>(dir);
  ASSERT_TRUE(*load_global_savedata(next));
  EXPECT_EQ(next.flags, world.flags);
  EXPECT_EQ(next.save_manager.thumb_width, 120u);
  EXPECT_EQ(next.current_cursor_id, 3u);
  EXPECT_FALSE(next.close_immediately);
  EXPECT_EQ(Globals::instance().get(2).text(), "volatile");
  EXPECT_FALSE(next.motion_manager.text.test_and_set_read(0x4321));  // read before
  EXPECT_TRUE(next.motion_manager.text.test_and_set_read(0x4322));
  EXPECT_EQ(next.font_registry.current_font_id, -1);
  EXPECT_EQ(next.font_registry.current_font_name, "MS Mincho");

  // A size SaveThumbSize would refuse is ignored with a warning.
  next.save_manager.thumb_width = 0;
  ASSERT_TRUE(write_global_savedata(next));
  World third;
  third.save_manager.storage = std::make_shared<NativeFs>(dir);
  LogCapture log;
  ASSERT_TRUE(*load_global_savedata(third));
  EXPECT_EQ(third.save_manager.thumb_width, 96u);
  EXPECT_EQ(
      log.messages(),
      std::vector<std::string>{"GlobalSaveDataV1: thumbnail size 0x90 outside 20..200 x 15..150 (ignoring)"});
}

// A run that changed nothing leaves the global file as it was (the same file,
// not a rewrite of it); a run that changed anything writes it again.
TEST_F(SaveGameTest, GlobalFileIsRewrittenOnlyWhenItsBytesChange) {
  const fs::path file = dir / kGlobalSavePath;
  auto file_id = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return std::pair(st.st_ino, st.st_dev);
  };
  world.current_cursor_id = 2;
  ASSERT_TRUE(write_global_savedata(world));
  const std::string first = read_text(file);
  const auto written = file_id();

  World next;
  next.save_manager.storage = std::make_shared<NativeFs>(dir);
  ASSERT_TRUE(*load_global_savedata(next));
  ASSERT_TRUE(write_global_savedata(next));
  EXPECT_EQ(file_id(), written);
  EXPECT_EQ(read_text(file), first);

  next.current_cursor_id = 5;
  ASSERT_TRUE(write_global_savedata(next));
  EXPECT_NE(read_text(file), first);
  World third;
  third.save_manager.storage = std::make_shared<NativeFs>(dir);
  ASSERT_TRUE(*load_global_savedata(third));
  EXPECT_EQ(third.current_cursor_id, 5u);
}

// A file where the save folder should be: the exit's write says which folder
// refuses, why, and what works (the saves follow the game folder).
TEST_F(SaveGameTest, GlobalFileThatCannotBeWrittenSaysWhatToDo) {
  fs::remove_all(dir / "save");
  std::ofstream(dir / "save") << "x";
  world.current_cursor_id = 2;
  auto written = write_global_savedata(world);
  ASSERT_FALSE(written);
  EXPECT_EQ(
      written.error().message(),
      "the global save file was not written: the save folder " + (dir / "save").string() +
          " cannot be written (create a file in it: Not a directory); make it writable, or copy the game "
          "folder to a folder you own and play the copy");
}

// A global file that is there but does not load is renamed beside itself
// (numbered when the name is taken) with one warning naming both paths;
// nothing of it is applied, and the exit's write makes a fresh file.
TEST_F(SaveGameTest, UnloadableGlobalFileIsSetAside) {
  world.save_manager.thumb_width = 120;
  world.save_manager.thumb_height = 90;
  auto record = [&](std::uint16_t version) {
    GlobalSaveDataV1 data = capture_global_savedata(world);
    data.version = version;
    data.current_font_name.clear();  // the record ends in the flags, the font id and an empty name
    std::vector<std::uint8_t> file;
    EXPECT_TRUE(
        append_tagged_chunk(file, *serialize_global_savedata(data), kGlobalSaveTag, kMaxChunkPayload));
    return std::string(file.begin(), file.end());
  };
  std::string bad_bool = record(1);
  bad_bool[bad_bool.size() - 8 - 8 - 4 - 1] = 2;  // close_immediate, before the font id and name
  struct Case {
    const char* what;
    std::string bytes;
    std::uintmax_t sparse_size;  // non-zero: the file grown (sparse) to this size
    std::string error;           // empty: not applied without an error
    std::string aside;
  };
  const Case cases[] = {
      {"no trailer", "not a global file", 0, "", "save/velk_global.bin.damaged"},
      {"empty", "", 0, "", "save/velk_global.bin.damaged"},
      {"empty record", std::string("\0\0\0\0VLKG", 8), 0, "deserialize GlobalSaveDataV1",
       "save/velk_global.bin.damaged"},
      {"bad bool", bad_bool, 0, "deserialize GlobalSaveDataV1", "save/velk_global.bin.damaged"},
      {"truncated chunk", std::string("\x09\0\0\0VLKG", 8), 0, "GlobalSaveDataV1",
       "save/velk_global.bin.damaged"},
      {"version 2", record(2), 0, "", "save/velk_global.bin.damaged"},
      {"3 GiB", "x", std::uintmax_t{3} << 30, "read save/velk_global.bin: CapacityExceeded",
       "save/velk_global.bin.damaged"},
      {"one byte too large", "x", kMaxGlobalSaveBytes + 1, "read save/velk_global.bin: CapacityExceeded",
       "save/velk_global.bin.damaged"},
      // Earlier damaged files keep their names.
      {"taken", "again", 0, "", "save/velk_global.bin.damaged.1"},
      {"taken twice", "and again", 0, "", "save/velk_global.bin.damaged.2"},
  };
  const fs::path global = dir / "save/velk_global.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.aside.ends_with(".damaged")) fs::remove(dir / "save/velk_global.bin.damaged");
    fs::create_directories(dir / "save");
    std::ofstream(global, std::ios::binary) << c.bytes;
    if (c.sparse_size != 0) fs::resize_file(global, c.sparse_size);

    World fresh;
    fresh.save_manager.storage = std::make_shared<NativeFs>(dir);
    LogCapture log;
    auto loaded = load_global_savedata(fresh);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().alternate();
      EXPECT_FALSE(*loaded);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), c.error);
    }
    EXPECT_EQ(fresh.save_manager.thumb_width, 96u);  // nothing applied
    EXPECT_FALSE(fs::exists(global));
    const fs::path aside = dir / c.aside;
    ASSERT_TRUE(fs::exists(aside));
    if (c.sparse_size != 0) {
      EXPECT_EQ(fs::file_size(aside), c.sparse_size);
    } else {
      EXPECT_EQ(read_text(aside), c.bytes);
    }
    std::vector<std::string> warnings;
    for (const auto& line : log.take()) {
      if (line.level == LogLevel::Warn && line.message.find("could not be loaded") != std::string::npos)
        warnings.push_back(line.message);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "save/velk_global.bin could not be loaded: moved to " + c.aside +
                               ", starting from the defaults");
    // The exit's write: a fresh file that loads.
    ASSERT_TRUE(write_global_savedata(fresh));
    World next;
    next.save_manager.storage = std::make_shared<NativeFs>(dir);
    EXPECT_TRUE(*load_global_savedata(next));
  }
}

// A FIFO, a link to one or a folder in the global file's place: start-up
// refuses it by name without waiting on it, and neither start-up nor the exit
// replaces it; with nothing there, the exit writes a fresh file.
TEST_F(SaveGameTest, AGlobalFileThatIsNotARegularFileIsRefusedAndNeverWrittenOver) {
  const fs::path global = dir / "save/velk_global.bin";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool refused;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(global.c_str(), 0644), 0); }, true},
      {"link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo((dir / "save/pipe").c_str(), 0644), 0);
         fs::create_symlink("pipe", global);
       },
       true},
      {"folder", [&] { fs::create_directory(global); }, true},
      {"nothing", [] {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "save");
    fs::create_directories(dir / "save");
    c.make();
    const fs::file_type made = fs::symlink_status(global).type();

    World fresh;
    fresh.save_manager.storage = std::make_shared<NativeFs>(dir);
    LogCapture log;
    const bool may_write = load_global_save(fresh);
    EXPECT_EQ(may_write, !c.refused);
    auto written = write_global_savedata(fresh);  // as an exit that did not ask would
    if (c.refused) {
      bool named = false;
      for (const auto& line : log.take()) {
        named |=
            line.message.find("Failed to load global savedata: read save/velk_global.bin: InvalidData") !=
            std::string::npos;
      }
      EXPECT_TRUE(named);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message().substr(0, 38 + global.string().size() + 4),
                "the global save file was not written: " + global.string() + " is ")
          << written.error().message();
      EXPECT_TRUE(
          written.error().message().ends_with(", which velk leaves as it is; move it out of the save folder"))
          << written.error().message();
      EXPECT_EQ(fs::symlink_status(global).type(), made);
    } else {
      ASSERT_TRUE(written) << written.error().alternate();
      World next;
      next.save_manager.storage = std::make_shared<NativeFs>(dir);
      EXPECT_TRUE(*load_global_savedata(next));
    }
  }
}

}  // namespace
}  // namespace velk
