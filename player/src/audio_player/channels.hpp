// The BGM and sound-effect players: numbered slots over the shared
// AudioBackend. A player remembers per slot what was loaded and how it should
// sound (sound type, volume, pan, loop), and per player the volumes of the 10
// sound types, which scale every slot of a type at once.
//
//            slots   label   sound id of slot n
//   BgmPlayer  4     "BGM"   n
//   SePlayer   256   "SE"    n + 4096
//
// Volumes are linear gains 0..1; pans 0 (left) .. 0.5 (centre) .. 1 (right).
// The players have no lock: they are used under the World lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_player/audio_snapshot.hpp"
#include "velk_audio/audio_backend.hpp"

namespace velk {

// One slot as the debug HUD shows it.
struct SlotInfo {
  std::optional<std::string> name;
  std::optional<std::uint32_t> sound_type;
  std::uint32_t slot = 0;
  float volume = 1.0f;
  bool loaded = false;
  bool playing = false;
};

// One slot of a player: what it holds and how it should sound.
struct ChannelSlot {
  std::optional<std::string> name;  // the path last loaded from; kept after an unload
  std::optional<SoundSource> loaded_datas;
  std::optional<std::uint32_t> sound_type;  // index into type_volume
  bool reload = false;                      // unloaded while it still had a name
  bool looping = false;
  float volume = 1.0f;
  double pan = 0.5;
};

class ChannelPlayer {
 public:
  static constexpr std::size_t kSoundTypeCount = 10;

  ChannelPlayer(std::string label, std::uint32_t slot_count, std::uint32_t first_id,
                std::shared_ptr<AudioBackend> backend);

  std::uint32_t slot_count() const { return static_cast<std::uint32_t>(slots.size()); }
  std::uint32_t slot_to_id(std::uint32_t slot) const { return first_id_ + slot; }

  // Loads the slot's sound; a playing sound of the slot keeps playing.
  Result<void> load(std::uint32_t slot, SoundSource source, const Vfs& vfs);
  // Stores loop, volume and pan, then plays what the slot holds (an empty
  // slot logs and plays nothing).
  Result<void> play(std::uint32_t slot, bool loop, float volume, double pan, AudioDuration fade_in,
                    const Vfs& vfs);
  // Sets a sound type's volume and moves every slot of that type to it.
  void set_type_volume(std::uint32_t sound_type, float volume, AudioDuration transition);
  // What the backend gets for the slot: {gain, pan -1..1, looping}.
  PlayParams params_of(std::uint32_t slot) const;
  // Sends the slot's gain and pan to its playing sound.
  void reapply(std::uint32_t slot, AudioDuration transition);
  // The HUD row of a slot in use, else nothing.
  std::optional<SlotInfo> slot_info(std::uint32_t slot) const;
  // Stops every slot's sound at once; what the slots hold stays.
  void stop_all();

  std::string label;
  std::shared_ptr<AudioBackend> backend;
  std::vector<ChannelSlot> slots;
  std::array<float, kSoundTypeCount> type_volume{1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

 protected:
  // Whether the slot holds data, plays, or has a name (it goes into saves).
  bool in_use(std::uint32_t slot) const;
  // Every slot back to its start state, its sound stopped and unloaded.
  void reset_slots();

  template <typename Record>
  std::vector<Record> snapshots() const;
  // Whether the record can be applied: its version, and every sound it names
  // probed (nothing is kept, no slot changes).
  template <typename Player>
  Result<void> check(const Player& record, const char* record_name, const Vfs& vfs) const;
  // Resets every slot and rebuilds the record's (one `check` accepted): its
  // sounds are kept without another trial and those that played start
  // again. A play that fails leaves its slot loaded and silent, logged.
  template <typename Player>
  void put(const Player& record, const Vfs& vfs);
  // check, then put: a record refused leaves every slot as it was.
  template <typename Player>
  Result<void> apply(const Player& record, const char* record_name, const Vfs& vfs);

 private:
  float type_volume_of(std::uint32_t slot) const;

  std::uint32_t first_id_;
};

class BgmPlayer : public ChannelPlayer {
 public:
  static constexpr std::uint32_t kSlotCount = 4;

  explicit BgmPlayer(std::shared_ptr<AudioBackend> backend);

  // Whether BGM slots 0 to 3 play.
  std::array<bool, kSlotCount> playing_flags() const;
  std::vector<BgmSlotSnapshotV1> slot_snapshots() const;
  // check_snapshot, then put_snapshot: a record refused leaves every slot
  // and sound as it was.
  Result<void> apply_snapshot(const BgmPlayerSnapshotV1& record, const Vfs& vfs);
  // The two halves of apply_snapshot, for a load that checks everything it
  // restores before it changes anything.
  Result<void> check_snapshot(const BgmPlayerSnapshotV1& record, const Vfs& vfs) const;
  void put_snapshot(const BgmPlayerSnapshotV1& record, const Vfs& vfs);
};

class SePlayer : public ChannelPlayer {
 public:
  static constexpr std::uint32_t kSlotCount = 256;
  static constexpr std::uint32_t kFirstSoundId = 4096;

  explicit SePlayer(std::shared_ptr<AudioBackend> backend);

  // Stops and releases the slot's sound; a named slot is marked for reload.
  void unload(std::uint32_t slot, AudioDuration fade_out);
  std::vector<SeSlotSnapshotV1> slot_snapshots() const;
  // As BgmPlayer's.
  Result<void> apply_snapshot(const SePlayerSnapshotV1& record, const Vfs& vfs);
  Result<void> check_snapshot(const SePlayerSnapshotV1& record, const Vfs& vfs) const;
  void put_snapshot(const SePlayerSnapshotV1& record, const Vfs& vfs);
};

}  // namespace velk
