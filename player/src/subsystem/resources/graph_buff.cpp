// Graph buffers: slot operations, raw-buffer writes, tone, eviction and restore,
// rectangle copies and placement, and the slot's saved record.
//
// Index
//   [SECTION] Slot operations
//   [SECTION] Raw buffers
//   [SECTION] Tone
//   [SECTION] Eviction and restore
//   [SECTION] Masks, copies and placement
//   [SECTION] Snapshot
#include "subsystem/resources/graph_buff.hpp"

#include <algorithm>
#include <cmath>

#include "perf.hpp"
#include "subsystem/resources/hzc1/loaders.hpp"
#include "subsystem/resources/hzc1/tone.hpp"
#include "subsystem/resources/scene_log.hpp"
#include "subsystem/resources/vfs.hpp"

namespace velk {

PackReader pack_reader_from(const Vfs& vfs) {
  return PackReader([&vfs](std::string_view path) { return vfs.read_timed(path); },
                    [&vfs](std::string_view what, std::string_view path, Error cause) {
                      return vfs.load_failed(what, path, std::move(cause));
                    });
}

// [SECTION] Slot operations

void GraphBuff::clear() {
  image.reset();
  loaded = 0;
  path.clear();
  scale = 0.0f;
  offset_x = offset_y = 0;
  width = height = 0;
  display_width = display_height = 0;
  origin_x = origin_y = 0;
  buffer_origin_x = buffer_origin_y = 0;
  restorable = modified = evicted = 0;
  kind = kGraphEmpty;
  hit_mask.reset();
  hit_mask_width = hit_mask_height = 0;
  // Counts on rather than restarting, so a texture or an opaque_generation recorded for the old
  // pixels no longer matches this slot.
  generation += 1;
}

void GraphBuff::install_image(CpuImage decoded, const NvsgTexture& header, std::string_view file_path,
                              std::uint8_t file_kind) {
  // Drops what the header does not set again, such as scale, buffer origin, hit mask and the
  // modified flag. It also empties `path`, so `file_path` must not be a view of this slot's own
  // path.
  clear();
  image = std::move(decoded);
  tone_r = tone_g = tone_b = 100;
  loaded = 1;
  offset_x = header.offset_x;
  offset_y = header.offset_y;
  width = display_width = header.width;
  height = display_height = header.height;
  origin_x = header.origin_x;
  origin_y = header.origin_y;
  path = std::string(file_path);
  kind = file_kind;
  // Together with the path this says the file can give the pixels back, which evictable() and
  // holds_loaded_image() both require.
  restorable = 1;
  generation += 1;
}

bool GraphBuff::pixel_hit(std::uint32_t x, std::uint32_t y) const {
  if (image) {
    if (x >= image->width || y >= image->height || !image->is_complete()) return false;
    return image->alpha_at(x, y) != 0;
  }
  if (evicted == 1) {
    if (x >= hit_mask_width || y >= hit_mask_height) return false;
    if (!hit_mask) return true;
    // Bits run row by row, 64 to a word. With a mask 100 wide, pixel (5, 1) is bit 105, which is
    // bit 41 of word 1.
    std::uint64_t bit = std::uint64_t{y} * hit_mask_width + x;
    if (bit / 64 >= hit_mask->size()) return false;
    return ((*hit_mask)[bit / 64] >> (bit % 64)) & 1;
  }
  return false;
}

// [SECTION] Raw buffers

namespace {

// Both callers run this before they touch the slot, so a refused buffer leaves the old image and
// fields as they were.
Result<void> check_buff_size(std::size_t n, std::uint32_t w, std::uint32_t h, std::uint32_t dw,
                             std::uint32_t dh, std::uint32_t ox, std::uint32_t oy) {
  if (w == 0 || h == 0 || dw == 0 || dh == 0) {
    return fail(ErrorKind::InvalidArgument, "load_from_buff: invalid size {}x{} (display {}x{})", w, h, dw,
                dh);
  }
  std::uint64_t pixels = std::uint64_t{w} * h;
  // The product of two 32-bit sizes fits in 64 bits, but the byte count below may not. A size of
  // 2147483648 x 2147483648 gives 2^62 pixels, and times 4 that wraps to 0, which an empty buffer
  // would match.
  if (pixels >= (std::uint64_t{1} << 62)) {
    return fail(ErrorKind::InvalidArgument, "load_from_buff: size overflow ({}x{}x4)", w, h);
  }
  if (n != pixels * 4) {
    return fail(ErrorKind::InvalidArgument,
                "load_from_buff: invalid buffer length: got {}, expected {} ({}x{}x4)", n, pixels * 4, w, h);
  }
  // The slot keeps sizes and origins as 16-bit values, so 65536 would be stored as 0 by the casts
  // in set_buffer_fields.
  if (w >= 65536 || h >= 65536 || dw >= 65536 || dh >= 65536 || ox >= 65536 || oy >= 65536) {
    return fail(ErrorKind::InvalidArgument,
                "load_from_buff: size or origin too large for u16: {}x{} (display {}x{}, origin {},{})", w, h,
                dw, dh, ox, oy);
  }
  return {};
}

// Step 3 of load_from_buff, shared with update_from_buff.
void set_buffer_fields(GraphBuff& g, std::uint32_t w, std::uint32_t h, std::uint32_t dw, std::uint32_t dh,
                       std::uint32_t ox, std::uint32_t oy, float buffer_scale) {
  g.loaded = 1;
  // An empty path keeps the slot out of eviction even where `restorable` is left as it was, as in
  // update_from_buff. It also makes capture_snapshot_v1 store the pixels themselves.
  g.path.clear();
  g.offset_x = g.offset_y = 0;
  g.width = static_cast<std::uint16_t>(w);
  g.height = static_cast<std::uint16_t>(h);
  g.display_width = static_cast<std::uint16_t>(dw);
  g.display_height = static_cast<std::uint16_t>(dh);
  g.origin_x = g.origin_y = 0;
  g.buffer_origin_x = static_cast<std::uint16_t>(ox);
  g.buffer_origin_y = static_cast<std::uint16_t>(oy);
  // Zero stands for "no scale given": clip_sprite_rect then derives one from the texture width and
  // the display width. Negative, infinite and NaN values are folded into it.
  g.scale = std::isfinite(buffer_scale) && buffer_scale > 0.0f ? buffer_scale : 0.0f;
  g.evicted = 0;
  g.kind = kGraphBuffer;
  g.hit_mask.reset();
  g.hit_mask_width = g.hit_mask_height = 0;
  g.generation += 1;
}

}  // namespace

Result<void> load_from_buff(GraphBuff& graph, std::vector<std::uint8_t> rgba, std::uint32_t w,
                            std::uint32_t h, std::uint32_t display_w, std::uint32_t display_h,
                            std::uint32_t buffer_origin_x, std::uint32_t buffer_origin_y,
                            float buffer_scale) {
  VELK_TRY_VOID(check_buff_size(rgba.size(), w, h, display_w, display_h, buffer_origin_x, buffer_origin_y));
  graph.image = CpuImage{PixelLayout::Rgba8, w, h, std::move(rgba)};
  set_buffer_fields(graph, w, h, display_w, display_h, buffer_origin_x, buffer_origin_y, buffer_scale);
  graph.restorable = 0;
  return {};
}

Result<void> GraphBuff::update_from_buff(std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h,
                                         std::uint32_t display_w, std::uint32_t display_h,
                                         std::uint32_t buffer_origin_x_arg, std::uint32_t buffer_origin_y_arg,
                                         float buffer_scale) {
  VELK_TRY_VOID(
      check_buff_size(rgba.size(), w, h, display_w, display_h, buffer_origin_x_arg, buffer_origin_y_arg));
  // A producer that sends frames of one size writes into the same allocation each time. The new
  // generation set below is what tells the renderer that the pixels changed.
  if (image && image->layout == PixelLayout::Rgba8 && image->width == w && image->height == h &&
      image->pixels.size() == rgba.size()) {
    std::copy(rgba.begin(), rgba.end(), image->pixels.begin());
  } else {
    image = CpuImage{PixelLayout::Rgba8, w, h, std::vector<std::uint8_t>(rgba.begin(), rgba.end())};
  }
  set_buffer_fields(*this, w, h, display_w, display_h, buffer_origin_x_arg, buffer_origin_y_arg,
                    buffer_scale);
  return {};
}

// [SECTION] Tone

void GraphBuff::apply_color_tone(std::int32_t r, std::int32_t g, std::int32_t b) {
  // An evicted slot or an image in another layout is left alone, its recorded tone included.
  if (loaded != 1 || !image || image->layout != PixelLayout::Rgba8) return;
  // 100 is the neutral tone. Returning here leaves the pixels, `restorable` and `generation`
  // alone, so the slot can still be evicted and its texture stays current.
  if (r == 100 && g == 100 && b == 100) {
    tone_r = tone_g = tone_b = 100;
    return;
  }
  auto& px = image->pixels;
  // Works in place on the current pixels, so a second call tones the result of the first. Alpha is
  // passed to tone_channel but is not changed.
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
    std::uint8_t a = px[i + 3];
    px[i + 0] = tone_channel(px[i + 0], a, r);
    px[i + 1] = tone_channel(px[i + 1], a, g);
    px[i + 2] = tone_channel(px[i + 2], a, b);
  }
  // Just the recorded tone is clamped: for r = 250 the pixels are computed with 250 and 200 is
  // stored.
  tone_r = static_cast<std::uint8_t>(std::clamp(r, 0, 200));
  tone_g = static_cast<std::uint8_t>(std::clamp(g, 0, 200));
  tone_b = static_cast<std::uint8_t>(std::clamp(b, 0, 200));
  // The file no longer gives these pixels. Were the slot still restorable, an eviction followed by
  // load_graph would bring the untoned image back, and HeldImages could hand it out as freshly
  // loaded.
  restorable = 0;
  generation += 1;
}

