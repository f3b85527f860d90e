// AudioOutput: the thread that takes mixed frames from the engine and sends
// them out: to the default OpenAL device, or, without one, to nowhere at the
// pace of a real-time clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace velk {

struct AudioOutputStats {
  // Mixed frames held for the device when its queue is full.
  std::size_t queue_frames = 0;
  // Times the device played every mixed frame and had to wait for more: each
  // one a gap of silence in the output.
  std::uint64_t underruns = 0;
};

class AudioOutput {
 public:
  using Render = std::function<void(std::span<float>)>;
  virtual ~AudioOutput() = default;
  virtual bool has_device() const = 0;
  virtual AudioOutputStats stats() const = 0;

  // The default OpenAL device; nothing (with the reason logged as one
  // warning) when none can be opened.
  static std::unique_ptr<AudioOutput> open_device(Render render);
  // A real-time clock that mixes and discards.
  static std::unique_ptr<AudioOutput> silent(Render render);
};

}  // namespace velk
