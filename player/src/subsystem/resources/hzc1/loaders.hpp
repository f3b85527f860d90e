// The four HZC1 loaders, one per group of pixel kinds: three install frame 0 into
// a graph slot, the fourth keeps every frame for a parts item.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "subsystem/resources/graph_buff.hpp"
#include "subsystem/resources/hzc1/nvsg_texture.hpp"
#include "utils/error.hpp"

namespace velk {

// Single24Bit / Single32Bit -> kind 1 (GraphLoad, restore).
Result<void> load_nvsg_single(GraphBuff& graph, std::string_view path, std::span<const std::uint8_t> bytes);
// Single8Bit -> kind 2 (dissolve rule images).
Result<void> load_nvsg_single8bit(GraphBuff& graph, std::string_view path,
                                  std::span<const std::uint8_t> bytes);
// Single1Bit -> kind 3 (gaiji).
Result<void> load_nvsg_single1bit(GraphBuff& graph, std::string_view path,
                                  std::span<const std::uint8_t> bytes);
// Multi32Bit -> replaces `texture` (a parts item's) with every frame.
Result<void> load_nvsg_multi32bit(NvsgTexture& texture, std::string_view path,
                                  std::span<const std::uint8_t> bytes);

// Accepted texture types of a graph kind when its pixels are read again.
std::span<const TextureType> accepted_types_for_graph_kind(std::uint8_t kind);

}  // namespace velk
