// A backend that records every call, for the player and syscall tests.
#pragma once

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "velk_audio/audio_backend.hpp"

namespace velk::audio_test {

// Writes the calls that act on sounds as lines of text in order of arrival, so that a test can
// compare them, while is_playing() and supports_stream() leave no line. load() and probe() get
// their result from trial(), which refuses the paths in `broken`; play() and stop() keep the set
// that is_playing() reads.
class RecordingBackend final : public AudioBackend {
 public:
  Result<void> load(std::uint32_t id, SoundSource source, const Vfs&) override {
    // Recorded before the trial, so a refused load leaves its line too: id 3 with path "broken"
    // gives "load 3 broken" and then the error.
    calls.push_back(fmt::format("load {} {}", id, name_of(source)));
    return trial(source);
  }
  Result<void> probe(const SoundSource& source, const Vfs&) override {
    calls.push_back(fmt::format("probe {}", name_of(source)));
    return trial(source);
  }
  void keep(std::uint32_t id, SoundSource source) override {
    calls.push_back(fmt::format("keep {} {}", id, name_of(source)));
  }
  void unload(std::uint32_t id) override { calls.push_back(fmt::format("unload {}", id)); }
  Result<void> play(std::uint32_t id, PlayParams p, AudioDuration fade, const Vfs&) override {
    calls.push_back(
        fmt::format("play {} v={} p={} loop={} fade={}ms", id, p.volume, p.pan, p.loop, ms(fade)));
    // Ids are not checked against earlier loads. Playing an id twice keeps one entry, so a single
    // stop() ends it.
    playing.insert(id);
    return {};
  }
  void set_volume_pan(std::uint32_t id, PlayParams p, AudioDuration t) override {
    calls.push_back(fmt::format("set {} v={} p={} t={}ms", id, p.volume, p.pan, ms(t)));
  }
  void stop(std::uint32_t id, AudioDuration fade) override {
    calls.push_back(fmt::format("stop {} fade={}ms", id, ms(fade)));
    // Gone at once whatever the fade: is_playing() is false right after a stop with a 500 ms fade.
    playing.erase(id);
  }
  bool is_playing(std::uint32_t id) const override { return playing.contains(id); }
  void set_master_volume(float v) override { calls.push_back(fmt::format("master {}", v)); }
  bool supports_stream() const override { return true; }
  Result<void> load_sound_data(std::uint32_t id, std::shared_ptr<SharedAudioSource>, const Vfs&) override {
    calls.push_back(fmt::format("load_sound_data {}", id));
    return {};
  }

  // Empties `calls` but leaves `playing` and `broken` as they are.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  std::vector<std::string> calls;
  std::set<std::uint32_t> playing;
  // Paths whose trial fails, as a file a decoder does not know.
  std::set<std::string> broken{"broken"};

 private:
  static std::string name_of(const SoundSource& source) {
    const std::string* path = source.as_path();
    return path != nullptr ? *path : "<data>";
  }
  Result<void> trial(const SoundSource& source) const {
    const std::string* path = source.as_path();
    // The whole path must match: "sound/broken" passes.
    if (path != nullptr && broken.contains(*path)) return fail("decode audio from vfs stream: {}", *path);
    return {};
  }
  static long long ms(AudioDuration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
};

}  // namespace velk::audio_test