// [SECTION] Eviction and restore

namespace {

// Eviction throws the pixels away, so it needs a slot that load_graph can refill from its path.
// One-bit masks and raw buffers do not qualify.
bool evictable(const GraphBuff& g) {
  return g.loaded == 1 && g.image && g.restorable == 1 && !g.path.empty() &&
         (g.kind == kGraphFileColour || g.kind == kGraphFileMask8);
}

}  // namespace

void build_hit_mask(GraphBuff& graph) {
  if (!evictable(graph)) return;
  CpuImage taken = std::move(*graph.image);
  // Moving from the image leaves the optional engaged; the reset is what makes pixel_hit turn to
  // the hit mask.
  graph.image.reset();
  std::size_t count = taken.pixel_count();
  // Rounds up to whole words: 100 pixels need (100 + 63) / 64 = 2.
  std::vector<std::uint64_t> words((count + 63) / 64, 0);
  std::size_t bpp = taken.bytes_per_pixel();
  std::size_t alpha_at = taken.layout == PixelLayout::Rgba8 ? 3 : 1;
  // If the image holds fewer pixels than its size says, the bits of the absent ones stay 0 and
  // count as no hit.
  std::size_t stored = std::min(count, taken.pixels.size() / bpp);
  for (std::size_t k = 0; k < stored; ++k) {
    if (taken.pixels[k * bpp + alpha_at] != 0) words[k / 64] |= std::uint64_t{1} << (k % 64);
  }
  graph.hit_mask = std::move(words);
  graph.hit_mask_width = taken.width;
  graph.hit_mask_height = taken.height;
  // `generation` stays as it is: the texture on the GPU was made from these same pixels and must
  // go on counting as current.
  graph.evicted = 1;
}

