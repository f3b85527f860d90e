/*
 * Connects the World and its players to an audio backend, warms up sound for scripts that need it,
 * and disconnects it at teardown. The script's syscall names decide whether any warming up
 * happens; library loading then runs on its own thread while the caller goes on. The World and
 * both players must hold the same backend, so installing and removing it go through one function.
 */
#include "audio_player/audio_setup.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "script/parser.hpp"
#include "subsystem/resources/videoplayer/movie_audio.hpp"
#include "subsystem/world.hpp"
#include "utils/ffmpeg_loader.hpp"
#include "utils/file.hpp"
#include "velk_audio/audio_engine.hpp"
#include "velk_audio/audio_engine_backend.hpp"

namespace velk {

void use_audio_backend(World& world, std::shared_ptr<AudioBackend> backend) {
  world.audio = backend;
  world.bgm_player.backend = backend;
  world.se_player.backend = std::move(backend);
}

namespace {

// Whether a syscall name begins with one of `prefixes` (regardless of ASCII case).
bool names_any(std::span<const SyscallEntry> syscalls, std::span<const std::string_view> prefixes) {
  return std::any_of(syscalls.begin(), syscalls.end(), [&](const SyscallEntry& entry) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view prefix) {
      // substr stops at the end of a short name, so this can't run past it; "AudioPlay" is cut to
      // "Audio" and matches "audio".
      return ascii_iequals(std::string_view(entry.name).substr(0, prefix.size()), prefix);
    });
  });
}

}  // namespace

bool script_uses_sound(std::span<const SyscallEntry> syscalls) {
  constexpr std::array<std::string_view, 3> kPrefixes = {"audio", "sound", "movie"};
  return names_any(syscalls, kPrefixes);
}

bool script_uses_movies(std::span<const SyscallEntry> syscalls) {
  constexpr std::array<std::string_view, 1> kMovie = {"movie"};
  return names_any(syscalls, kMovie);
}

std::thread prepare_sound(World& world, std::span<const SyscallEntry> syscalls) {
  // A default-constructed thread is not joinable, so the caller has to test joinable() before
  // joining.
  if (!script_uses_sound(syscalls)) return {};
  if (AudioEngine* engine = AudioEngineBackend::engine_of(*world.audio)) engine->prepare_output();
  const bool movies = script_uses_movies(syscalls);
  try {
    // movies is captured by value because the thread can outlive this call.
    return std::thread([movies] {
      pthread_setname_np(pthread_self(), "velk-ffmpeg-load");
      load_ffmpeg_libraries();
      if (movies) prepare_mpeg_audio_decoding();
    });
  } catch (const std::system_error&) {
    return {};  // no thread to spare: the first sound loads them
  }
}

void close_audio(World& world) {
  for (std::uint32_t slot = 0; slot < world.bgm_player.slot_count(); ++slot) {
    world.audio->stop(world.bgm_player.slot_to_id(slot), AudioDuration::zero());
  }
  for (std::uint32_t slot = 0; slot < world.se_player.slot_count(); ++slot) {
    world.audio->stop(world.se_player.slot_to_id(slot), AudioDuration::zero());
  }
  // The swap comes last: the stops above must reach the backend that is playing, not the silent
  // one.
  use_audio_backend(world, std::make_shared<NullAudioBackend>());
}

}  // namespace velk
