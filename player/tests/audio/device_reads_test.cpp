#include "velk_audio/device_reads.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace velk {
namespace {

// A model of the device's beat: update k begins at k * period, reads the
// frames [k * update, (k + 1) * update + guard) while it mixes, and moves the
// place it reports to (k + 1) * update when it has mixed, `mixing` later.
struct Beat {
  std::int64_t period_us = 21333;
  std::int64_t mixing_us = 100;
  std::size_t update = 1024;

  // The place the device reports at time t.
  std::uint64_t place_at(std::int64_t t) const {
    if (t < mixing_us) return 0;
    return static_cast<std::uint64_t>((t - mixing_us) / period_us + 1) * update;
  }
  // Whether an update that began before `t` reads `frame`: the device may
  // have read it old before a write that lands at `t`.
  bool read_before(std::uint64_t frame, std::int64_t t) const {
    for (std::int64_t k = 0; k * period_us < t; ++k) {
      const std::uint64_t from = static_cast<std::uint64_t>(k) * update;
      if (frame >= from && frame < from + update + kDeviceGuardFrames) return true;
    }
    return false;
  }
};

// Over every point of the beat where the place is read, how long the device
// takes to mix, and how long the write takes after the look: a write from
// the frame answered on that lands within an update's time less the mixing
// is read by no update before it lands, and the frame before it is read in
// some case of each beat (the rule keeps no more clear than it must). Where
// the device's reads end at its place instead (its place alone counted as
// read), a look made while it mixes lets even a write that takes no time be
// read half old.
TEST(DeviceReads, AWriteFromTheFirstUnreadFrameLandsBeforeAnyUpdateReadsIt) {
  for (const std::int64_t mixing : {20, 100, 2000, 10000, 20000}) {
    for (const std::size_t update : {256u, 1024u, 4096u}) {
      const Beat beat{21333, mixing, update};
      bool tight = false;
      bool place_alone_fails = false;
      for (std::int64_t look = 0; look < 3 * beat.period_us; look += 97) {
        const std::uint64_t place = beat.place_at(look);
        const std::uint64_t first = first_unread_frame(place, update);
        for (std::int64_t took = 0; took < beat.period_us - mixing; took += 211) {
          const std::int64_t landed = look + took;
          ASSERT_FALSE(beat.read_before(first, landed))
              << "mixing " << mixing << " us, update " << update << ", look at " << look << " us, write took "
              << took << " us: frame " << first << " read before the write landed";
          tight = tight || beat.read_before(first - 1, landed);
          if (took == 0)
            place_alone_fails = place_alone_fails || beat.read_before(place + kDeviceGuardFrames, landed);
        }
      }
      EXPECT_TRUE(tight) << "mixing " << mixing << " us, update " << update;
      EXPECT_TRUE(place_alone_fails) << "mixing " << mixing << " us, update " << update;
    }
  }
}

}  // namespace
}  // namespace velk
