// SoundSource: what can be loaded under a sound id of the AudioBackend.
//   Path   a text path into the pack file system, opened again at every play
//   Bytes  a shared, immutable buffer holding one complete sound file
//   Stream a shared SharedAudioSource (a live PCM stream)
// Copies share the buffer or stream; dropping the last holder of a stream
// source closes the stream's reading side.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "velk_audio/shared_audio_source.hpp"

namespace velk {

struct SoundSource {
  struct Path {
    std::string path;
  };
  struct Bytes {
    std::shared_ptr<const std::vector<std::uint8_t>> data;
  };
  struct Stream {
    std::shared_ptr<SharedAudioSource> source;
  };
  std::variant<Path, Bytes, Stream> kind;

  static SoundSource path(std::string p) { return {Path{std::move(p)}}; }
  static SoundSource bytes(std::shared_ptr<const std::vector<std::uint8_t>> data) {
    return {Bytes{std::move(data)}};
  }
  static SoundSource stream(std::shared_ptr<SharedAudioSource> source) { return {Stream{std::move(source)}}; }

  // The path of a Path source, else null.
  const std::string* as_path() const {
    const Path* p = std::get_if<Path>(&kind);
    return p != nullptr ? &p->path : nullptr;
  }
};

}  // namespace velk
