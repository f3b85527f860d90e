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

// What a StartAhead call did with the sounds started.
struct StartedAhead {
  bool mixed = false;    // it mixed some into the span
  bool waiting = false;  // some wait for their decoders: call again soon
};

class AudioOutput {
 public:
  // Mixes the next frames into the span (interleaved stereo).
  using Render = std::function<void(std::span<float>)>;
  // Takes the sounds started since its last call, mixing their first frames
  // into the span: frames the output has queued but the device has not
  // reached yet (none when it has no room). When it mixed any, the span holds
  // their frames only; else it is untouched.
  using StartAhead = std::function<StartedAhead(std::span<float>)>;
  virtual ~AudioOutput() = default;
  virtual bool has_device() const = 0;
  virtual AudioOutputStats stats() const = 0;
  // Whether started sounds come through StartAhead rather than the next
  // Render: a new sound is then heard soon after its start however deep the
  // queue.
  virtual bool starts_ahead() const { return false; }
  // A sound was started: the output thread looks now rather than at its
  // next timed wake-up.
  virtual void wake() {}
  // Sounds are coming: an output that is made when the first one starts
  // begins making itself now, without waiting for it.
  virtual void prepare() {}

  // The default OpenAL device; nothing (with the reason logged as one
  // warning) when none can be opened. The device is opened here; its context
  // and the output thread are made after prepare() or at the first wake()
  // (the first sound), whichever comes first.
  static std::unique_ptr<AudioOutput> open_device(Render render, StartAhead start_ahead);
  // A real-time clock that mixes and discards.
  static std::unique_ptr<AudioOutput> silent(Render render);
};

}  // namespace velk
