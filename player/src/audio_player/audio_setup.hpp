// Hands the World its audio backend: the application passes the engine-backed
// one at start-up (the World starts with a silent one, so that tests and tools
// stay device-free), and takes it away at shutdown.
#pragma once

#include <memory>

#include "velk_audio/audio_backend.hpp"

namespace velk {

class World;

// The World and both players use `backend` from now on.
void use_audio_backend(World& world, std::shared_ptr<AudioBackend> backend);

// Stops every sound and lets the World's backend go (a silent one takes its
// place), so that nothing plays or decodes on a World being torn down.
void close_audio(World& world);

}  // namespace velk