void evict_uploaded_cpu_pixels(std::span<GraphBuff> graphs, const TextureIsCurrent& texture_is_current) {
  for (std::size_t i = 0; i < graphs.size(); ++i) {
    GraphBuff& g = graphs[i];
    // The index serves as the graph id, so the span has to start at graph 0. Without a current
    // texture the CPU pixels are still needed for an upload, and they are kept.
    if (evictable(g) && texture_is_current(static_cast<std::uint16_t>(i), g.generation)) build_hit_mask(g);
  }
}

void restore_evicted_cpu_pixels(std::span<GraphBuff> graphs, const PackReader& reader,
                                const TextureIsCurrent& texture_is_current) {
  for (std::size_t i = 0; i < graphs.size(); ++i) {
    GraphBuff& g = graphs[i];
    // Pixels come back when the renderer no longer has a texture of this generation and needs them
    // to make one.
    if (g.evicted != 1 || texture_is_current(static_cast<std::uint16_t>(i), g.generation)) continue;
    // A failure is logged and the loop goes on to the other slots. The failed slot stays evicted,
    // so it still answers hit tests and is tried again on the next call.
    auto restored = g.load_graph(reader);
    if (!restored) {
      scene_log_error("velk::subsystem::resources::motion_manager",
                      fmt::format("restore_evicted_cpu_pixels: graph {}: {:?}", i, restored.error()));
    }
  }
}

