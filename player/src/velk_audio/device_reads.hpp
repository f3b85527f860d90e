// Which of a queued source's frames the device may be reading.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk {

// Frames past the end of an update that the device reads with it (OpenAL
// Soft's resampler looks a little ahead).
inline constexpr std::size_t kDeviceGuardFrames = 64;

// OpenAL Soft mixes a source one update at a time: it reads the frames from
// its place to kDeviceGuardFrames past the update's end, and moves its place
// on only once the update is mixed. A place read from it (`device`) may
// therefore be that of an update being mixed at this very moment, whose
// reads reach the frame this answers; the frames from there on are read by
// no update before the one after next, which begins at least one update's
// time, less the time the device takes to mix one, after the place was
// read. A write that lands within that time is heard whole from its first
// frame if that frame is this one or later.
constexpr std::uint64_t first_unread_frame(std::uint64_t device, std::size_t update_frames) {
  return device + update_frames + kDeviceGuardFrames;
}

}  // namespace velk
