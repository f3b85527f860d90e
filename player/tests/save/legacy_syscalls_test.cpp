// The legacy syscalls: quick saves, the dialog request, save names, the sound
// configuration, the character registry and the text data, with tables of
// their arguments, results and refusals. None of them logs anything.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host_api/native_fs.hpp"
#include "subsystem/save/legacy_stores.hpp"
#include "world/world_support.hpp"

namespace velk {
namespace {

using test::call;
using test::F;
using test::I;
using test::LogCapture;
using test::N;
using test::S;
using test::T;
namespace fs = std::filesystem;

// Each test gets its own World whose SaveManager works on a private temporary folder, plus an
// empty set of legacy stores. Those stores are reached through free functions and not through the
// World, so what one test puts in them would otherwise be seen by the next.
class LegacySyscallsTest : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes running side by side apart. Leftovers
  // are removed before the folder is built, because a stale slot file would count as an existing
  // save.
  void SetUp() override {
    reset_legacy_stores_for_testing();
    dir = fs::temp_directory_path() / fmt::format("velk_legacy_{}", ::getpid());
    fs::remove_all(dir);
    // std::ofstream creates no directories, so the folder must exist before write_slot runs.
    fs::create_directories(dir / "save");
    world.save_manager.storage = std::make_shared<NativeFs>(dir);
  }
  void TearDown() override {
    reset_legacy_stores_for_testing();
    fs::remove_all(dir);
    EXPECT_TRUE(log.messages().empty());  // the legacy syscalls never log
  }
  // A slot file written straight to the disk (the SaveManager knows nothing of it).
  void write_slot(std::uint32_t slot, const std::string& title) {
    SaveManager other;
    other.title = title;
    // Four bytes per pixel, all with the value 7. The width is widened to std::size_t first so
    // that the whole product is computed in that type.
    const std::vector<std::uint8_t> thumb(std::size_t{other.thumb_width} * other.thumb_height * 4, 7);
    auto bytes = other.build_slot_bytes(world.nls, thumb);
    std::ofstream(dir / SaveManager::slot_file_name(slot), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // Reading the events also empties the queue, so each check covers only what was raised since the
  // previous call.
  std::vector<ThreadEventKind> events() {
    std::vector<ThreadEventKind> kinds;
    for (const ThreadEvent& e : world.thread_events) kinds.push_back(e.kind);
    world.thread_events.clear();
    return kinds;
  }

  // Declared ahead of world, so it is constructed first and destroyed last.
  LogCapture log;
  fs::path dir;
  World world;
};

// [SECTION] Quick saves

TEST_F(LegacySyscallsTest, QuickSlotArguments) {
  write_slot(0, "zero");
  write_slot(3, "three");
  // The quick slots are 0 to 3 and Nil stands for 0. Floats, strings and True are refused even
  // where they could be read as a slot number; for a refused argument the slot fields must read
  // -1.
  struct Case {
    Variant slot;
    bool valid;
    std::int32_t expected_slot;
  };
  const Case cases[] = {
      {N(), true, 0},     {I(0), true, 0},      {I(3), true, 3},     {I(1), true, 1},  {I(4), false, -1},
      {I(-1), false, -1}, {F(1.0f), false, -1}, {S("1"), false, -1}, {T(), false, -1}, {I(999), false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot.debug());
    world.save_manager.refresh_all_savedata(world.nls);
    // Only slots 0 and 3 were written. Slot 1 is a valid argument without a file, so QuickState is
    // false for it while SaveQuick and LoadQuick still accept it.
    const bool exists = c.expected_slot == 0 || c.expected_slot == 3;
    EXPECT_EQ(call(world, "QuickState", {c.slot}).truthy(), c.valid && exists);

    EXPECT_TRUE(call(world, "SaveQuick", {c.slot}).is_nil());
    EXPECT_EQ(world.save_manager.write_requested, c.valid);
    EXPECT_EQ(world.save_manager.current_slot, c.expected_slot);
    EXPECT_EQ(world.save_manager.prepare_requested, c.valid);
    EXPECT_EQ(events(), c.valid ? std::vector{ThreadEventKind::HostBreak} : std::vector<ThreadEventKind>{});
    // The requests stay set after the call, so they are undone by hand. Otherwise the refused I(4)
    // would still see the write and prepare flags left by I(1).
    world.save_manager.clear_write_request();
    world.save_manager.prepare_requested = false;

    // LoadQuick only files a request and does not look for the save: slot 1 has no file, yet the
    // result is truthy and load_slot becomes 1.
    const Variant loaded = call(world, "LoadQuick", {c.slot});
    EXPECT_EQ(loaded.truthy(), c.valid);
    EXPECT_EQ(world.save_manager.load_requested, c.valid);
    EXPECT_EQ(world.save_manager.load_slot, c.expected_slot);
    EXPECT_EQ(world.motion_manager.dissolve2.duration, c.valid ? 600 : Dissolve2State{}.duration);
    // The order matters here: the wait for the dissolve is queued before the break to the host.
    EXPECT_EQ(events(), c.valid ? (std::vector{ThreadEventKind::WaitDissolve, ThreadEventKind::HostBreak})
                                : std::vector<ThreadEventKind>{});
    world.save_manager.load_requested = false;
    world.save_manager.load_slot = -1;
    world.motion_manager.dissolve2 = Dissolve2State{};
  }
}

// With data already captured there is nothing to prepare, so neither a prepare request nor a
// HostBreak may appear, unlike in QuickSlotArguments, where nothing was prepared.
TEST_F(LegacySyscallsTest, SaveQuickWithAPreparedSaveOnlyAsksForTheWrite) {
  world.save_manager.prepared = std::vector<std::uint8_t>{1, 2, 3};
  call(world, "SaveQuick", {I(2)});
  EXPECT_TRUE(world.save_manager.write_requested);
  EXPECT_EQ(world.save_manager.current_slot, 2);
  EXPECT_FALSE(world.save_manager.prepare_requested);
  EXPECT_TRUE(events().empty());
}

TEST_F(LegacySyscallsTest, QuickCopy) {
  write_slot(1, "one");
  // The arguments are source, then destination. Slot 1 is the only source with a file, so a copy
  // can land only in 0, 2 or 3.
  struct Case {
    std::vector<Variant> args;
    std::int32_t copied_to;  // -1: nothing copied
  };
  const Case cases[] = {
      {{I(1), I(2), N()}, 2},  // the source header is read from the disk first
      {{I(1), N(), I(1)}, 0},  // Nil is slot 0; the third argument changes nothing
      {{I(1), I(1)}, -1},      // onto itself
      {{I(3), I(2)}, -1},      // from an empty quick slot
      {{I(1), I(4)}, -1},      // not a quick slot
      {{I(-1), I(2)}, -1},     //
      {{S("1"), I(2)}, -1},    //
      {{I(1), F(2.0f)}, -1},   //
      {{I(4), I(1)}, -1},      //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front().debug() + " " + syscall_arg(c.args, 1).debug());
    // Every case starts with slot 1 alone on disk. The refresh then makes the SaveManager forget
    // titles left by the previous copy.
    for (std::uint32_t slot : {0u, 2u, 3u}) fs::remove(dir / SaveManager::slot_file_name(slot));
    world.save_manager.refresh_all_savedata(world.nls);
    EXPECT_TRUE(call(world, "QuickCopy", c.args).is_nil());
    for (std::uint32_t slot : {0u, 2u, 3u}) {
      // The cast to a signed type lets -1 match none of the slots, so a refused case expects all
      // three files to be absent.
      const bool copied = static_cast<std::int32_t>(slot) == c.copied_to;
      const fs::path file = dir / SaveManager::slot_file_name(slot);
      EXPECT_EQ(fs::exists(file), copied) << slot;
      if (copied) {
        EXPECT_EQ(fs::file_size(file), fs::file_size(dir / SaveManager::slot_file_name(1)));
      }
      // No refresh happens after the copy, so the title shows that QuickCopy also updates what the
      // SaveManager knows about the destination.
      EXPECT_EQ(world.save_manager.slot_title(slot), copied ? "one" : "") << slot;
    }
  }
}

// [SECTION] Dialog and names

TEST_F(LegacySyscallsTest, SaveFileAndLoadFileRequestTheDialog) {
  EXPECT_EQ(take_legacy_ui_request(), LegacyUiRequest::kNone);
  EXPECT_FALSE(legacy_ui_request_pending());
  // Existing prepared data lets the test tell SaveFile from SaveQuick: SaveQuick would reuse it,
  // SaveFile drops it and asks for a new capture.
  world.save_manager.prepared = std::vector<std::uint8_t>{1};

  EXPECT_TRUE(call(world, "SaveFile").is_nil());
  EXPECT_TRUE(world.save_manager.prepare_requested);
  EXPECT_FALSE(world.save_manager.prepared);  // a fresh save is captured for the dialog
  EXPECT_FALSE(world.save_manager.write_requested);
  EXPECT_EQ(events(), std::vector{ThreadEventKind::HostBreak});
  EXPECT_TRUE(legacy_ui_request_pending());
  EXPECT_EQ(take_legacy_ui_request(), LegacyUiRequest::kSave);
  EXPECT_EQ(take_legacy_ui_request(), LegacyUiRequest::kNone);  // taken once
  EXPECT_TRUE(legacy_ui_request_pending());                     // until the dialog closes
  // Taking the request does not end the pending state; this call does, so the LoadFile half starts
  // with nothing pending.
  clear_legacy_ui_request(false);

  // Reset so that the check after LoadFile shows that loading asks for no capture.
  world.save_manager.prepare_requested = false;
  // The argument 5 starts no load by itself; only the dialog is requested.
  EXPECT_TRUE(call(world, "LoadFile", {I(5)}).is_nil());
  EXPECT_FALSE(world.save_manager.prepare_requested);
  EXPECT_FALSE(world.save_manager.load_requested);
  EXPECT_EQ(events(), std::vector{ThreadEventKind::HostBreak});
  EXPECT_TRUE(legacy_ui_request_pending());
  EXPECT_EQ(take_legacy_ui_request(), LegacyUiRequest::kLoad);
}

TEST_F(LegacySyscallsTest, SaveNameSetsEachTextIndependently) {
  struct Case {
    std::vector<Variant> args;
    const char* title;
    const char* scene;
  };
  // The cases build on each other. A string replaces its text, and Nil, a missing argument or
  // another kind keeps it: after "T1" and "S1", passing Nil and "S2" leaves "T1" and "S2". An
  // empty string is still a string, so the last case clears the title.
  const Case cases[] = {
      {{S("T1"), S("S1")}, "T1", "S1"}, {{N(), S("S2")}, "T1", "S2"}, {{S("T3")}, "T3", "S2"},
      {{I(1), I(2)}, "T3", "S2"},       {{S(""), F(1.0f)}, "", "S2"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(call(world, "SaveName", c.args).is_nil());
    EXPECT_EQ(world.save_manager.title, c.title);
    EXPECT_EQ(world.save_manager.scene, c.scene);
  }
  EXPECT_EQ(world.save_manager.extra_text, "");
}

// [SECTION] Configuration

TEST_F(LegacySyscallsTest, ConfigSoundStoresFiveVolumes) {
  struct Case {
    std::vector<Variant> args;
    LegacyConfig::Volumes stored;
  };
  // Volumes are Ints from 0 to 100. Anything else, including a missing argument, is stored as 0
  // and does not keep the earlier value: 50 alone after the first case gives 50, 0, 0, 0, 0. A
  // sixth argument is ignored.
  const Case cases[] = {
      {{I(0), I(100), I(50), I(1), I(99)}, {0, 100, 50, 1, 99}},
      {{I(50)}, {50, 0, 0, 0, 0}},
      {{I(101), I(-1), F(50.0f), S("50"), N()}, {0, 0, 0, 0, 0}},
      {{I(7), I(8), I(9), I(10), I(11), I(12)}, {7, 8, 9, 10, 11}},
      {{}, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(call(world, "ConfigSound", c.args).is_nil());
    EXPECT_EQ(legacy_config().volumes(), c.stored);
  }
  // Storing volumes does not apply them; that takes ConfigSet.
  EXPECT_FALSE(legacy_config().applied());
  EXPECT_TRUE(call(world, "ConfigDisplay", {I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9)}).is_nil());
  EXPECT_TRUE(call(world, "ConfigEtc", {I(1), S("x"), N()}).is_nil());
}

// A stored volume is divided by 100, so 50 becomes 0.5 on both players. Types 0 to 4 take the five
// stored values, while types 5 to 9 stay at 1.0.
TEST_F(LegacySyscallsTest, ConfigSetAppliesTheVolumesOnce) {
  call(world, "ConfigSound", {I(50)});
  EXPECT_TRUE(call(world, "ConfigSet").is_nil());
  EXPECT_TRUE(legacy_config().applied());
  for (const ChannelPlayer* player : {static_cast<const ChannelPlayer*>(&world.bgm_player),
                                      static_cast<const ChannelPlayer*>(&world.se_player)}) {
    EXPECT_FLOAT_EQ(player->type_volume[0], 0.5f);
    for (std::size_t t = 1; t < 5; ++t) EXPECT_FLOAT_EQ(player->type_volume[t], 0.0f) << t;
    for (std::size_t t = 5; t < 10; ++t) EXPECT_FLOAT_EQ(player->type_volume[t], 1.0f) << t;
  }
  // Once applied, later values have no effect: type 0 stays at 0.5 and type 1 at 0.0 although 100
  // was stored for both and ConfigSet was called again.
  call(world, "ConfigSound", {I(100), I(100), I(100), I(100), I(100)});
  call(world, "ConfigSet");
  EXPECT_FLOAT_EQ(world.bgm_player.type_volume[1], 0.0f);
  EXPECT_FLOAT_EQ(world.se_player.type_volume[0], 0.5f);
}

// [SECTION] Characters

TEST_F(LegacySyscallsTest, ChrAddRefusals) {
  // The arguments are name, colour index (0 to 255), volume (0 to 100) and folder. Each refused
  // case spoils one of them and leaves the other three valid, so a refusal can be traced to that
  // argument.
  const std::vector<Variant> valid = {S("name"), I(5), I(40), S("folder")};
  struct Case {
    std::size_t arg;
    Variant value;
  };
  const Case refused[] = {
      {0, I(1)},   {0, N()},   {1, I(-1)}, {1, I(256)}, {1, S("5")}, {1, N()},
      {2, I(101)}, {2, I(-1)}, {2, F(4)},  {3, N()},    {3, I(0)},
  };
  for (const Case& c : refused) {
    std::vector<Variant> args = valid;
    args[c.arg] = c.value;
    EXPECT_TRUE(call(world, "ChrAdd", args).is_nil());
    EXPECT_EQ(chr_registry().size(), 0u) << c.arg << " " << c.value.debug();
  }
  // Both ends of the volume range are accepted. Ids follow the order of adding, so id 0 has volume
  // 0 and id 1 has volume 100.
  for (const Variant& volume : {I(0), I(100)}) {
    std::vector<Variant> args = valid;
    args[2] = volume;
    call(world, "ChrAdd", args);
  }
  EXPECT_EQ(chr_registry().size(), 2u);
  EXPECT_EQ(call(world, "ChrGetVol", {I(0)}).as_int(), 0);
  EXPECT_EQ(call(world, "ChrGetVol", {I(1)}).as_int(), 100);
}

TEST_F(LegacySyscallsTest, CharactersKeepTheColourOfTheirAdd) {
  world.motion_manager.colors.item(5) = ColorItem{10, 20, 30, 40};
  call(world, "ChrAdd", {S("a"), I(5), I(70), Variant::const_string("f", 12)});
  // Changing the source colour after the add shows that the registry holds the colour itself and
  // not the index 5. ChrGetRGB then writes that colour into item 9.
  world.motion_manager.colors.item(5) = ColorItem{1, 1, 1, 1};
  EXPECT_TRUE(call(world, "ChrGetRGB", {I(0), I(9)}).is_nil());
  EXPECT_EQ(world.motion_manager.colors.item(9), (ColorItem{10, 20, 30, 40}));
  EXPECT_EQ(call(world, "ChrGetVol", {I(0)}).as_int(), 70);

  struct Case {
    std::vector<Variant> args;
  };
  // An unknown id, a colour index past 255 or a Nil must leave the table alone. Item 9 is reset
  // first, so a stray write of the stored colour would show.
  const Case unchanged[] = {{{I(1), I(9)}}, {{I(-1), I(9)}}, {{I(0), I(256)}}, {{N(), I(9)}}, {{I(0), N()}}};
  world.motion_manager.colors.item(9) = ColorItem{};
  for (const Case& c : unchanged) {
    EXPECT_TRUE(call(world, "ChrGetRGB", c.args).is_nil());
    EXPECT_EQ(world.motion_manager.colors.item(9), ColorItem{});
  }
  for (const Variant& id : {I(1), I(-1), N(), S("0"), F(0)})
    EXPECT_TRUE(call(world, "ChrGetVol", {id}).is_nil());
}

TEST_F(LegacySyscallsTest, TheRegistryHoldsThirtyTwoCharacters) {
  // The loop index doubles as colour and volume, which are valid up to 32, so the 33rd add can
  // fail only because the registry is full. Id 31 is the last one to exist.
  for (int i = 0; i < 33; ++i) call(world, "ChrAdd", {S("c"), I(i), I(i), S("f")});
  EXPECT_EQ(chr_registry().size(), 32u);
  EXPECT_EQ(call(world, "ChrGetVol", {I(31)}).as_int(), 31);
  EXPECT_TRUE(call(world, "ChrGetVol", {I(32)}).is_nil());
}

// [SECTION] Text data

TEST_F(LegacySyscallsTest, RecordingPrintedTexts) {
  legacy_text_data_set("before", 0);  // no entry yet: nothing, and no entry is made
  EXPECT_EQ(call(world, "TextDataGet", {I(0), I(0), I(0)}).debug(), "Nil");
  EXPECT_EQ(call(world, "TextHistory", {I(0), I(-1)}).as_int(), 0);
  // Asking for the count does not switch recording on, so this text is dropped as well.
  legacy_text_data_set("not recording", 0);
  EXPECT_EQ(call(world, "TextHistory", {I(0), I(-1)}).as_int(), 0);

  EXPECT_TRUE(call(world, "TextHistory", {I(0), S("on")}).is_nil());  // recording on
  // Values set here wait for the next printed text. "A" takes the place of "printed 1" as data 0
  // of the first record and is then used up, so the second record holds "printed 2". The Int 7
  // goes into data 1 of the third record in the same way.
  call(world, "TextDataSet", {I(0), I(0), S("A")});
  legacy_text_data_set("printed 1", 0);
  legacy_text_data_set("printed 2", 0);
  call(world, "TextDataSet", {I(0), I(1), I(7)});
  legacy_text_data_set("printed 3", 0);
  EXPECT_EQ(call(world, "TextHistory", {I(0), I(-1)}).as_int(), 3);
  struct Case {
    std::int32_t index;
    const char* first;
    const char* second;
  };
  // Index 0 is the newest record. Data 1 is Nil where nothing was set before the print, and data 2
  // does not exist.
  const Case records[] = {
      {0, "String(\"printed 3\")", "Int(7)"},
      {1, "String(\"printed 2\")", "Nil"},
      {2, "String(\"A\")", "Nil"},
  };
  for (const Case& r : records) {
    EXPECT_EQ(call(world, "TextDataGet", {I(0), I(r.index), I(0)}).debug(), r.first);
    EXPECT_EQ(call(world, "TextDataGet", {I(0), I(r.index), I(1)}).debug(), r.second);
    EXPECT_EQ(call(world, "TextDataGet", {I(0), I(r.index), I(2)}).debug(), "Nil");
  }
  // A positive Int reads data 0 of the record at that index. Index 0 cannot be read this way
  // because 0 switches recording off; TextDataGet has to be used for the newest record.
  EXPECT_EQ(call(world, "TextHistory", {I(0), I(1)}).debug(), "String(\"printed 2\")");
  EXPECT_EQ(call(world, "TextHistory", {I(0), I(2)}).debug(), "String(\"A\")");
  EXPECT_EQ(call(world, "TextHistory", {I(0), I(3)}).debug(), "Nil");

  call(world, "TextHistory", {I(0), I(0)});  // recording off
  legacy_text_data_set("ignored", 0);
  // Switching recording off keeps the three records already made.
  EXPECT_EQ(call(world, "TextHistory", {I(0), I(-1)}).as_int(), 3);
}

TEST_F(LegacySyscallsTest, TheHistoryKeepsTheNewestHundred) {
  call(world, "TextHistory", {I(3), I(-2)});  // an Int below -1 switches recording on
  for (int i = 0; i < 101; ++i) legacy_text_data_set(fmt::format("line {}", i), 3);
  EXPECT_EQ(call(world, "TextHistory", {I(3), I(-1)}).as_int(), 100);
  EXPECT_EQ(call(world, "TextDataGet", {I(3), I(0), I(0)}).debug(), "String(\"line 100\")");
  EXPECT_EQ(call(world, "TextHistory", {I(3), I(1)}).debug(), "String(\"line 99\")");
  EXPECT_EQ(call(world, "TextDataGet", {I(3), I(99), I(0)}).debug(), "String(\"line 1\")");
  EXPECT_TRUE(call(world, "TextDataGet", {I(3), I(100), I(0)}).is_nil());
}

TEST_F(LegacySyscallsTest, OnlyTextSlotsZeroToSevenRecord) {
  for (std::int32_t slot = 0; slot < 8; ++slot) call(world, "TextHistory", {I(slot), S("on")});
  // Slots 8 to 31 must be accepted quietly, since texts can be printed there too; each of the
  // eight recording slots ends up with exactly one record.
  for (std::size_t slot = 0; slot < 32; ++slot) legacy_text_data_set("x", slot);
  for (std::int32_t slot = 0; slot < 8; ++slot)
    EXPECT_EQ(call(world, "TextHistory", {I(slot), I(-1)}).as_int(), 1);
  for (const Variant& slot : {I(8), I(-1), N(), S("0")}) {
    EXPECT_TRUE(call(world, "TextHistory", {slot, I(-1)}).is_nil());
    EXPECT_TRUE(call(world, "TextDataSet", {slot, I(0), S("v")}).is_nil());
    EXPECT_TRUE(call(world, "TextDataGet", {slot, I(0), I(0)}).is_nil());
  }
}

TEST_F(LegacySyscallsTest, TextDataArguments) {
  call(world, "TextHistory", {I(1), T()});  // True is "another kind": recording on
  struct Case {
    const char* name;
    std::vector<Variant> args;
    const char* result;
  };
  // TextDataSet returns Nil whether it stores or refuses, so these results alone do not tell the
  // two apart; the reads after the print do. Only the Float 2.5 for data 1 is kept.
  const Case cases[] = {
      {"TextDataSet", {I(1), S("0"), S("refused")}, "Nil"},
      {"TextDataSet", {I(1), N(), S("refused")}, "Nil"},
      {"TextDataSet", {I(1), I(5), S("other which")}, "Nil"},
      {"TextDataSet", {I(1), I(1), F(2.5f)}, "Nil"},
      {"TextHistory", {I(1), N()}, "Nil"},
      {"TextHistory", {I(1), I(-1)}, "Int(0)"},
      {"TextDataGet", {I(1), I(0), I(0)}, "Nil"},  // no record yet
  };
  for (const Case& c : cases) EXPECT_EQ(call(world, c.name, c.args).debug(), c.result) << c.name;
  legacy_text_data_set("shown", 1);
  // Data 0 is the printed text, which shows that neither refused string was left waiting. Indexes
  // must be Ints: a string "0" or a Float 0 reads nothing. With a single record, TextHistory at
  // index 1 is already past the end.
  const Case after[] = {
      {"TextDataGet", {I(1), I(0), I(0)}, "String(\"shown\")"},
      {"TextDataGet", {I(1), I(0), I(1)}, "Float(2.5)"},
      {"TextDataGet", {I(1), I(-1), I(0)}, "Nil"},
      {"TextDataGet", {I(1), S("0"), I(0)}, "Nil"},
      {"TextDataGet", {I(1), I(0), N()}, "Nil"},
      {"TextDataGet", {I(1), I(0), F(0)}, "Nil"},
      {"TextHistory", {I(1), I(-1)}, "Int(1)"},
      {"TextHistory", {I(1), I(1)}, "Nil"},
  };
  for (const Case& c : after) EXPECT_EQ(call(world, c.name, c.args).debug(), c.result) << c.name;
}

TEST_F(LegacySyscallsTest, StoredValuesAreCopies) {
  call(world, "TextHistory", {I(2), S("on")});
  Table table;
  table.insert(1, S("inner"));
  // A table can be stored as data 0 too, and the text printed next does not replace it. Reading
  // the same record twice must give values that print alike.
  call(world, "TextDataSet", {I(2), I(0), Variant::table(std::move(table))});
  legacy_text_data_set("ignored: data0 is set", 2);
  Variant first = call(world, "TextDataGet", {I(2), I(0), I(0)});
  ASSERT_TRUE(first.is_table());
  EXPECT_EQ(first.debug(), call(world, "TextDataGet", {I(2), I(0), I(0)}).debug());
}

}  // namespace
}  // namespace velk
