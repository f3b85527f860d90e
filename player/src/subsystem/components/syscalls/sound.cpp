// Sound and Audio syscalls: the script's controls over the four BGM slots
// (Audio*), the 256 sound-effect slots (Sound*) and the master volume.
// Arguments are checked in order, type first, then range (as an unsigned
// number, so negative values fail like values too large); the first failed
// check is logged and the call changes nothing. A script may fail a call in
// every step: the lines come in runs, counted past the first few (see
// LogRepeat). Every handler returns Nil but
// AudioState.
#include <fmt/format.h>

#include <optional>

#include "audio_player/channels.hpp"
#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/world.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::components::syscalls::sound";
constexpr std::uint32_t kMaxFadeMs = 300000;
constexpr std::uint32_t kLegacyChannels = 32;  // SoundVol with two arguments, SoundPan

// An Int whose unsigned value is below `count`; logs `message` (with the
// argument's debug form, or the number) when `message` is given.
std::optional<std::uint32_t> checked(const Variant& v, std::uint32_t count, const char* message) {
  // The kind is tested before the number is read. A null message silences both refusals, which the
  // legacy forms and AudioVol use.
  if (!v.is_int()) {
    if (message != nullptr) VELK_ERROR_REPEATED(kTarget, "{} {}", message, v.debug());
    return std::nullopt;
  }
  // The cast folds the negative numbers into the large ones: -1 becomes 4294967295 and fails the
  // single comparison below. The message still shows the signed number the script passed.
  const auto n = static_cast<std::uint32_t>(v.as_int());
  if (n >= count) {
    if (message != nullptr) VELK_ERROR_REPEATED(kTarget, "{} {}", message, v.as_int());
    return std::nullopt;
  }
  return n;
}

// A fade argument: an Int of 0 to 300000 ms; anything else means no fade.
AudioDuration fade_of(const Variant& v) {
  // A fade that is too long is dropped, not shortened: 1500 gives 1500 ms, 300000 is the last
  // value accepted, and 300001 gives no fade. A negative number wraps to a large one and ends up
  // the same way.
  if (!v.is_int()) return AudioDuration::zero();
  const auto ms = static_cast<std::uint32_t>(v.as_int());
  return ms <= kMaxFadeMs ? audio_millis(ms) : AudioDuration::zero();
}

// Callers check the volume against 101 first, so the result lies between 0.0 and 1.0; 75 gives
// 0.75.
float percent(std::uint32_t volume) { return static_cast<float>(volume) / 100.0f; }

// [SECTION] Audio (BGM)

Result<Variant> audio_load(World& world, SyscallArgs args) {
  auto channel = checked(syscall_arg(args, 0), BgmPlayer::kSlotCount, "audio_load: Invalid channel");
  if (!channel) return Variant();
  const Variant& path = syscall_arg(args, 1);
  // A Nil or missing path is a request to stop, not an error. It acts on the playback at once,
  // without a fade; the BgmPlayer is asked only for the id.
  if (path.is_nil()) {
    world.audio->stop(world.bgm_player.slot_to_id(*channel), AudioDuration::zero());
    return Variant();
  }
  if (!path.is_text()) {
    VELK_ERROR_REPEATED(kTarget, "audio_load: Invalid path {}", path.debug());
    return Variant();
  }
  // A failed load is logged and the script still gets Nil, so it cannot see the failure in the
  // answer.
  if (auto r = world.bgm_player.load(*channel, SoundSource::path(path.text()), world.vfs); !r) {
    VELK_ERROR_REPEATED(kTarget, "audio_load: {:#}", r.error());
  }
  return Variant();
}

Result<Variant> audio_play(World& world, SyscallArgs args) {
  auto channel = checked(syscall_arg(args, 0), BgmPlayer::kSlotCount, "audio_play: Invalid channel");
  if (!channel) return Variant();
  // Any second argument but Nil turns looping on, so passing the Int 0 loops as well; leave it out
  // to play once.
  const bool loop = !syscall_arg(args, 1).is_nil();
  if (auto r = world.bgm_player.play(*channel, loop, 1.0f, 0.5, AudioDuration::zero(), world.vfs); !r) {
    VELK_ERROR_REPEATED(kTarget, "audio_play: {:#}", r.error());
  }
  return Variant();
}

Result<Variant> audio_stop(World& world, SyscallArgs args) {
  auto channel = checked(syscall_arg(args, 0), BgmPlayer::kSlotCount, "audio_stop: Invalid channel");
  if (!channel) return Variant();
  // The audio side knows sounds by id, not by slot number, so the checked slot is translated
  // first. The second argument is the optional fade-out.
  world.audio->stop(world.bgm_player.slot_to_id(*channel), fade_of(syscall_arg(args, 1)));
  return Variant();
}

