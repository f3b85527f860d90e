// libFuzzer target for the HZC1 decoder: decode with every type accepted,
// convert every stored frame, and run the parts tone over the frames.
// Replay one file: hzc1_fuzz FILE.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "subsystem/resources/hzc1/nvsg_texture.hpp"
#include "subsystem/resources/parts_manager.hpp"

namespace {
constexpr std::size_t kMaxInput = 1 << 20;
// Headers may ask for up to 1 GiB; the fuzzer only follows those asking for
// little, so that each run stays fast and within its memory limit.
constexpr std::uint32_t kMaxFuzzDecompressed = 64u << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<std::uint8_t> bytes(data, data + size);  // exact size: reads past the end are caught
  if (bytes.size() >= 8) {
    std::uint32_t declared = 0;
    std::memcpy(&declared, bytes.data() + 4, 4);
    if (declared > kMaxFuzzDecompressed) return 0;
  }
  constexpr std::array kAll{velk::TextureType::Single24Bit, velk::TextureType::Single32Bit,
                            velk::TextureType::Multi32Bit, velk::TextureType::Single8Bit,
                            velk::TextureType::Single1Bit};
  auto texture = velk::NvsgTexture::decode("fuzz.hzc1", bytes, kAll);
  if (!texture) return 0;
  for (std::size_t i = 0; i < texture->frames.size() + 1; ++i) {
    auto image = texture->frame_to_image(i);
    if (image && !image->is_complete()) __builtin_trap();
  }
  velk::PartsItem item;
  item.texture = std::move(*texture);
  item.loaded = 1;
  velk::NvsgTexture::color_tone(item, 50, 150, 250);
  return 0;
}
