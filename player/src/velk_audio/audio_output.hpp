// AudioOutput: the thread that takes mixed frames from the engine and sends
// them out: to the default OpenAL device, or, without one, to nowhere at the
// pace of a real-time clock.
#pragma once

#include <functional>
#include <memory>
#include <span>

namespace velk {

class AudioOutput {
 public:
  using Render = std::function<void(std::span<float>)>;
  virtual ~AudioOutput() = default;
  virtual bool has_device() const = 0;

  // The default OpenAL device; nothing (with the reason logged as one
  // warning) when none can be opened.
  static std::unique_ptr<AudioOutput> open_device(Render render);
  // A real-time clock that mixes and discards.
  static std::unique_ptr<AudioOutput> silent(Render render);
};

}  // namespace velk