Result<void> GraphBuff::load_graph(const PackReader& reader) {
  if (evicted != 1) return {};
  PerfRegion region(27);
  if (perf_clock() != nullptr) perf_diag(fmt::format("restore graph path={}", path));
  // Decoding is given the file types that go with the slot's kind, which eviction left in place
  // along with the path.
  auto texture = VELK_TRY(reader.load("image", path, [&](const std::vector<std::uint8_t>& bytes) {
    return NvsgTexture::decode(path, bytes, accepted_types_for_graph_kind(kind));
  }));
  // An error returns from here before the two lines below, so the slot keeps its evicted flag and
  // hit mask until there are pixels to replace them. The generation does not move, since the
  // slot's content is meant to be the same as before eviction.
  image = VELK_TRY(texture.frame_to_image(0));
  evicted = 0;
  hit_mask.reset();
  return {};
}

// [SECTION] Masks, copies and placement

std::optional<AlphaMask> extract_mask(const GraphBuff& graph) {
  // An evicted slot has no image and so gives no mask; its hit mask is not used as a substitute.
  if (!graph.image || graph.image->width == 0 || graph.image->height == 0) return std::nullopt;
  const CpuImage& img = *graph.image;
  std::size_t count = img.pixel_count();
  std::size_t bpp = img.bytes_per_pixel();
  if (img.pixels.size() < count * bpp) return std::nullopt;
  AlphaMask mask;
  mask.width = static_cast<std::uint16_t>(img.width);
  mask.height = static_cast<std::uint16_t>(img.height);
  mask.offset_x = graph.offset_x;
  mask.offset_y = graph.offset_y;
  mask.bytes.resize(count);
  // Alpha is the last byte of a pixel in either layout: byte 3 of four or byte 1 of two. For the
  // third RGBA8 pixel that is 2 * 4 + 3 = 11.
  for (std::size_t i = 0; i < count; ++i) mask.bytes[i] = img.pixels[i * bpp + bpp - 1];
  return mask;
}