Result<Variant> audio_state(World& world, SyscallArgs args) {
  auto channel = checked(syscall_arg(args, 0), BgmPlayer::kSlotCount, "audio_state: Invalid channel");
  if (!channel) return Variant();
  // A silent slot answers Nil, and so does a refused channel; only the log tells the two apart.
  return world.audio->is_playing(world.bgm_player.slot_to_id(*channel)) ? Variant::from_bool(true)
                                                                        : Variant();
}

Result<Variant> audio_type(World& world, SyscallArgs args) {
  const Variant& arg = syscall_arg(args, 0);
  // The prefix depends on how the channel fails: a wrong kind is logged under audio_type, an Int
  // out of range under audio_set_type.
  auto channel = checked(arg, BgmPlayer::kSlotCount,
                         arg.is_int() ? "audio_set_type: Invalid channel" : "audio_type: Invalid channel");
  if (!channel) return Variant();
  auto type = checked(syscall_arg(args, 1), ChannelPlayer::kSoundTypeCount, "audio_type: Invalid sound type");
  if (!type) return Variant();
  // The slot keeps the new type and reapply then acts on it, so the store has to come first. The
  // same pairing is used for volume and pan below.
  world.bgm_player.slots[*channel].sound_type = *type;
  world.bgm_player.reapply(*channel, AudioDuration::zero());
  return Variant();
}

Result<Variant> audio_vol(World& world, SyscallArgs args) {
  // Both checks are silent here, so a bad channel or volume leaves no trace in the log.
  auto channel = checked(syscall_arg(args, 0), BgmPlayer::kSlotCount, nullptr);
  auto volume = checked(syscall_arg(args, 1), 101, nullptr);
  if (!channel || !volume) return Variant();
  world.bgm_player.slots[*channel].volume = percent(*volume);
  // The optional third argument spreads the volume change over a fade; without it the change is
  // immediate.
  world.bgm_player.reapply(*channel, fade_of(syscall_arg(args, 2)));
  return Variant();
}

Result<Variant> audio_silent_on(World&, SyscallArgs args) {
  // The checked number is not used: the call has no effect beyond logging a bad channel.
  checked(syscall_arg(args, 0), BgmPlayer::kSlotCount, "audio_silent_on: Invalid channel");
  return Variant();
}

// [SECTION] Sound (sound effects)

Result<Variant> sound_load(World& world, SyscallArgs args) {
  auto channel = checked(syscall_arg(args, 0), SePlayer::kSlotCount, "sound_load: Invalid channel");
  if (!channel) return Variant();
  const Variant& path = syscall_arg(args, 1);
  // Nil unloads the slot through the SePlayer, where AudioLoad with Nil only stops the playback.
  if (path.is_nil()) {
    world.se_player.unload(*channel, AudioDuration::zero());
    return Variant();
  }
  if (!path.is_text()) {
    VELK_ERROR_REPEATED(kTarget, "sound_load: Invalid path {}", path.debug());
    return Variant();
  }
  if (auto r = world.se_player.load(*channel, SoundSource::path(path.text()), world.vfs); !r) {
    VELK_ERROR_REPEATED(kTarget, "sound_load: {:#}", r.error());
  }
  return Variant();
}

Result<Variant> sound_play(World& world, SyscallArgs args) {
  auto channel = checked(syscall_arg(args, 0), SePlayer::kSlotCount, "sound_play: Invalid channel");
  if (!channel) return Variant();
  const bool loop = !syscall_arg(args, 1).is_nil();
  const AudioDuration fade_in = fade_of(syscall_arg(args, 2));
  SePlayer& se = world.se_player;
  // A slot flagged for reload that has a name but no loaded data is loaded again by that name
  // before it plays. All three conditions are needed: without a name there is nothing to load
  // from, and with data present the load would be wasted.
  if (se.slots[*channel].reload && !se.slots[*channel].loaded_datas && se.slots[*channel].name) {
    // A copy, because load works on the same slot and may replace the name while the path is still
    // in use.
    std::string name = *se.slots[*channel].name;
    // A failed reload does not end the call. The play below is still tried, so one SoundPlay can
    // log two errors.
    if (auto r = se.load(*channel, SoundSource::path(std::move(name)), world.vfs); !r) {
      VELK_ERROR_REPEATED(kTarget, "sound_play: reload {:#}", r.error());
    }
  }
  if (auto r = se.play(*channel, loop, 1.0f, 0.5, fade_in, world.vfs); !r) {
    VELK_ERROR_REPEATED(kTarget, "sound_play: {:#}", r.error());
  }
  return Variant();
}

Result<Variant> sound_stop(World& world, SyscallArgs args) {
  auto channel = checked(syscall_arg(args, 0), SePlayer::kSlotCount, "sound_stop: Invalid channel");
  if (!channel) return Variant();
  // Stopping bypasses the SePlayer, which only supplies the id, so this call does not unload the
  // slot as SoundLoad with Nil does.
  world.audio->stop(world.se_player.slot_to_id(*channel), fade_of(syscall_arg(args, 1)));
  return Variant();
}

