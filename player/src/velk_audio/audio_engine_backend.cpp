#include "velk_audio/audio_engine_backend.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "subsystem/resources/vfs.hpp"
#include "velk_audio/audio_engine.hpp"
#include "velk_audio/byte_sources.hpp"

namespace velk {

namespace {

constexpr auto kUnloadFade = std::chrono::milliseconds(10);
constexpr auto kMasterRamp = std::chrono::milliseconds(10);

// The byte source a sound is decoded from, open (a pack entry's reader, the
// shared buffer or the live stream) and not read yet, and whether it is a
// pack file.
struct SoundBytes {
  std::shared_ptr<AudioByteSource> bytes;
  bool from_vfs = false;
};

// When a loose sound file is opened: at once (a trial on the caller's
// thread), or at the first read of its decoder (a play, on the decode pool).
enum class OpenFile : bool { Now, AtFirstRead };

// Finds what a source names: for a pack path the entry is looked up and a
// reader over it made, nothing read. Cheap: play does it on the caller's
// thread, and opens no file there (a loose file is opened at its sound's
// first turn on the decode pool).
Result<SoundBytes> sound_bytes(const SoundSource& source, const Vfs& vfs, OpenFile when) {
  if (const std::string* path = source.as_path()) {
    auto found = vfs.find_stream(*path);
    if (found && found->opens_file() && when == OpenFile::Now) {
      auto opened = found->open();
      if (!opened) {
        found = std::unexpected(std::move(opened).error());
      } else {
        found = VfsFile::ready(std::move(*opened));
      }
    }
    if (!found) {
      return std::unexpected(
          vfs.load_failed("sound", *path, std::move(found).error().context("open audio stream from vfs")));
    }
    return SoundBytes{std::make_shared<PackAudioSource>(std::move(*found)), true};
  }
  if (const auto* bytes = std::get_if<SoundSource::Bytes>(&source.kind)) {
    if (bytes->data == nullptr) return fail(ErrorKind::InvalidArgument, "empty sound buffer");
    return SoundBytes{std::make_shared<MemoryAudioSource>(bytes->data), false};
  }
  const auto& stream = std::get<SoundSource::Stream>(source.kind);
  if (stream.source == nullptr) return fail(ErrorKind::InvalidArgument, "empty sound stream");
  return SoundBytes{stream.source, false};
}

// Probes the bytes and opens a decoder: reads the file's head, so it runs on
// a thread of the decode pool for a play (and on the caller's for load's
// trial).
Result<std::unique_ptr<SoundDecoder>> open_decoder(std::shared_ptr<AudioByteSource> bytes, bool from_vfs) {
  if (from_vfs) {
    // A loose file is opened at its first read or seek. One that cannot be
    // opened then (deleted since its play) is named as such here: the probe
    // below would see only a failed read, and call the file unrecognised.
    if (auto opened = bytes->seek(SeekFrom::current(0)); !opened)
      return std::unexpected(std::move(opened).error());
  }
  auto decoder = open_sound_decoder(std::move(bytes));
  if (!decoder && from_vfs)
    return std::unexpected(std::move(decoder).error().context("decode audio from vfs stream"));
  return decoder;
}

// The id's sound: a sound Dropped (its play failed on its decode thread, or a
// later play replaced it before it began) gives its place back to the one it
// was to replace. Links no longer needed are cut on the way, so that a slot
// played again and again keeps no chain of old sounds. Under the table lock.
std::shared_ptr<VoiceControl>& current(std::shared_ptr<VoiceControl>& sound) {
  while (sound != nullptr && sound->state() == VoiceState::Dropped) sound = sound->fallback;
  for (VoiceControl* s = sound.get(); s != nullptr; s = s->fallback.get()) {
    // A sound that began took its place for good.
    if (s->begun()) {
      s->fallback = nullptr;
      break;
    }
    while (s->fallback != nullptr && s->fallback->state() == VoiceState::Dropped)
      s->fallback = s->fallback->fallback;
  }
  return sound;
}

class EngineBackend final : public AudioBackend {
 public:
  explicit EngineBackend(AudioOutputKind output) : engine_(output) {}

  Result<void> load(std::uint32_t id, SoundSource source, const Vfs& vfs) override {
    VELK_TRY_VOID(probe(source, vfs));
    keep(id, std::move(source));
    return {};
  }

  Result<void> probe(const SoundSource& source, const Vfs& vfs) override {
    // A trial: the file is probed and the decoder dropped at once.
    SoundBytes bytes = VELK_TRY(sound_bytes(source, vfs, OpenFile::Now));
    if (auto opened = open_decoder(std::move(bytes.bytes), bytes.from_vfs); !opened) {
      Error error = std::move(opened).error();
      if (const std::string* path = source.as_path())
        return std::unexpected(vfs.load_failed("sound", *path, std::move(error)));
      return std::unexpected(std::move(error));
    }
    return {};
  }

  void keep(std::uint32_t id, SoundSource source) override {
    std::lock_guard lock(table_mutex_);
    table_[id].source = std::move(source);
  }

  void unload(std::uint32_t id) override {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(id);
    if (it == table_.end()) return;
    if (auto sound = std::exchange(current(it->second.sound), nullptr))
      stop_sound(sound, frames_of(kUnloadFade));
    it->second.source.reset();
    engine_.commands_sent();
  }

