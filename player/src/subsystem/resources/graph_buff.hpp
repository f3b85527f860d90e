// Graph buffers: the 4096 image slots of the scene (plus the dissolve mask graph).
// A slot's pixels come from an HZC1 file, a raw RGBA buffer or a saved snapshot.
// Once a file-backed slot's texture is on the GPU its CPU pixels are evicted and
// a one-bit hit mask answers hit tests until the pixels are read back.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "subsystem/resources/graph_snapshot.hpp"
#include "subsystem/resources/hzc1/cpu_image.hpp"
#include "subsystem/resources/hzc1/nvsg_texture.hpp"
#include "utils/error.hpp"

namespace velk {

class MotionManager;
class Vfs;

inline constexpr std::size_t kGraphCount = 4096;
inline constexpr std::uint16_t kMovieGraphId = 4063;
inline constexpr std::uint16_t kTextGraphFirst = 4064;  // text slot s shows graph 4064 + s
inline constexpr std::uint16_t kTextGraphLast = 4095;

// Reads whole files from the game's packs (the pack file system's read_timed),
// and names the file behind a load that failed (Vfs::load_failed) when it has
// a way to: a plain read function (tests' in-memory packs) has none.
class PackReader {
 public:
  using Read = std::function<Result<std::vector<std::uint8_t>>(std::string_view path)>;
  using Failed = std::function<Error(std::string_view what, std::string_view path, Error cause)>;

  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, PackReader> && std::is_constructible_v<Read, F>)
      PackReader(F read, Failed failed = {})
      : read_(std::move(read)), failed_(std::move(failed)) {}

  Result<std::vector<std::uint8_t>> operator()(std::string_view path) const { return read_(path); }

  // Reads the file at `path` and hands its bytes to `decode`; a failure of
  // either comes back with the file named.
  template <typename Decode>
  auto load(std::string_view what, std::string_view path, Decode&& decode) const
      -> decltype(decode(std::declval<std::vector<std::uint8_t>&>())) {
    auto bytes = read_(path);
    if (!bytes) return std::unexpected(load_failed(what, path, std::move(bytes).error()));
    auto decoded = decode(*bytes);
    if (!decoded) return std::unexpected(load_failed(what, path, std::move(decoded).error()));
    return decoded;
  }
  // `cause`, an error in loading the file at `path` as `what`, with the file named.
  Error load_failed(std::string_view what, std::string_view path, Error cause) const {
    return failed_ ? failed_(what, path, std::move(cause)) : std::move(cause);
  }

 private:
  Read read_;
  Failed failed_;
};
// A PackReader over the pack file system; the Vfs must outlive it.
PackReader pack_reader_from(const Vfs& vfs);
// The renderer's answer: does it hold a texture for graph `id` made from `generation`?
using TextureIsCurrent = std::function<bool(std::uint16_t id, std::uint64_t generation)>;

struct AlphaMask {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t offset_x = 0;
  std::uint16_t offset_y = 0;
  std::vector<std::uint8_t> bytes;  // one alpha byte per pixel, rows top to bottom
};

struct GraphBuff;

// Decoded file images that a restore may copy instead of reading and inflating
// the file again: those of graphs that hold an image exactly as it was loaded
// (untoned, unmodified, in memory), found by path and graph kind. The graphs
// must outlive the lookup; one that changes since it was added is skipped.
class HeldImages {
 public:
  void add(const GraphBuff& graph);
  const GraphBuff* find(const std::string& path, std::uint8_t kind) const;

 private:
  std::unordered_map<std::string, std::array<const GraphBuff*, 4>> by_path_;  // by kind 0..3
};

struct SpritePlacement {
  float dest_x, dest_y, dest_w, dest_h;
  float src_x, src_y, src_w, src_h;
};

