#include "audio_player/audio_setup.hpp"

#include "subsystem/world.hpp"

namespace velk {

void use_audio_backend(World& world, std::shared_ptr<AudioBackend> backend) {
  world.audio = backend;
  world.bgm_player.backend = backend;
  world.se_player.backend = std::move(backend);
}

void close_audio(World& world) {
  for (std::uint32_t slot = 0; slot < world.bgm_player.slot_count(); ++slot) {
    world.audio->stop(world.bgm_player.slot_to_id(slot), AudioDuration::zero());
  }
  for (std::uint32_t slot = 0; slot < world.se_player.slot_count(); ++slot) {
    world.audio->stop(world.se_player.slot_to_id(slot), AudioDuration::zero());
  }
  world.audio->stop(kMovieAudioId, AudioDuration::zero());
  use_audio_backend(world, std::make_shared<NullAudioBackend>());
}

}  // namespace velk