  Result<void> play(std::uint32_t id, PlayParams params, AudioDuration fade_in, const Vfs& vfs) override {
    std::optional<SoundSource> source;
    std::shared_ptr<VoiceControl> old;
    std::uint64_t plays = 0;
    {
      std::lock_guard lock(table_mutex_);
      auto it = table_.find(id);
      if (it != table_.end()) {
        source = it->second.source;
        old = current(it->second.sound);
        plays = it->second.plays;
      }
    }
    if (!source) return fail("nothing is loaded on audio stream {}", id);
    // Only the entry is looked up here: the file is probed and decoded on a
    // thread of the decode pool (a failure there is logged as this call's).
    SoundBytes bytes =
        VELK_TRY_CONTEXT(sound_bytes(*source, vfs, OpenFile::AtFirstRead), "play audio stream {}", id);
    std::string what = fmt::format("play audio stream {}", id);
    if (const std::string* path = source->as_path()) what += fmt::format(" ({})", *path);
    const std::int64_t fade = frames_of(fade_in);
    // The earlier sound of the id goes where the new one begins (the mixer
    // hands over), with the new one's fade-in, not before: a switch without
    // a fade leaves no gap while the new one is decoded, a cross-fade's two
    // halves meet, and a play that fails on the decode thread leaves the
    // earlier sound playing.
    // The BGM slots' sounds are the music: a full mixer cuts their fades last.
    VoiceStart start{volume_to_db(params.volume), params.pan, fade, old, id < kMusicIds};
    const bool from_vfs = bytes.from_vfs;
    // A live stream's reads wait for its writer (see SharedAudioSource).
    const auto* stream = std::get_if<SoundSource::Stream>(&source->kind);
    const bool may_block = stream != nullptr && stream->source->reads() == SharedAudioSource::Reads::MayWait;
    SoundOpen open{
        std::move(bytes.bytes),
        [from_vfs](std::shared_ptr<AudioByteSource> b) { return open_decoder(std::move(b), from_vfs); },
        may_block};
    auto sound = VELK_TRY_CONTEXT(engine_.start(std::move(open), start, params.loop, std::move(what)),
                                  "play audio stream {}", id);
    std::shared_ptr<VoiceControl> other;
    {
      std::lock_guard lock(table_mutex_);
      Entry& entry = table_[id];
      std::shared_ptr<VoiceControl>& slot = current(entry.sound);
      // Another thread played the id meanwhile. (The id's sound can differ
      // from `old` without one: this play dropped `old` if it had not begun,
      // and the id's sound is then the one `old` was to replace, which this
      // play replaces in turn.)
      if (entry.plays != plays && slot != old) other = slot;
      ++entry.plays;
      sound->fallback = old;
      slot = std::move(sound);
    }
    if (other != nullptr) {
      other->stop(fade);
      engine_.commands_sent();
    }
    return {};
  }

  void set_volume_pan(std::uint32_t id, PlayParams params, AudioDuration transition) override {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(id);
    if (it == table_.end()) return;
    const std::int64_t frames = frames_of(transition);
    // A play that fails hands what its sound was sent on to the sound that
    // plays on (the mixer does, for what it took before the failure); what
    // reaches the sound once it is dropped goes on from here.
    VoiceControl* sent = nullptr;
    for (;;) {
      const std::shared_ptr<VoiceControl>& sound = current(it->second.sound);
      if (sound == nullptr || sound.get() == sent) break;
      sound->set_volume(volume_to_db(params.volume), frames);
      sound->set_pan(params.pan, frames);
      sent = sound.get();
      if (sound->state() != VoiceState::Dropped) break;
    }
    if (sent != nullptr) engine_.commands_sent();
  }

  void stop(std::uint32_t id, AudioDuration fade_out) override {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(id);
    if (it == table_.end()) return;
    if (auto sound = std::exchange(current(it->second.sound), nullptr)) {
      stop_sound(sound, frames_of(fade_out));
      engine_.commands_sent();
    }
  }

  bool is_playing(std::uint32_t id) const override {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(id);
    if (it == table_.end()) return false;
    const std::shared_ptr<VoiceControl>& sound = current(it->second.sound);
    return sound != nullptr && sound->is_playing();
  }

  void set_master_volume(float volume) override {
    engine_.set_master(volume_to_db(volume), frames_of(kMasterRamp));
  }

  bool supports_stream() const override { return true; }

  Result<void> load_sound_data(std::uint32_t id, std::shared_ptr<SharedAudioSource> source,
                               const Vfs&) override {
    std::lock_guard lock(table_mutex_);
    table_[id].source = SoundSource::stream(std::move(source));
    return {};
  }

  AudioEngine& engine() { return engine_; }

 private:
  // Stops the id's sound, taken out of its entry. One dropped meanwhile (its
  // play failed) before the mixer took the stop leaves the sound it was to
  // replace playing: that one is the id's, and stops too. Under the table lock.
  static void stop_sound(std::shared_ptr<VoiceControl> sound, std::int64_t frames) {
    sound->stop(frames);
    while (sound->state() == VoiceState::Dropped) {
      sound = current(sound->fallback);
      if (sound == nullptr) break;
      sound->stop(frames);
    }
  }

  struct Entry {
    std::optional<SoundSource> source;
    std::shared_ptr<VoiceControl> sound;  // the sound last started under the id
    std::uint64_t plays = 0;              // plays made: another's between a play's two looks
  };

  AudioEngine engine_;  // guarded by its own (engine) lock
  mutable std::mutex table_mutex_;
  // Mutable: is_playing settles a failed play's entry (see current()).
  mutable std::unordered_map<std::uint32_t, Entry> table_;
};

}  // namespace

std::shared_ptr<AudioBackend> AudioEngineBackend::create(AudioEngineOptions options) {
  return std::make_shared<EngineBackend>(options.output);
}

AudioEngine* AudioEngineBackend::engine_of(AudioBackend& backend) {
  auto* engine_backend = dynamic_cast<EngineBackend*>(&backend);
  return engine_backend != nullptr ? &engine_backend->engine() : nullptr;
}

}  // namespace velk
