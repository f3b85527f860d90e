/*
 * Drives numbered sound slots on an audio backend, with one common implementation behind the BGM
 * and the sound-effect player. A slot keeps the script's settings and its source, while the
 * backend does the playing under an id derived from the slot number. Loading fills a slot, playing
 * stores the settings and starts it, and later volume changes are pushed from the stored values.
 * Saving copies the slots into records; restoring checks a whole record first and then rebuilds
 * the slots from it.
 */
#include "audio_player/channels.hpp"

#include <fmt/format.h>

#include "perf.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kLogTarget = "velk::audio_player::channels";

template <typename T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::string>) return fmt::format("Some(\"{}\")", *value);
  return fmt::format("Some({})", *value);
}

}  // namespace

ChannelPlayer::ChannelPlayer(std::string label_in, std::uint32_t slot_count, std::uint32_t first_id,
                             std::shared_ptr<AudioBackend> backend_in)
    : label(std::move(label_in)), backend(std::move(backend_in)), slots(slot_count), first_id_(first_id) {}

// A slot with no type, or with one outside the table, gets the factor 1 and so plays at its own
// volume.
float ChannelPlayer::type_volume_of(std::uint32_t slot) const {
  const auto& t = slots[slot].sound_type;
  return t && *t < kSoundTypeCount ? type_volume[*t] : 1.0f;
}

// Gain is the product of both volumes: 0.5 for the type and 0.8 for the slot give 0.4. Pan is
// stretched from 0..1 to -1..1, so 0.5 becomes 0 (centre) and 0.25 becomes -0.5.
PlayParams ChannelPlayer::params_of(std::uint32_t slot) const {
  const ChannelSlot& s = slots[slot];
  const float gain = type_volume_of(slot) * s.volume;
  const float p = static_cast<float>(s.pan);
  return {gain, p * 2.0f - 1.0f, s.looping};
}

Result<void> ChannelPlayer::load(std::uint32_t slot, SoundSource source, const Vfs& vfs) {
  if (slot >= slot_count()) return fail(ErrorKind::InvalidArgument, "invalid {} slot {}", label, slot);
  const std::string* path = source.as_path();
  // Copied now because path points into source, which is moved into the slot below. A source
  // without a path clears the old name.
  std::optional<std::string> new_name = path != nullptr ? std::optional(*path) : std::nullopt;
  // The slot's fields change only after the backend accepts the sound, so a failed load leaves
  // them as they were.
  if (auto loaded = backend->load(slot_to_id(slot), source, vfs); !loaded) {
    return std::unexpected(std::move(loaded).error());
  }
  ChannelSlot& s = slots[slot];
  s.name = std::move(new_name);
  s.loaded_datas = std::move(source);
  s.reload = false;
  return {};
}

Result<void> ChannelPlayer::play(std::uint32_t slot, bool loop, float vol, double pan_in,
                                 AudioDuration fade_in, const Vfs& vfs) {
  if (slot >= slot_count()) return fail(ErrorKind::InvalidArgument, "invalid {} slot {}", label, slot);
  ChannelSlot& s = slots[slot];
  // Stored before the check for a source, so an empty slot remembers them too; playing an empty
  // slot is logged and still returns success.
  s.looping = loop;
  s.volume = vol;
  s.pan = pan_in;
  if (!s.loaded_datas) {
    VELK_ERROR_REPEATED(kLogTarget, "Tried to play {} slot {}, but nothing was loaded", label, slot);
    return {};
  }
  VELK_LOG_REPEATED(LogLevel::Info, kLogTarget, "Playing {} slot {}", label, slot);
  PlayParams params = params_of(slot);
  // Zero gain is only noted: the play request goes out anyway, and a later reapply can raise the
  // volume.
  if (params.volume == 0.0f) {
    perf_diag(fmt::format("ZERO audio gain label={} slot={} path={} slot_volume={} type={} type_volume={}",
                          label, slot, optional_text(s.name), s.volume, optional_text(s.sound_type),
                          type_volume_of(slot)));
  }
  return backend->play(slot_to_id(slot), params, fade_in, vfs);
}

