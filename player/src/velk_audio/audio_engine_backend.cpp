#include "velk_audio/audio_engine_backend.hpp"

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

// Opens a decoder over what a source names. Reading and probing happen here,
// on the caller's thread and outside the backend's locks.
Result<std::unique_ptr<SoundDecoder>> build_sound(const SoundSource& source, const Vfs& vfs) {
  if (const std::string* path = source.as_path()) {
    auto opened = [&]() -> Result<std::unique_ptr<SoundDecoder>> {
      VfsStream stream = VELK_TRY_CONTEXT(vfs.open_stream(*path), "open audio stream from vfs");
      auto bytes = std::make_shared<PackAudioSource>(std::move(stream.reader));
      return VELK_TRY_CONTEXT(open_sound_decoder(std::move(bytes)), "decode audio from vfs stream");
    }();
    if (!opened) return std::unexpected(vfs.load_failed("sound", *path, std::move(opened).error()));
    return opened;
  }
  if (const auto* bytes = std::get_if<SoundSource::Bytes>(&source.kind)) {
    if (bytes->data == nullptr) return fail(ErrorKind::InvalidArgument, "empty sound buffer");
    return open_sound_decoder(std::make_shared<MemoryAudioSource>(bytes->data));
  }
  const auto& stream = std::get<SoundSource::Stream>(source.kind);
  if (stream.source == nullptr) return fail(ErrorKind::InvalidArgument, "empty sound stream");
  return open_sound_decoder(stream.source);
}

class EngineBackend final : public AudioBackend {
 public:
  explicit EngineBackend(AudioOutputKind output) : engine_(output) {}

  Result<void> load(std::uint32_t id, SoundSource source, const Vfs& vfs) override {
    VELK_TRY(build_sound(source, vfs));  // a trial: the sound is dropped at once
    std::lock_guard lock(table_mutex_);
    table_[id].source = std::move(source);
    return {};
  }

  void unload(std::uint32_t id) override {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(id);
    if (it == table_.end()) return;
    if (auto sound = std::exchange(it->second.sound, nullptr)) sound->stop(frames_of(kUnloadFade));
    it->second.source.reset();
    engine_.commands_sent();
  }

  Result<void> play(std::uint32_t id, PlayParams params, AudioDuration fade_in, const Vfs& vfs) override {
    std::optional<SoundSource> source;
    {
      std::lock_guard lock(table_mutex_);
      auto it = table_.find(id);
      if (it != table_.end()) source = it->second.source;
    }
    if (!source) return fail("nothing is loaded on audio stream {}", id);
    auto decoder = VELK_TRY_CONTEXT(build_sound(*source, vfs), "play audio stream {}", id);
    const std::int64_t fade = frames_of(fade_in);
    VoiceStart start{volume_to_db(params.volume), params.pan, fade};
    // A live stream's reads may wait for its writer: only its decode thread reads it.
    const bool decode_here = !std::holds_alternative<SoundSource::Stream>(source->kind);
    auto sound = VELK_TRY_CONTEXT(engine_.start(std::move(decoder), start, params.loop, decode_here),
                                  "play audio stream {}", id);
    std::shared_ptr<VoiceControl> old;
    {
      std::lock_guard lock(table_mutex_);
      old = std::exchange(table_[id].sound, std::move(sound));
    }
    if (old != nullptr) {
      old->stop(fade);
      engine_.commands_sent();
    }
    return {};
  }

  void set_volume_pan(std::uint32_t id, PlayParams params, AudioDuration transition) override {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(id);
    if (it == table_.end() || it->second.sound == nullptr) return;
    const std::int64_t frames = frames_of(transition);
    it->second.sound->set_volume(volume_to_db(params.volume), frames);
    it->second.sound->set_pan(params.pan, frames);
    engine_.commands_sent();
  }

  void stop(std::uint32_t id, AudioDuration fade_out) override {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(id);
    if (it == table_.end()) return;
    if (auto sound = std::exchange(it->second.sound, nullptr)) {
      sound->stop(frames_of(fade_out));
      engine_.commands_sent();
    }
  }

  bool is_playing(std::uint32_t id) const override {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(id);
    return it != table_.end() && it->second.sound != nullptr && it->second.sound->is_playing();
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
  struct Entry {
    std::optional<SoundSource> source;
    std::shared_ptr<VoiceControl> sound;  // the sound last started under the id
  };

  AudioEngine engine_;  // guarded by its own (engine) lock
  mutable std::mutex table_mutex_;
  std::unordered_map<std::uint32_t, Entry> table_;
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
