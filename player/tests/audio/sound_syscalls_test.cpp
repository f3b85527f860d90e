// The Sound and Audio syscalls through the dispatcher, over a recording backend.
#include <gtest/gtest.h>

#include "audio_player/audio_setup.hpp"
#include "recording_backend.hpp"
#include "world/world_support.hpp"

namespace velk {
namespace {

using audio_test::RecordingBackend;
using test::call;
using test::I;
using test::LogCapture;
using test::N;
using test::S;
using Calls = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so the world, its slot state and the backend's
// record all start fresh. A test drives syscalls through call() and then compares what take()
// returns. take() also empties the record, so a second take() shows only the calls made since the
// first.
struct SoundSyscalls : ::testing::Test {
  void SetUp() override { use_audio_backend(world, backend); }
  World world;
  // Held here as well as by the world, so a test can still question this backend after close_audio
  // has put another in its place.
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
};

TEST_F(SoundSyscalls, AudioLoadPlayStopAndState) {
  call(world, "AudioLoad", {I(0), S("bgm/theme.ogg")});
  call(world, "AudioPlay", {I(0), I(0)});  // Int 0 is not Nil: loops
  EXPECT_EQ(call(world, "AudioState", {I(0)}).debug(), "True");
  call(world, "AudioStop", {I(0), I(1000)});
  // A channel that isn't playing answers Nil, not False.
  EXPECT_EQ(call(world, "AudioState", {I(0)}).debug(), "Nil");
  EXPECT_EQ(backend->take(),
            (Calls{"load 0 bgm/theme.ogg", "play 0 v=1 p=0 loop=true fade=0ms", "stop 0 fade=1000ms"}));
}

// The accepted fade runs from 0 to 300000 ms inclusive. A value outside it, or one that isn't an
// integer, turns into 0 rather than being clamped, and the stop itself still goes out.
TEST_F(SoundSyscalls, FadeArgumentsOutsideTheirRangeMeanNoFade) {
  struct Case {
    Variant fade;
    const char* call;
  };
  const Case cases[] = {{I(300000), "stop 4099 fade=300000ms"},
                        {I(300001), "stop 4099 fade=0ms"},
                        {I(-5), "stop 4099 fade=0ms"},
                        {S("9"), "stop 4099 fade=0ms"},
                        {N(), "stop 4099 fade=0ms"}};
  for (const Case& c : cases) {
    // Sound slots sit 4096 above the music channels in the backend's numbering, so slot 3 is 4096
    // + 3 = 4099. Nothing was loaded here, yet the stop is still forwarded.
    call(world, "SoundStop", {I(3), c.fade});
    EXPECT_EQ(backend->take(), Calls{c.call});
  }
}

// A Nil name sends a stop but no unload, so the later play needs no second load. Nil as the loop
// argument means play once, unlike the integer 0.
TEST_F(SoundSyscalls, AudioLoadWithNilStopsAndKeepsTheMusic) {
  call(world, "AudioLoad", {I(1), S("bgm/a.ogg")});
  call(world, "AudioLoad2", {I(1), N()});
  call(world, "AudioPlay", {I(1), N()});
  EXPECT_EQ(backend->take(),
            (Calls{"load 1 bgm/a.ogg", "stop 1 fade=0ms", "play 1 v=1 p=0 loop=false fade=0ms"}));
}

// Unlike music, a Nil name here does unload the sound from the backend. The slot keeps the name,
// so the play first loads it again. The third argument is the fade, 50 ms.
TEST_F(SoundSyscalls, SoundLoadNilThenPlayReloadsByName) {
  call(world, "SoundLoad", {I(9), S("se/click.wav")});
  call(world, "SoundLoad", {I(9), N()});
  call(world, "SoundPlay", {I(9), N(), I(50)});
  EXPECT_EQ(backend->take(), (Calls{"load 4105 se/click.wav", "stop 4105 fade=0ms", "unload 4105",
                                    "load 4105 se/click.wav", "play 4105 v=1 p=0 loop=false fade=50ms"}));
}

TEST_F(SoundSyscalls, VolumeTypeAndPanReapplyTheSlot) {
  call(world, "SoundType", {I(2), I(1)});
  // The type's volume multiplies the slot's own: slot 2 is of type 1, so it goes out again at 1 *
  // 0.5 = 0.5. The next call makes it 0.4 * 0.5 = 0.2, with 200 ms as its transition.
  call(world, "SoundTypeVol", {I(1), I(50)});
  call(world, "SoundVol", {I(2), I(40), I(200)});
  call(world, "SoundPan", {I(2), I(-100)});
  call(world, "SoundPan", {I(2), I(101)});  // ignored
  call(world, "AudioVol", {I(3), I(25), I(100)});
  call(world, "AudioType", {I(3), I(1)});  // BGM types use the BGM player's own table
  // The master volume reaches the backend as a call of its own; the slots aren't sent again and
  // their volumes don't include it.
  call(world, "SoundMasterVol", {I(80)});
  EXPECT_EQ(backend->take(), (Calls{"set 4098 v=1 p=0 t=0ms", "set 4098 v=0.5 p=0 t=0ms",
                                    "set 4098 v=0.2 p=0 t=200ms", "set 4098 v=0.2 p=-1 t=0ms",
                                    "set 3 v=0.25 p=0 t=100ms", "set 3 v=0.25 p=0 t=0ms", "master 0.8"}));
}

// With two arguments nothing reaches the backend and nothing is logged; the third argument, even
// 0, selects the form that sets a slot.
TEST_F(SoundSyscalls, SoundVolWithTwoArgumentsIsTheQuietLegacyForm) {
  LogCapture log;
  call(world, "SoundVol", {I(40), I(50)});
  EXPECT_TRUE(backend->take().empty());
  call(world, "SoundVol", {I(40), I(50), I(0)});
  EXPECT_EQ(world.se_player.slots[40].volume, 0.5f);
  call(world, "SoundVol", {I(3), I(101), I(0)});
  // The capture covers the whole test, so this single line also shows that the earlier calls
  // logged nothing.
  EXPECT_EQ(log.messages(), Calls{"sound_volume: Invalid volume 101"});
}

TEST_F(SoundSyscalls, RefusedArgumentsLogTheirMessage) {
  struct Case {
    const char* name;
    std::vector<Variant> args;
    const char* message;
  };
  // AudioType words a bad channel in two ways: an integer out of range is reported as
  // audio_set_type, a value of another type as audio_type.
  const Case cases[] = {
      {"AudioLoad", {I(4), S("x")}, "audio_load: Invalid channel 4"},
      {"AudioLoad", {I(0), I(3)}, "audio_load: Invalid path Int(3)"},
      {"AudioLoad", {I(0), S("broken")}, "audio_load: decode audio from vfs stream: broken"},
      {"AudioPlay", {I(-1)}, "audio_play: Invalid channel -1"},
      {"AudioStop", {S("a")}, "audio_stop: Invalid channel String(\"a\")"},
      {"AudioState", {I(9)}, "audio_state: Invalid channel 9"},
      {"AudioType", {I(7), I(1)}, "audio_set_type: Invalid channel 7"},
      {"AudioType", {S("x"), I(1)}, "audio_type: Invalid channel String(\"x\")"},
      {"AudioType", {I(0), I(10)}, "audio_type: Invalid sound type 10"},
      {"AudioSilentOn", {I(4)}, "audio_silent_on: Invalid channel 4"},
      {"SoundLoad", {I(256), S("x")}, "sound_load: Invalid channel 256"},
      {"SoundPlay", {N()}, "sound_play: Invalid channel Nil"},
      {"SoundType", {I(1), I(-1)}, "sound_type: Invalid sound type -1"},
      {"SoundTypeVol", {I(10), I(1)}, "sound_type_volume: Invalid sound type 10"},
      {"SoundTypeVol", {I(1), I(101)}, "sound_type_volume: Invalid volume 101"},
      {"SoundMasterVol", {I(-3)}, "sound_master_vol: Invalid volume -3"},
      {"SoundSilentOn", {I(256)}, "sound_silent_on: Invalid channel 256"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the count below covers one call alone.
    LogCapture log;
    call(world, c.name, c.args);
    auto lines = log.take();
    // Has to be an ASSERT: lines[0] is read next and an empty result would be indexed out of
    // bounds.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_EQ(lines[0].target, "velk::subsystem::components::syscalls::sound");
  }
  // The quiet ones.
  LogCapture log;
  call(world, "AudioVol", {I(4), I(10)});
  call(world, "SoundPan", {I(32), I(0)});
  EXPECT_TRUE(log.take().empty());
}

// A script that fails calls in every step: each distinct line is written
// once, its repeats counted (and written once a second with their count).
TEST_F(SoundSyscalls, ARefusedCallInEveryStepWritesOnlyTheFirstFewLines) {
  LogCapture log;
  for (int step = 0; step < 100; ++step) {
    // The two refusals alternate, so comparing with only the previous message would let all 200
    // through; each distinct message has to be remembered.
    call(world, "SoundPlay", {I(999)});
    call(world, "SoundPlay", {I(998)});
  }
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "sound_play: Invalid channel 999");
  EXPECT_EQ(lines[1].message, "sound_play: Invalid channel 998");
}

TEST_F(SoundSyscalls, ClosingStopsEverySlotAndLeavesASilentBackend) {
  call(world, "AudioLoad", {I(2), S("bgm/a.ogg")});
  call(world, "AudioPlay", {I(2), N()});
  // Drops the load and play from the record, so the count and index below refer to the closing
  // calls alone.
  backend->take();
  close_audio(world);
  Calls calls = backend->take();
  // One stop for each of the 4 music channels and 256 sound slots, though only channel 2 was ever
  // loaded.
  EXPECT_EQ(calls.size(), 4u + 256u);
  EXPECT_EQ(calls[2], "stop 2 fade=0ms");
  EXPECT_FALSE(backend->is_playing(2));
  EXPECT_NE(world.audio, backend);
  // Both players keep their own pointer to the backend, so closing must replace those along with
  // world.audio or they would go on using the old one.
  EXPECT_EQ(world.bgm_player.backend, world.audio);
  EXPECT_EQ(world.se_player.backend, world.audio);
}

// Slot 12 is a valid channel, so this isn't the invalid channel message: the slot has no name to
// load from, and the play ends before any backend call.
TEST_F(SoundSyscalls, PlayOnAnEmptySlotReportsIt) {
  LogCapture log;
  call(world, "SoundPlay", {I(12)});
  EXPECT_EQ(log.messages(), Calls{"Tried to play SE slot 12, but nothing was loaded"});
  EXPECT_TRUE(backend->take().empty());
}

}  // namespace
}  // namespace velk
