// Which of a queued source's frames the device may be reading.
#pragma once

#include <algorithm>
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

// Where a cross-fade from the frames written before (those before
// `written_end`) into new ones starts, for new frames from `at` on that the
// device (at `device`) may be reading (first_unread_frame(device) > at): at
// the first frame it cannot be reading, unless that leaves fewer than
// `min_frames` of the frames written before to fade over (a device late
// enough to be near their end); then as much earlier as that takes, but
// never before `at` or the frames it has read for certain (its place and
// the guard). The cross-fade is then heard whole unless the device is mixing
// those very frames at this moment, where starting at the first unread frame
// would leave every device a jump, from the last frame written before to the
// new frames.
constexpr std::uint64_t ease_start(std::uint64_t at, std::uint64_t device, std::size_t update_frames,
                                   std::uint64_t written_end, std::size_t min_frames) {
  const std::uint64_t unread = first_unread_frame(device, update_frames);
  const std::uint64_t read = std::max(at, device + kDeviceGuardFrames);
  const std::uint64_t room_from = written_end > min_frames ? written_end - min_frames : 0;
  return std::clamp(room_from, std::min(read, unread), unread);
}

}  // namespace velk
