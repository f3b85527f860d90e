// libFuzzer target: arbitrary bytes through MpegDecoder::push in a few chunk sizes,
// then flush. The first byte picks the chunking; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mpeg_decoder.hpp"

namespace {
constexpr std::size_t kMaxInput = 1 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  static constexpr std::size_t kChunks[4] = {1, 7, 4096, 0};
  std::size_t chunk_choice = kChunks[data[0] & 3];
  if (chunk_choice == 1 && size > 8192) chunk_choice = 7;  // keeps large inputs fast
  // Exact-size heap copy so that reads past the end are caught.
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  qo_mpeg2::MpegDecoder decoder;
  decoder.set_log_sink({});
  std::size_t outputs = 0;
  auto on_output = [&](qo_mpeg2::MpegOutput&& out) {
    ++outputs;
    if (out.is_video()) {
      const auto& v = out.video();
      if (v.rgba.size() != static_cast<std::size_t>(v.width) * v.height * 4) __builtin_trap();
    }
  };
  const std::size_t step = chunk_choice == 0 ? (bytes.empty() ? 1 : bytes.size()) : chunk_choice;
  for (std::size_t pos = 0; pos < bytes.size(); pos += step) {
    std::vector<std::uint8_t> chunk(
        bytes.begin() + static_cast<std::ptrdiff_t>(pos),
        bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), pos + step)));
    (void)decoder.push(chunk, on_output);
  }
  (void)decoder.flush(on_output);
  return 0;
}
