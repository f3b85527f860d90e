// The device output over OpenAL Soft's null driver: the device is opened when
// the engine is made, its context (the mixer, its threads and megabytes) only
// when sound is coming, and sound then reaches it. And which scripts count as
// using sound.
#include <AL/alc.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "audio_fixtures.hpp"
#include "audio_player/audio_setup.hpp"
#include "script/parser.hpp"
#include "subsystem/resources/vfs.hpp"
#include "velk_audio/audio_engine.hpp"
#include "velk_audio/audio_engine_backend.hpp"

namespace velk {
namespace {

using namespace audio_test;
using Clock = std::chrono::steady_clock;

class DeviceOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ALSOFT_DRIVERS", "null", 1);
    backend = AudioEngineBackend::create({AudioOutputKind::Device});
    engine = AudioEngineBackend::engine_of(*backend);
    ASSERT_NE(engine, nullptr);
    if (!engine->has_device()) GTEST_SKIP() << "OpenAL Soft's null driver is not available";
  }

  // Waits (generously: a busy machine) until `done` holds; answers whether it did.
  template <typename Done>
  static bool wait_for(Done done) {
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (Clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::shared_ptr<AudioBackend> backend;
  AudioEngine* engine = nullptr;
  Vfs vfs;
};

TEST_F(DeviceOutput, ContextIsMadeAtTheFirstSoundAndTheSoundIsMixed) {
  // Loading makes nothing: no context, nothing mixed.
  ASSERT_TRUE(backend->load(4096, SoundSource::bytes(shared_bytes(wav_bytes(sine(440, 48000)))), vfs));
  EXPECT_EQ(alcGetCurrentContext(), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(engine->stats().frames_rendered, 0u);

  // Made once the sound's first frames are decoded, on its decode thread
  // (the play itself waits for nothing).
  ASSERT_TRUE(backend->play(4096, {1.0f, 0.0f, false}, {}, vfs));
  EXPECT_TRUE(wait_for([] { return alcGetCurrentContext() != nullptr; }));
  EXPECT_TRUE(engine->has_device());
  EXPECT_TRUE(wait_for([&] { return engine->stats().frames_rendered >= 48000; }));
  EXPECT_GT(engine->stats().output_queue_frames, 0u);
}

TEST_F(DeviceOutput, PreparedContextIsMadeWithoutASound) {
  engine->prepare_output();
  engine->prepare_output();  // once is enough; again changes nothing
  EXPECT_TRUE(wait_for([] { return alcGetCurrentContext() != nullptr; }));
  ASSERT_TRUE(backend->load(4096, SoundSource::bytes(shared_bytes(wav_bytes(sine(440, 4800)))), vfs));
  ASSERT_TRUE(backend->play(4096, {1.0f, 0.0f, false}, {}, vfs));
  EXPECT_TRUE(wait_for([&] { return engine->stats().frames_rendered >= 4800; }));
}

TEST_F(DeviceOutput, EngineMadeAndDroppedWithoutSoundLeavesNoContext) {
  backend.reset();
  engine = nullptr;
  EXPECT_EQ(alcGetCurrentContext(), nullptr);
  // Prepared and dropped at once: the making is waited for and undone.
  auto prepared = AudioEngineBackend::create({AudioOutputKind::Device});
  AudioEngineBackend::engine_of(*prepared)->prepare_output();
  prepared.reset();
  EXPECT_EQ(alcGetCurrentContext(), nullptr);
}

TEST(ScriptUsesSound, AnyAudioSoundOrMovieSyscallInAnyCase) {
  struct Case {
    std::vector<const char*> names;
    bool uses;
  };
  const Case cases[] = {
      {{}, false},
      {{"ExitMode", "ConfigEtc", "PrimSetSprt"}, false},
      {{"ExitMode", "AudioLoad"}, true},
      {{"soundplay"}, true},
      {{"MOVIE"}, true},
      {{"MovieState"}, true},
      {{"Audi", "Soun", "Movi"}, false},
      {{"TextSound"}, false},
  };
  for (const Case& c : cases) {
    std::vector<SyscallEntry> syscalls;
    for (const char* name : c.names) syscalls.push_back({0, name});
    EXPECT_EQ(script_uses_sound(syscalls), c.uses) << (c.names.empty() ? "(none)" : c.names[0]);
  }
}

}  // namespace
}  // namespace velk
