// The text slots' fixed sizes: how many slots there are, how long a printed
// text may be and how large the read-text bitmap is.
#pragma once

#include <cstddef>

namespace velk {

// Text slots 0..31; slot s shows graph kTextGraphFirst + s.
inline constexpr std::size_t kTextSlotCount = 32;
// TextPrint accepts texts below this many bytes.
inline constexpr std::size_t kMaxPrintedTextBytes = 512;
// The read-text bitmap: one bit per code offset 0..0x7FFFFF.
inline constexpr std::size_t kReadTextWords = 0x40000;

}  // namespace velk