Result<Variant> sound_type(World& world, SyscallArgs args) {
  auto channel = checked(syscall_arg(args, 0), SePlayer::kSlotCount, "sound_type: Invalid channel");
  if (!channel) return Variant();
  auto type = checked(syscall_arg(args, 1), ChannelPlayer::kSoundTypeCount, "sound_type: Invalid sound type");
  if (!type) return Variant();
  // Stored in the slot before reapply, as for AudioType, and applied without a fade.
  world.se_player.slots[*channel].sound_type = *type;
  world.se_player.reapply(*channel, AudioDuration::zero());
  return Variant();
}

Result<Variant> sound_type_vol(World& world, SyscallArgs args) {
  // The first argument is a sound type, not a channel: the volume is set for the whole type, and
  // no slot's own volume is written here.
  auto type =
      checked(syscall_arg(args, 0), ChannelPlayer::kSoundTypeCount, "sound_type_volume: Invalid sound type");
  if (!type) return Variant();
  auto volume = checked(syscall_arg(args, 1), 101, "sound_type_volume: Invalid volume");
  if (!volume) return Variant();
  world.se_player.set_type_volume(*type, percent(*volume), AudioDuration::zero());
  return Variant();
}

Result<Variant> sound_vol(World& world, SyscallArgs args) {
  // The two-argument form is the legacy one: 32 channels, no messages, no fade.
  const bool legacy = args.size() == 2;
  // The argument count picks the form. SoundVol(40, 50) is legacy, so channel 40 is past the 32
  // allowed and is ignored silently; SoundVol(40, 50, 0) sets slot 40 to 0.5. A call with one
  // argument takes the long form and logs the missing volume.
  auto channel = checked(syscall_arg(args, 0), legacy ? kLegacyChannels : SePlayer::kSlotCount,
                         legacy ? nullptr : "sound_volume: Invalid channel");
  if (!channel) return Variant();
  auto volume = checked(syscall_arg(args, 1), 101, legacy ? nullptr : "sound_volume: Invalid volume");
  if (!volume) return Variant();
  world.se_player.slots[*channel].volume = percent(*volume);
  // Only the long form reads a fade, since the legacy one has no third argument.
  world.se_player.reapply(*channel, legacy ? AudioDuration::zero() : fade_of(syscall_arg(args, 2)));
  return Variant();
}

Result<Variant> sound_master_vol(World& world, SyscallArgs args) {
  auto volume = checked(syscall_arg(args, 0), 101, "sound_master_vol: Invalid volume");
  if (!volume) return Variant();
  // Goes straight to the audio side; the volumes kept in the BGM and effect slots are not touched.
  world.audio->set_master_volume(percent(*volume));
  return Variant();
}

Result<Variant> sound_silent_on(World&, SyscallArgs args) {
  // As with AudioSilentOn, the check is the whole effect.
  checked(syscall_arg(args, 0), SePlayer::kSlotCount, "sound_silent_on: Invalid channel");
  return Variant();
}

Result<Variant> sound_pan(World& world, SyscallArgs args) {
  // Only the first 32 effect slots can be panned, and refusals are silent as in the legacy
  // SoundVol.
  auto channel = checked(syscall_arg(args, 0), kLegacyChannels, nullptr);
  if (!channel) return Variant();
  const Variant& pan = syscall_arg(args, 1);
  if (!pan.is_int() || pan.as_int() < -100 || pan.as_int() > 100) return Variant();
  // Maps -100..100 to 0.0..1.0: -100 gives 0.0, 0 gives 0.5, 50 gives 0.75 and 100 gives 1.0. The
  // conversion to double comes first, so the division keeps its fraction.
  world.se_player.slots[*channel].pan = (static_cast<double>(pan.as_int()) + 100.0) / 200.0;
  world.se_player.reapply(*channel, AudioDuration::zero());
  return Variant();
}

}  // namespace

// Handlers not listed here cannot be called by a script. AudioLoad2 is a second name for
// AudioLoad's handler, so a change to audio_load affects both.
void register_sound_syscalls(SyscallRegistry& registry) {
  registry.add("AudioLoad", audio_load);
  registry.add("AudioLoad2", audio_load);
  registry.add("AudioPlay", audio_play);
  registry.add("AudioStop", audio_stop);
  registry.add("AudioState", audio_state);
  registry.add("AudioType", audio_type);
  registry.add("AudioVol", audio_vol);
  registry.add("AudioSilentOn", audio_silent_on);
  registry.add("SoundLoad", sound_load);
  registry.add("SoundPlay", sound_play);
  registry.add("SoundStop", sound_stop);
  registry.add("SoundType", sound_type);
  registry.add("SoundTypeVol", sound_type_vol);
  registry.add("SoundVol", sound_vol);
  registry.add("SoundMasterVol", sound_master_vol);
  registry.add("SoundSilentOn", sound_silent_on);
  registry.add("SoundPan", sound_pan);
}

}  // namespace velk
