// libFuzzer target for the animated cursor reader: parse the RIFF ACON file,
// then decode every frame's first image as the cursor loader does.
// Replay one file: ani_fuzz FILE.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/ani.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<std::uint8_t> bytes(data, data + size);  // exact size: reads past the end are caught
  auto ani = velk::parse_ani(bytes);
  if (!ani) return 0;
  for (const auto& frame : ani->frames) (void)velk::AniCursor::build_frames(frame);
  // The icon reader on its own, over the same bytes.
  if (auto icon = velk::parse_icon_file(bytes)) {
    for (std::size_t i = 0; i < icon->entries.size() && i < 8; ++i) (void)velk::decode_icon_image(*icon, i);
  }
  return 0;
}