Result<void> copy_rect_clipped(const CpuImage& src, std::int32_t sx, std::int32_t sy, std::int32_t w,
                               std::int32_t h, CpuImage& dst, std::int32_t dx, std::int32_t dy) {
  if (dst.layout != PixelLayout::Rgba8) {
    return fail(ErrorKind::InvalidArgument, "copy_rect_clipped: dest image is not in RGBA8 format");
  }
  // 64-bit sums: the arguments come from files and scripts.
  std::int64_t x0 = std::max<std::int64_t>(dx, 0);
  std::int64_t y0 = std::max<std::int64_t>(dy, 0);
  std::int64_t x1 = std::min<std::int64_t>(std::int64_t{dx} + w, dst.width);
  std::int64_t y1 = std::min<std::int64_t>(std::int64_t{dy} + h, dst.height);
  // A rectangle wholly outside the destination, or one with a zero or negative size, is a success
  // with nothing copied.
  if (x1 <= x0 || y1 <= y0) return {};
  // What was cut off at the left or top of the destination is skipped in the source too, so each
  // pixel keeps its partner.
  std::int64_t sx0 = sx + x0 - dx;
  std::int64_t sy0 = sy + y0 - dy;
  std::int64_t cw = x1 - x0;
  std::int64_t ch = y1 - y0;
  if (sx0 < sx || sy0 < sy || sx0 + cw > std::int64_t{sx} + w || sy0 + ch > std::int64_t{sy} + h) {
    return fail(ErrorKind::InvalidArgument,
                "copy_rect_clipped: computed source rect out of bounds (sx0={},sy0={},w={},h={}, src=({}, "
                "{}, {}, {}))",
                sx0, sy0, cw, ch, sx, sy, w, h);
  }
  // The requested source rectangle may reach outside the real source image:
  // only the part that exists is copied, to the matching destination pixels.
  std::int64_t skip_x = std::max<std::int64_t>(0, -sx0);
  std::int64_t skip_y = std::max<std::int64_t>(0, -sy0);
  // For sx = -3, dx = -2 and w = 10 on wide images, the destination clip gives x0 = 0, sx0 = -1
  // and cw = 8. Here skip_x is 1, so source columns 0 to 6 land on destination columns 1 to 7.
  sx0 += skip_x;
  sy0 += skip_y;
  x0 += skip_x;
  y0 += skip_y;
  cw = std::min<std::int64_t>(cw - skip_x, std::int64_t{src.width} - sx0);
  ch = std::min<std::int64_t>(ch - skip_y, std::int64_t{src.height} - sy0);
  // The row pointers below rely on both images having all their pixels, so an incomplete one ends
  // the copy without an error.
  if (cw <= 0 || ch <= 0 || !src.is_complete() || !dst.is_complete()) return {};
  std::size_t sbpp = src.bytes_per_pixel();
  for (std::int64_t r = 0; r < ch; ++r) {
    const std::uint8_t* s = src.pixels.data() + ((sy0 + r) * std::int64_t{src.width} + sx0) * sbpp;
    std::uint8_t* d = dst.pixels.data() + ((y0 + r) * std::int64_t{dst.width} + x0) * 4;
    if (src.layout == PixelLayout::Rgba8) {
      // Pixels are replaced, not blended: the source alpha overwrites the destination's.
      std::copy(s, s + cw * 4, d);
      continue;
    }
    for (std::int64_t c = 0; c < cw; ++c) {
      // The two-byte layout holds one grey value and an alpha, so {80, 200} becomes {80, 80, 80,
      // 200}.
      d[c * 4 + 0] = d[c * 4 + 1] = d[c * 4 + 2] = s[c * 2];
      d[c * 4 + 3] = s[c * 2 + 1];
    }
  }
  return {};
}