void ChannelPlayer::reapply(std::uint32_t slot, AudioDuration transition) {
  if (slot >= slot_count()) return;
  backend->set_volume_pan(slot_to_id(slot), params_of(slot), transition);
}

void ChannelPlayer::set_type_volume(std::uint32_t type, float vol, AudioDuration transition) {
  if (type >= kSoundTypeCount) return;
  type_volume[type] = vol;
  perf_diag(fmt::format("audio type_volume label={} type={} volume={}", label, type, vol));
  // The table entry serves later plays; slots of this type get the new gain now. A slot without a
  // type compares unequal and is left alone.
  for (std::uint32_t slot = 0; slot < slot_count(); ++slot) {
    if (slots[slot].sound_type == type) reapply(slot, transition);
  }
}

// A name alone counts, so a sound effect that was unloaded but kept its name still goes into a
// save. The caller keeps slot in range.
bool ChannelPlayer::in_use(std::uint32_t slot) const {
  const ChannelSlot& s = slots[slot];
  return s.loaded_datas.has_value() || backend->is_playing(slot_to_id(slot)) || s.name.has_value();
}

std::optional<SlotInfo> ChannelPlayer::slot_info(std::uint32_t slot) const {
  if (slot >= slot_count()) return std::nullopt;
  const bool playing = backend->is_playing(slot_to_id(slot));
  const ChannelSlot& s = slots[slot];
  const bool loaded = s.loaded_datas.has_value();
  // A sound type alone is enough to report a slot here, whereas in_use ignores it.
  if (!loaded && !playing && !s.name && !s.sound_type) return std::nullopt;
  return SlotInfo{s.name, s.sound_type, slot, s.volume, loaded, playing};
}

void ChannelPlayer::stop_all() {
  for (std::uint32_t slot = 0; slot < slot_count(); ++slot)
    backend->stop(slot_to_id(slot), AudioDuration::zero());
}

void ChannelPlayer::reset_slots() {
  for (std::uint32_t slot = 0; slot < slot_count(); ++slot) {
    const std::uint32_t id = slot_to_id(slot);
    backend->stop(id, AudioDuration::zero());
    if (slots[slot].loaded_datas) {
      slots[slot].loaded_datas.reset();
      backend->unload(id);
    }
    // Puts the slot's own settings back to their defaults, its sound type included; the per-type
    // volumes stay.
    slots[slot] = ChannelSlot{};
  }
}

template <typename Record>
std::vector<Record> ChannelPlayer::snapshots() const {
  std::vector<Record> out;
  for (std::uint32_t slot = 0; slot < slot_count(); ++slot) {
    if (!in_use(slot)) continue;
    Record r;
    r.slot = static_cast<decltype(r.slot)>(slot);
    const ChannelSlot& s = slots[slot];
    r.name = s.name;
    r.sound_type = s.sound_type;
    r.volume = s.volume;
    r.reserved = false;
    r.playing = backend->is_playing(slot_to_id(slot));
    r.looping = s.looping;
    r.pan = static_cast<float>(s.pan);
    out.push_back(std::move(r));
  }
  return out;
}

template <typename Player>
Result<void> ChannelPlayer::check(const Player& record, const char* record_name, const Vfs& vfs) const {
  if (record.version != 1)
    return fail(ErrorKind::InvalidData, "unsupported {} version: {}", record_name, record.version);
  for (const auto& r : record.slots) {
    // Without a name there is no file to probe, and put ignores slots beyond the last one. The
    // first failing probe ends the check.
    if (r.slot >= slot_count() || !r.name) continue;
    VELK_TRY_VOID(backend->probe(SoundSource::path(*r.name), vfs));
  }
  return {};
}

