// AudioOutput: the thread that takes mixed frames from the engine and sends
// them out: to the default OpenAL device, or, without one, to nowhere at the
// pace of a real-time clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace velk {

struct AudioOutputStats {
  // Mixed frames held for the device when its queue is full.
  std::size_t queue_frames = 0;
  // Times the device played every mixed frame and had to wait for more, or
  // played frames mixed ahead while a sound's decoder was behind: each one a
  // gap of silence in the output.
  std::uint64_t underruns = 0;
};

// What an output asks of the engine, on its own thread.
class AudioMix {
 public:
  virtual ~AudioMix() = default;
  // Mixes the next frames into the span (interleaved stereo), taking the
  // sounds started and the changes sent since on the way.
  virtual void render(std::span<float> out) = 0;
  // For an output that mixes ahead of the position where changes take
  // effect: the next frames, taking nothing new (their frames were mixed
  // ahead already, and are mixed again here as they were).
  virtual void advance(std::span<float> out) = 0;
  struct Changes {
    bool later = false;  // some could not be taken now: ask again soon
  };
  // Takes the sounds started and the changes sent since, at the position.
  virtual Changes take_changes() = 0;
  struct Behind {
    std::size_t frame = 0;  // where a sound's decoder was first behind
    // Where a sound already sounding was first behind: the frames mixed
    // ahead have a gap from there. A new sound waiting for its first frames
    // is no gap: it begins a little later.
    std::optional<std::size_t> gap;
  };
  // The frames from the position on, mixed ahead without moving it: only
  // the sounds changed since the last call, and the frames not mixed ahead
  // yet, are mixed. Answers where a sound's decoder was behind, or nothing.
  virtual std::optional<Behind> mix_ahead(std::span<float> out) = 0;
  // The changes last taken reached the device `frames` past the position
  // (it played on while they were mixed): the sounds they changed are mixed
  // again with them taken that far on, so that each is heard from its first
  // frame; the next mix_ahead gives the frames. Answers whether any was.
  virtual bool defer_changes(std::size_t frames) {
    (void)frames;
    return false;
  }
  // After each service of the output: until `until` its queue holds more
  // than half of its length (so the decoders may take the CPU for new
  // sounds). Takes no lock and never waits.
  virtual void output_fine_until(std::chrono::steady_clock::time_point until) { (void)until; }
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  virtual bool has_device() const = 0;
  virtual AudioOutputStats stats() const = 0;
  // A sound was changed: the output thread looks now rather than at its next
  // timed wake-up. Never waits for the output to be made.
  virtual void wake() {}
  // A sound has its first frames (called on its decode thread): an output
  // made at the first sound is made now, and looks at once.
  virtual void sound_ready() { wake(); }
  // Sounds are coming: an output that is made when the first one starts
  // begins making itself now, without waiting for it.
  virtual void prepare() {}

  // The buffers the device plays: a deep queue of buffers it lets the
  // output write into while queued, where it has them, else a shallow one
  // filled by copies. Copies can be asked for where the device has both
  // (the tests of that queue).
  enum class Buffers : std::uint8_t { Best, Copied };
  // The default OpenAL device; nothing (with the reason logged as one
  // warning) when none can be opened. The device is opened here; its context
  // and the output thread are made after prepare() or at the first
  // sound_ready() (the first sound), whichever comes first.
  static std::unique_ptr<AudioOutput> open_device(AudioMix& mix, Buffers buffers = Buffers::Best);
  // A real-time clock that mixes and discards.
  static std::unique_ptr<AudioOutput> silent(AudioMix& mix);
};

}  // namespace velk