// Works in two units: the destination rectangle is in display units, the source rectangle in
// texture pixels, and `s` is the number of pixels per display unit. With tw = 200, th = 100, a
// display width of 100, no stored scale and no buffer origin, s is 2 and the image covers 100 x 50
// units. Clipping to (10, 0, 50, 20) gives destination (0, 0, 50, 20) and source (20, 0, 100, 40).
std::optional<SpritePlacement> clip_sprite_rect(const GraphBuff& graph, std::uint32_t tw, std::uint32_t th,
                                                bool clip, float cx, float cy, float cw, float ch) {
  if (tw == 0 || th == 0) return std::nullopt;
  float dw = graph.display_width != 0 ? graph.display_width : graph.width;
  float dh = graph.display_height != 0 ? graph.display_height : graph.height;
  float s = 1.0f;
  if (graph.scale > 0.0f && std::isfinite(graph.scale)) {
    s = graph.scale;
  } else if (dw != 0.0f) {
    s = static_cast<float>(tw) / dw;
  }
  // `s` divides everything below. It is still 1 if the slot has neither a scale nor a width.
  if (s == 0.0f || !std::isfinite(s)) return std::nullopt;
  float c_x = graph.buffer_origin_x / s;
  float c_y = graph.buffer_origin_y / s;
  float c_w = static_cast<float>(tw) / s;
  float c_h = static_cast<float>(th) / s;
  // Written as a negated comparison so that a NaN is refused along with zero and negative sizes.
  if (!(c_w > 0.0f) || !(c_h > 0.0f)) return std::nullopt;
  if (!clip) {
    return SpritePlacement{c_x, c_y, c_w, c_h, 0.0f, 0.0f, static_cast<float>(tw), static_cast<float>(th)};
  }
  // A clip size of zero or less means the slot's display size, counted from (cx, cy).
  float rw = cw > 0.0f ? cw : dw;
  float rh = ch > 0.0f ? ch : dh;
  if (!(rw > 0.0f) || !(rh > 0.0f)) return std::nullopt;
  float d_x = std::max(cx, c_x);
  float d_y = std::max(cy, c_y);
  float e_x = std::min(cx + rw, c_x + c_w);
  float e_y = std::min(cy + rh, c_y + c_h);
  if (!(d_x < e_x) || !(d_y < e_y)) return std::nullopt;
  // With clipping the destination is relative to the clip corner, while the unclipped result above
  // is placed at the buffer origin. The source is measured from the image's own corner and scaled
  // back to pixels.
  return SpritePlacement{d_x - cx,        d_y - cy,        e_x - d_x,       e_y - d_y,
                         (d_x - c_x) * s, (d_y - c_y) * s, (e_x - d_x) * s, (e_y - d_y) * s};
}

// [SECTION] Snapshot

GraphBuffSnapshotV1 GraphBuff::capture_snapshot_v1(std::uint16_t id, const GraphBuff& g) {
  GraphBuffSnapshotV1 s;
  s.id = id;
  s.tone_r = g.tone_r;
  s.tone_g = g.tone_g;
  s.tone_b = g.tone_b;
  s.loaded = g.loaded != 0;
  s.path = g.path;
  s.offset_x = g.offset_x;
  s.offset_y = g.offset_y;
  s.width = g.width;
  s.height = g.height;
  // The fallback gives a record with pixels a usable display size, since update_from_buff refuses
  // zero when it is restored.
  s.display_width = g.display_width != 0 ? g.display_width : g.width;
  s.display_height = g.display_height != 0 ? g.display_height : g.height;
  s.origin_x = g.origin_x;
  s.origin_y = g.origin_y;
  s.kind = g.kind;
  // A toned file image is saved as path and tone, and the restore applies the tone again. A slot
  // without a path, or one marked modified, has no file that matches it and needs its pixels. The
  // scale and buffer origin are not recorded.
  if (g.image && (g.path.empty() || g.modified == 1)) s.pixels = g.image->to_rgba8();
  return s;
}

namespace {

// The graph holds the image of its file as the loader made it: the pixels
// owe nothing to a tone, a parts frame or a buffer write, and are in memory.
bool holds_loaded_image(const GraphBuff& g) {
  return g.loaded == 1 && g.restorable == 1 && g.image && !g.path.empty() && g.kind >= kGraphFileColour &&
         g.kind <= kGraphFileMask1;
}

// The kind a file loader gives a graph restored from a record of `kind`.
std::uint8_t loaded_kind(std::uint8_t kind) {
  // Kinds 0 and 4 map to colour, matching the loader that apply_snapshot_v1 falls back to, so a
  // lookup asks for the kind that loader would give.
  return kind == kGraphFileMask8 || kind == kGraphFileMask1 ? kind : std::uint8_t{kGraphFileColour};
}

}  // namespace