template <typename Player>
void ChannelPlayer::put(const Player& record, const Vfs& vfs) {
  reset_slots();
  for (const auto& r : record.slots) {
    const std::uint32_t slot = r.slot;
    if (slot >= slot_count()) continue;
    ChannelSlot& s = slots[slot];
    // Has to be set before play below, which reads the type to work out the gain.
    s.sound_type = r.sound_type;
    s.volume = r.volume;
    s.looping = r.looping;
    s.pan = static_cast<double>(r.pan);
    if (r.name) {
      SoundSource source = SoundSource::path(*r.name);
      backend->keep(slot_to_id(slot), source);
      s.name = *r.name;
      s.loaded_datas = std::move(source);
    }
    // A record without a name brings no source, so it starts nothing even if it was playing when
    // saved. A failed start is logged and the remaining slots are still restored.
    if (r.playing && s.loaded_datas) {
      if (auto played = play(slot, r.looping, r.volume, s.pan, AudioDuration::zero(), vfs); !played)
        VELK_ERROR_REPEATED(kLogTarget, "restore {} slot {}: {:#}", label, slot, played.error());
    }
  }
}

template <typename Player>
Result<void> ChannelPlayer::apply(const Player& record, const char* record_name, const Vfs& vfs) {
  // Checking comes first because put begins by stopping and clearing the slots; a refused record
  // leaves the current sounds untouched.
  VELK_TRY_VOID(check(record, record_name, vfs));
  put(record, vfs);
  return {};
}

// [SECTION] BgmPlayer

BgmPlayer::BgmPlayer(std::shared_ptr<AudioBackend> backend_in)
    : ChannelPlayer("BGM", kSlotCount, 0, std::move(backend_in)) {}

std::array<bool, BgmPlayer::kSlotCount> BgmPlayer::playing_flags() const {
  std::array<bool, kSlotCount> flags{};
  for (std::uint32_t slot = 0; slot < kSlotCount; ++slot) flags[slot] = backend->is_playing(slot_to_id(slot));
  return flags;
}

std::vector<BgmSlotSnapshotV1> BgmPlayer::slot_snapshots() const { return snapshots<BgmSlotSnapshotV1>(); }

Result<void> BgmPlayer::apply_snapshot(const BgmPlayerSnapshotV1& record, const Vfs& vfs) {
  return apply(record, "BgmPlayerSnapshotV1", vfs);
}

Result<void> BgmPlayer::check_snapshot(const BgmPlayerSnapshotV1& record, const Vfs& vfs) const {
  return check(record, "BgmPlayerSnapshotV1", vfs);
}

// put tests neither the version nor the files, so check_snapshot is the call to make beforehand.
void BgmPlayer::put_snapshot(const BgmPlayerSnapshotV1& record, const Vfs& vfs) { put(record, vfs); }

// [SECTION] SePlayer

SePlayer::SePlayer(std::shared_ptr<AudioBackend> backend_in)
    : ChannelPlayer("SE", kSlotCount, kFirstSoundId, std::move(backend_in)) {}

void SePlayer::unload(std::uint32_t slot, AudioDuration fade_out) {
  if (slot >= slot_count()) return;
  const std::uint32_t id = slot_to_id(slot);
  backend->stop(id, fade_out);
  slots[slot].loaded_datas.reset();
  backend->unload(id);
  // The name outlives the data, and reload marks that the data is gone until a successful load
  // clears it. A slot filled from bytes or a stream has no name and gets no mark.
  if (slots[slot].name) slots[slot].reload = true;
}

std::vector<SeSlotSnapshotV1> SePlayer::slot_snapshots() const { return snapshots<SeSlotSnapshotV1>(); }

Result<void> SePlayer::apply_snapshot(const SePlayerSnapshotV1& record, const Vfs& vfs) {
  return apply(record, "SePlayerSnapshotV1", vfs);
}

Result<void> SePlayer::check_snapshot(const SePlayerSnapshotV1& record, const Vfs& vfs) const {
  return check(record, "SePlayerSnapshotV1", vfs);
}

void SePlayer::put_snapshot(const SePlayerSnapshotV1& record, const Vfs& vfs) { put(record, vfs); }

}  // namespace velk
