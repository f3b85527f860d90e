// Hands the World its audio backend: the application passes the engine-backed
// one at start-up (the World starts with a silent one, so that tests and tools
// stay device-free), and takes it away at shutdown.
#pragma once

#include <memory>
#include <span>
#include <thread>

#include "velk_audio/audio_backend.hpp"

namespace velk {

class World;
struct SyscallEntry;

// The World and both players use `backend` from now on.
void use_audio_backend(World& world, std::shared_ptr<AudioBackend> backend);

// Whether a script with these syscall names can load or play sound or
// movies: it names an Audio, Sound or Movie syscall (regardless of ASCII case).
bool script_uses_sound(std::span<const SyscallEntry> syscalls);
// Whether the script names a Movie syscall.
bool script_uses_movies(std::span<const SyscallEntry> syscalls);

// For a script that uses sound, what its first sound would otherwise wait for
// is made beside the rest of start-up: the World's audio engine begins making
// its device's output, and the returned thread loads FFmpeg's libraries (and,
// for a script that names a Movie syscall, prepares MPEG audio decoding; the
// caller joins it). Other scripts never make nor load them; nothing is
// returned for them.
std::thread prepare_sound(World& world, std::span<const SyscallEntry> syscalls);

// Stops the BGM and sound-effect slots and lets the World's backend go (a
// silent one takes its place), so that nothing plays or decodes on a World
// being torn down. The movie player stops its own sound first; the engine
// ends with the last holder of the backend.
void close_audio(World& world);

}  // namespace velk