struct GraphBuff {
  std::optional<CpuImage> image;
  std::string path;
  std::optional<std::vector<std::uint64_t>> hit_mask;
  std::uint64_t generation = 0;
  // The generation whose pixels their producer wrote with every alpha 255 (a
  // movie picture); any change of the pixels moves `generation` past it.
  std::optional<std::uint64_t> opaque_generation;
  std::uint32_t hit_mask_width = 0;
  std::uint32_t hit_mask_height = 0;
  float scale = 0.0f;
  std::uint16_t offset_x = 0;
  std::uint16_t offset_y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t display_width = 0;
  std::uint16_t display_height = 0;
  std::uint16_t origin_x = 0;
  std::uint16_t origin_y = 0;
  std::uint16_t buffer_origin_x = 0;
  std::uint16_t buffer_origin_y = 0;
  std::uint8_t loaded = 0;
  std::uint8_t restorable = 0;
  std::uint8_t modified = 0;
  std::uint8_t evicted = 0;
  std::uint8_t kind = kGraphEmpty;
  std::uint8_t tone_r = 0;
  std::uint8_t tone_g = 0;
  std::uint8_t tone_b = 0;

  // Empties the slot (tone kept), generation + 1.
  void clear();
  // GraphLoad with a nil path: clears graph `id` of the scene and records the id
  // in its released-graph list so the frame drops the texture (defined with the
  // scene container).
  static void unload(MotionManager& scene, std::uint16_t id);
  // Last step of the file loaders: clear, then take the decoded frame 0.
  void install_image(CpuImage decoded, const NvsgTexture& header, std::string_view file_path,
                     std::uint8_t file_kind);
  // Copies an RGBA buffer in, reusing the image when the size is unchanged.
  Result<void> update_from_buff(std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h,
                                std::uint32_t display_w, std::uint32_t display_h,
                                std::uint32_t buffer_origin_x, std::uint32_t buffer_origin_y,
                                float buffer_scale);
  void apply_color_tone(std::int32_t r, std::int32_t g, std::int32_t b);
  // Reads evicted pixels back from `path`; succeeds at once when nothing is evicted.
  Result<void> load_graph(const PackReader& reader);

  // Last step of a restore from a held image: the same as install_image with a
  // copy of the pixels and header that `loaded` (found in HeldImages) holds.
  void install_copy_of(const GraphBuff& loaded);

  static GraphBuffSnapshotV1 capture_snapshot_v1(std::uint16_t id, const GraphBuff& graph);
  // With `held`, a file image held there is copied rather than read and
  // decoded again, and the images this restore decodes are added to it.
  Result<void> apply_snapshot_v1(const GraphBuffSnapshotV1& snapshot, const PackReader& reader,
                                 HeldImages* held = nullptr);

  // Whether source pixel (x, y) shows something: its alpha when the image is
  // held, its hit-mask bit when evicted (no mask: true), else false.
  bool pixel_hit(std::uint32_t x, std::uint32_t y) const;
};

// Takes the bytes over as the slot's RGBA8 image (kind 4).
Result<void> load_from_buff(GraphBuff& graph, std::vector<std::uint8_t> rgba, std::uint32_t w,
                            std::uint32_t h, std::uint32_t display_w, std::uint32_t display_h,
                            std::uint32_t buffer_origin_x, std::uint32_t buffer_origin_y, float buffer_scale);

// Evicts one slot's CPU pixels into a hit mask (file-backed kinds 1 and 2 only).
void build_hit_mask(GraphBuff& graph);
void evict_uploaded_cpu_pixels(std::span<GraphBuff> graphs, const TextureIsCurrent& texture_is_current);
void restore_evicted_cpu_pixels(std::span<GraphBuff> graphs, const PackReader& reader,
                                const TextureIsCurrent& texture_is_current);

std::optional<AlphaMask> extract_mask(const GraphBuff& graph);

// Copies (sx, sy, w, h) of src to (dx, dy) of dst, clipped to both images.
Result<void> copy_rect_clipped(const CpuImage& src, std::int32_t sx, std::int32_t sy, std::int32_t w,
                               std::int32_t h, CpuImage& dst, std::int32_t dx, std::int32_t dy);

// Placement of a text slot's image (tw x th pixels) for the renderer.
std::optional<SpritePlacement> clip_sprite_rect(const GraphBuff& graph, std::uint32_t tw, std::uint32_t th,
                                                bool clip, float cx, float cy, float cw, float ch);

}  // namespace velk
