// The BGM and sound-effect players: slots over the shared AudioBackend.
//
// FIXME-AUDIO: start state only; playback, snapshots and slot_info come with
// the audio subsystem.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velk_audio/audio_backend.hpp"

namespace velk {

// One playback slot: what is loaded into it and how it is typed.
struct AudioSlot {
  std::optional<std::string> name;
  std::optional<std::int32_t> sound_type;
  bool loaded = false;
};

class SePlayer {
 public:
  static constexpr std::size_t kSlotCount = 256;
  static constexpr std::uint32_t kFirstSoundId = 4096;

  explicit SePlayer(std::shared_ptr<AudioBackend> audio) : audio(std::move(audio)), slots(kSlotCount) {}

  std::uint32_t sound_id(std::size_t slot) const { return kFirstSoundId + static_cast<std::uint32_t>(slot); }

  std::string label = "SE";
  std::shared_ptr<AudioBackend> audio;
  std::vector<AudioSlot> slots;
};

class BgmPlayer {
 public:
  static constexpr std::size_t kSlotCount = 4;
  static constexpr std::size_t kSoundTypeCount = 10;

  // Slot n plays as sound id n.
  std::uint32_t sound_id(std::size_t slot) const { return static_cast<std::uint32_t>(slot); }

  std::string label = "BGM";
  std::shared_ptr<AudioBackend> audio;
  std::array<AudioSlot, kSlotCount> slots{};
  std::array<float, kSoundTypeCount> type_volumes{1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::array<float, kSlotCount> slot_volumes{1, 1, 1, 1};
  std::array<float, kSlotCount> slot_pans{0.5f, 0.5f, 0.5f, 0.5f};
  std::array<bool, kSlotCount> slot_flags{};
};

}  // namespace velk