void HeldImages::add(const GraphBuff& graph) {
  // holds_loaded_image limits the kind to 1 to 3, which keeps the index inside the array. A later
  // graph with the same path and kind takes the place of the earlier one.
  if (holds_loaded_image(graph)) by_path_[graph.path][graph.kind] = &graph;
}

const GraphBuff* HeldImages::find(const std::string& path, std::uint8_t kind) const {
  auto it = by_path_.find(path);
  // The kind comes from the caller here, so it is checked before it indexes the four entries.
  if (it == by_path_.end() || kind > kGraphFileMask1) return nullptr;
  const GraphBuff* g = it->second[kind];
  // Re-checked: a graph restored over since it was added no longer qualifies.
  if (g == nullptr || !holds_loaded_image(*g) || g->path != path || g->kind != kind) return nullptr;
  return g;
}

void GraphBuff::install_copy_of(const GraphBuff& loaded) {
  NvsgTexture header;
  header.width = loaded.width;
  header.height = loaded.height;
  header.offset_x = loaded.offset_x;
  header.offset_y = loaded.offset_y;
  header.origin_x = loaded.origin_x;
  header.origin_y = loaded.origin_y;
  // `loaded` must be a different graph that holds an image: install_image clears this slot before
  // it copies the path, which is passed as a view.
  install_image(CpuImage(*loaded.image), header, loaded.path, loaded.kind);
}

Result<void> GraphBuff::apply_snapshot_v1(const GraphBuffSnapshotV1& s, const PackReader& reader,
                                          HeldImages* held) {
  // Clearing first means that a failed read or a refused pixel buffer leaves an empty slot, not
  // the previous image. It also makes HeldImages::find reject this slot if it was added earlier,
  // so it is not copied onto itself.
  clear();
  // Saved pixels already carry their tone, so on that route these values are just recorded. On the
  // file routes install_image sets the tone to 100 and apply_color_tone then works it into the
  // pixels.
  tone_r = s.tone_r;
  tone_g = s.tone_g;
  tone_b = s.tone_b;
  if (!s.pixels) {
    // A record of an empty slot: success, with `loaded` left at 0 whatever the record says.
    if (s.path.empty()) return {};
    if (const GraphBuff* loaded = held ? held->find(s.path, loaded_kind(s.kind)) : nullptr) {
      install_copy_of(*loaded);
      apply_color_tone(s.tone_r, s.tone_g, s.tone_b);
      return {};
    }
    auto bytes = reader(s.path);
    if (!bytes) {
      return std::unexpected(reader.load_failed(
          "image", s.path,
          Error(fmt::format("apply_snapshot_v1: failed to read {} from vfs: {}", s.path, bytes.error()),
                bytes.error().kind())));
    }
    auto decoded = s.kind == kGraphFileMask8   ? load_nvsg_single8bit(*this, s.path, *bytes)
                   : s.kind == kGraphFileMask1 ? load_nvsg_single1bit(*this, s.path, *bytes)
                                               : load_nvsg_single(*this, s.path, *bytes);
    if (!decoded) return std::unexpected(reader.load_failed("image", s.path, std::move(decoded).error()));
    if (held) held->add(*this);  // before the tone, which makes it unfit
    apply_color_tone(s.tone_r, s.tone_g, s.tone_b);
    return {};
  }
  // update_from_buff clears the path, offsets and origins and sets the kind to kGraphBuffer, so
  // the saved values have to be written after it.
  VELK_TRY_VOID(
      update_from_buff(*s.pixels, s.width, s.height, s.display_width, s.display_height, 0, 0, 0.0f));
  offset_x = s.offset_x;
  offset_y = s.offset_y;
  origin_x = s.origin_x;
  origin_y = s.origin_y;
  path = s.path;
  // Marks pixels that differ from the file at the path, so the next capture stores them again.
  // `restorable` stays 0 from clear(), which keeps eviction from dropping them.
  modified = s.path.empty() ? 0 : 1;
  loaded = s.loaded ? 1 : 0;
  kind = s.kind;
  generation += 1;
  return {};
}

}  // namespace velk
