/*
 * Checks, decodes and hands over HZC1 images according to the pixel types each caller takes. The
 * graph loaders share one path that decodes the file, converts frame 0 and installs it under a
 * file kind, while the multi-frame loader stores the whole decoded texture. Errors return early,
 * so the graph slot or texture is only changed after decoding has succeeded.
 */
#include "subsystem/resources/hzc1/loaders.hpp"

#include <array>

#include "perf.hpp"

namespace velk {

namespace {

constexpr std::array kColourTypes{TextureType::Single24Bit, TextureType::Single32Bit};
constexpr std::array kMask8Types{TextureType::Single8Bit};
constexpr std::array kMask1Types{TextureType::Single1Bit};
constexpr std::array kMultiTypes{TextureType::Multi32Bit};

Result<void> load_into_graph(GraphBuff& graph, std::string_view path, std::span<const std::uint8_t> bytes,
                             std::span<const TextureType> accepted, std::uint8_t kind) {
  auto texture = VELK_TRY(NvsgTexture::decode(path, bytes, accepted));
  // A payload too short for one whole frame decodes to zero frames, so this call fails with an
  // invalid index before anything is installed.
  auto image = VELK_TRY(texture.frame_to_image(0));
  graph.install_image(std::move(image), texture, path, kind);
  return {};
}

}  // namespace

std::span<const TextureType> accepted_types_for_graph_kind(std::uint8_t kind) {
  if (kind == kGraphFileMask8) return kMask8Types;
  return kColourTypes;
}

Result<void> load_nvsg_single(GraphBuff& graph, std::string_view path, std::span<const std::uint8_t> bytes) {
  PerfRegion region(24);
  // The message is formatted only when a perf clock exists, so ordinary loads skip that cost.
  if (perf_clock() != nullptr) perf_diag(fmt::format("graph decode path={} bytes={}", path, bytes.size()));
  return load_into_graph(graph, path, bytes, kColourTypes, kGraphFileColour);
}

Result<void> load_nvsg_single8bit(GraphBuff& graph, std::string_view path,
                                  std::span<const std::uint8_t> bytes) {
  return load_into_graph(graph, path, bytes, kMask8Types, kGraphFileMask8);
}

Result<void> load_nvsg_single1bit(GraphBuff& graph, std::string_view path,
                                  std::span<const std::uint8_t> bytes) {
  return load_into_graph(graph, path, bytes, kMask1Types, kGraphFileMask1);
}

Result<void> load_nvsg_multi32bit(NvsgTexture& texture, std::string_view path,
                                  std::span<const std::uint8_t> bytes) {
  PerfRegion region(25);
  if (perf_clock() != nullptr) perf_diag(fmt::format("parts decode path={} bytes={}", path, bytes.size()));
  texture = VELK_TRY(NvsgTexture::decode(path, bytes, kMultiTypes));
  return {};
}

}  // namespace velk
