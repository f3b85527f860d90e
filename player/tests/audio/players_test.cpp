// BgmPlayer and SePlayer over a backend that records its calls.
#include <gtest/gtest.h>

#include "audio_player/channels.hpp"
#include "recording_backend.hpp"
#include "subsystem/resources/vfs.hpp"
#include "world/world_support.hpp"

namespace velk {
namespace {

using audio_test::RecordingBackend;
using Calls = std::vector<std::string>;

// Both players share one backend, so their calls land in one list, which take() hands over and
// empties. BGM slot n is audio stream n, SE slot n is stream 4096 + n.
struct Players : ::testing::Test {
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  BgmPlayer bgm{backend};
  SePlayer se{backend};
  Vfs vfs;
};

TEST_F(Players, PlayOfAnEmptySlotKeepsItsSettingsAndLogs) {
  test::LogCapture log;
  // An empty slot is no error: the play succeeds, the slot takes the settings and the backend gets
  // no call.
  ASSERT_TRUE(bgm.play(2, true, 0.3f, 0.5, {}, vfs));
  EXPECT_EQ(log.messages(), Calls{"Tried to play BGM slot 2, but nothing was loaded"});
  EXPECT_EQ(bgm.slots[2].volume, 0.3f);
  EXPECT_TRUE(bgm.slots[2].looping);
  EXPECT_TRUE(backend->take().empty());
}

TEST_F(Players, GainIsTypeVolumeTimesSlotVolumeAndPanIsWidened) {
  ASSERT_TRUE(se.load(5, SoundSource::path("se/a.ogg"), vfs));
  se.slots[5].sound_type = 3;
  se.type_volume[3] = 0.5f;
  // The volume sent is 0.5 * 0.8 = 0.4. The slot's pan runs from 0 to 1 with 0.5 in the middle,
  // the backend's from -1 to 1, so 0.25 becomes 0.25 * 2 - 1 = -0.5.
  ASSERT_TRUE(se.play(5, false, 0.8f, 0.25, std::chrono::milliseconds(20), vfs));
  EXPECT_EQ(backend->take(), (Calls{"load 4101 se/a.ogg", "play 4101 v=0.4 p=-0.5 loop=false fade=20ms"}));
  // A type of 10 or more (only a save brings one) counts as 1.0.
  se.slots[5].sound_type = 12;
  EXPECT_EQ(se.params_of(5).volume, 0.8f);
}

TEST_F(Players, TypeVolumeMovesOnlySlotsOfThatType) {
  se.slots[1].sound_type = 3;
  se.slots[9].sound_type = 3;
  se.slots[4].sound_type = 2;
  // The new level goes to slots 1 and 9 though nothing is loaded there; slot 4, of another type,
  // gets no call.
  se.set_type_volume(3, 0.0f, {});
  EXPECT_EQ(backend->take(), (Calls{"set 4097 v=0 p=0 t=0ms", "set 4105 v=0 p=0 t=0ms"}));
  // Types run from 0 to 9, so 10 changes nothing and sends nothing.
  se.set_type_volume(10, 0.5f, {});
  EXPECT_TRUE(backend->take().empty());
}

TEST_F(Players, OutOfRangeSlots) {
  auto r = bgm.load(4, SoundSource::path("x"), vfs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid BGM slot 4");
  r = se.play(256, false, 1.0f, 0.5, {}, vfs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid SE slot 256");
  // An unload has no result to carry an error, so a slot out of range is passed over without a
  // call.
  se.unload(300, {});
  EXPECT_TRUE(backend->take().empty());
}

TEST_F(Players, FailedLoadLeavesTheSlotAsItWas) {
  ASSERT_TRUE(bgm.load(0, SoundSource::path("bgm/a.ogg"), vfs));
  // The backend refuses this path. The slot must keep both its name and its data, or it would name
  // a sound it does not hold.
  ASSERT_FALSE(bgm.load(0, SoundSource::path("broken"), vfs));
  EXPECT_EQ(bgm.slots[0].name, "bgm/a.ogg");
  EXPECT_TRUE(bgm.slots[0].loaded_datas.has_value());
}

TEST_F(Players, UnloadMarksNamedSlotsForReload) {
  ASSERT_TRUE(se.load(3, SoundSource::path("se/b.wav"), vfs));
  // Loaded from bytes, this slot has no path to load from again, which is why its reload mark
  // stays false below.
  ASSERT_TRUE(se.load(4, SoundSource::bytes(std::make_shared<const std::vector<std::uint8_t>>()), vfs));
  backend->take();
  se.unload(3, {});
  se.unload(4, {});
  EXPECT_EQ(backend->take(),
            (Calls{"stop 4099 fade=0ms", "unload 4099", "stop 4100 fade=0ms", "unload 4100"}));
  EXPECT_TRUE(se.slots[3].reload);
  EXPECT_FALSE(se.slots[4].reload);
  EXPECT_FALSE(se.slots[3].loaded_datas.has_value());
  // The name outlives the unload, as a later reload needs it.
  EXPECT_EQ(se.slots[3].name, "se/b.wav");
}

TEST_F(Players, SnapshotsKeepSlotsInUseAndApplyRebuildsThem) {
  ASSERT_TRUE(bgm.load(1, SoundSource::path("bgm/a.ogg"), vfs));
  ASSERT_TRUE(bgm.play(1, true, 0.7f, 0.25, {}, vfs));
  bgm.slots[1].sound_type = 4;
  ASSERT_TRUE(bgm.load(3, SoundSource::path("bgm/b.ogg"), vfs));
  // Slots 0 and 2 were not touched and are left out. The pan is kept as the slot has it, 0.25, not
  // as the -0.5 sent to the backend.
  auto slots = bgm.slot_snapshots();
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0], (BgmSlotSnapshotV1{1, "bgm/a.ogg", 4u, 0.7f, false, true, true, 0.25f}));
  EXPECT_EQ(slots[1], (BgmSlotSnapshotV1{3, "bgm/b.ogg", std::nullopt, 1.0f, false, false, false, 0.5f}));

  BgmPlayer other{backend};
  // Drops the calls made while the slots were filled, so that only those of the apply are
  // compared.
  backend->take();
  BgmPlayerSnapshotV1 record{1, slots};
  record.slots.push_back({7, "bgm/c.ogg", std::nullopt, 1.0f, false, true, false, 0.5f});  // skipped
  // The record for slot 7 lies beyond the four BGM slots: it does not fail the apply, and its file
  // is not even probed.
  ASSERT_TRUE(other.apply_snapshot(record, vfs));
  EXPECT_EQ(other.slot_snapshots(), slots);
  // Every file probed first, then rebuilt: four stops, the two sources kept
  // without another trial and the one play.
  EXPECT_EQ(backend->take(),
            (Calls{"probe bgm/a.ogg", "probe bgm/b.ogg", "stop 0 fade=0ms", "stop 1 fade=0ms",
                   "stop 2 fade=0ms", "stop 3 fade=0ms", "keep 1 bgm/a.ogg",
                   "play 1 v=0.7 p=-0.5 loop=true fade=0ms", "keep 3 bgm/b.ogg"}));

  // Refused, by its version or a file it names, before any slot or sound
  // changes.
  const auto before = other.slot_snapshots();
  record.slots[1].name = "broken";
  auto r = other.apply_snapshot(record, vfs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decode audio from vfs stream: broken");
  // The version is checked before the files: this attempt adds no probe, and both probes in the
  // list below come from the attempt before it.
  record.version = 2;
  r = other.apply_snapshot(record, vfs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported BgmPlayerSnapshotV1 version: 2");
  EXPECT_EQ(backend->take(), (Calls{"probe bgm/a.ogg", "probe broken"}));
  EXPECT_EQ(other.slot_snapshots(), before);
}

TEST_F(Players, UnloadedButNamedSlotComesBackLoadedAndSilent) {
  ASSERT_TRUE(se.load(9, SoundSource::path("se/c.wav"), vfs));
  se.unload(9, {});
  // The unloaded slot is still in the snapshot because it kept its name, and applying that loads
  // the file without a play.
  SePlayerSnapshotV1 record{1, se.slot_snapshots()};
  ASSERT_EQ(record.slots.size(), 1u);
  SePlayer other{backend};
  backend->take();
  ASSERT_TRUE(other.apply_snapshot(record, vfs));
  EXPECT_TRUE(other.slots[9].loaded_datas.has_value());
  EXPECT_FALSE(backend->is_playing(4096 + 9));
}

TEST_F(Players, SlotInfoAndPlayingFlags) {
  EXPECT_FALSE(bgm.slot_info(0).has_value());
  // A sound type alone puts the slot in use, so it has an info without any sound loaded.
  bgm.slots[0].sound_type = 2;
  ASSERT_TRUE(bgm.slot_info(0).has_value());
  ASSERT_TRUE(bgm.load(2, SoundSource::path("bgm/a.ogg"), vfs));
  ASSERT_TRUE(bgm.play(2, false, 1.0f, 0.5, {}, vfs));
  auto info = bgm.slot_info(2);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->loaded && info->playing);
  EXPECT_EQ(info->name, "bgm/a.ogg");
  EXPECT_EQ(bgm.playing_flags(), (std::array<bool, 4>{false, false, true, false}));
}

}  // namespace
}  // namespace velk
