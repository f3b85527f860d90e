#include "rendering/frame_renderer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rendering/frame_dump.hpp"
#include "rendering/mask_dissolve.hpp"
#include "trace.hpp"
#include "utils/letterbox.hpp"
#include "utils/logger.hpp"
#include "velk_render/srgb.hpp"

namespace velk::rendering {

namespace {

constexpr std::string_view kAppLog = "velk::app";

std::array<float, 4> linear_fill(const ColorItem& c, float alpha) {
  return {render::srgb_u8_to_linear(c.r), render::srgb_u8_to_linear(c.g), render::srgb_u8_to_linear(c.b),
          static_cast<float>(c.a) / 255.0f * alpha};
}

}  // namespace

// [SECTION] helpers

std::pair<std::uint32_t, std::uint32_t> virtual_target_size(std::uint32_t virtual_width,
                                                            std::uint32_t virtual_height, double ui_scale) {
  auto side = [&](std::uint32_t v) {
    double base = std::max<std::uint32_t>(v, 1);
    double scaled = std::round(ui_scale * base);
    if (!(scaled >= base)) scaled = base;  // also catches NaN
    scaled = std::min(scaled, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    return static_cast<std::uint32_t>(std::max(scaled, 1.0));
  };
  return {side(virtual_width), side(virtual_height)};
}

render::Mat4 letterbox_matrix(std::uint32_t surface_width, std::uint32_t surface_height,
                              std::uint32_t virtual_width, std::uint32_t virtual_height) {
  const Letterbox box = Letterbox::fit(surface_width, surface_height, virtual_width, virtual_height);
  render::Mat4 o = render::ortho_projection(std::max<std::uint32_t>(surface_width, 1),
                                            std::max<std::uint32_t>(surface_height, 1));
  render::Mat4 t = render::kIdentity;
  t[12] = static_cast<float>(box.ox);
  t[13] = static_cast<float>(box.oy);
  render::Mat4 s = render::kIdentity;
  s[0] = static_cast<float>(box.scale);
  s[5] = static_cast<float>(box.scale);
  return render::mat4_mul(o, render::mat4_mul(t, s));
}

render::Mat4 window_to_virtual_matrix(std::uint32_t surface_width, std::uint32_t surface_height,
                                      std::uint32_t virtual_width, std::uint32_t virtual_height) {
  const Letterbox box = Letterbox::fit(surface_width, surface_height, virtual_width, virtual_height);
  render::Mat4 s = render::kIdentity;
  s[0] = static_cast<float>(1.0 / box.scale);
  s[5] = static_cast<float>(1.0 / box.scale);
  render::Mat4 t = render::kIdentity;
  t[12] = static_cast<float>(-box.ox);
  t[13] = static_cast<float>(-box.oy);
  return render::mat4_mul(
      render::ortho_projection(static_cast<std::uint32_t>(box.vw), static_cast<std::uint32_t>(box.vh)),
      render::mat4_mul(s, t));
}

namespace {

// One output pixel's source run along one axis: its first source pixel and
// the normalised triangle weights of the run.
struct ResizeTap {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<ResizeTap> resize_taps(std::uint32_t in, std::uint32_t out) {
  std::vector<ResizeTap> taps(out);
  double ratio = static_cast<double>(in) / out;
  double support = std::max(1.0, ratio);
  for (std::uint32_t o = 0; o < out; ++o) {
    double centre = (o + 0.5) * ratio;
    auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, in);
    ResizeTap& tap = taps[o];
    tap.first = static_cast<std::uint32_t>(lo);
    double sum = 0;
    for (std::int64_t i = lo; i < hi; ++i) {
      double wgt = std::max(0.0, 1.0 - std::fabs((i + 0.5 - centre) / support));
      tap.weights.push_back(static_cast<float>(wgt));
      sum += wgt;
    }
    if (sum > 0) {
      for (float& wgt : tap.weights) wgt = static_cast<float>(wgt / sum);
    }
  }
  return taps;
}

}  // namespace

// The same sums in the same order as resize_rgba_triangle_plain (so the same
// bytes), but the horizontal pass keeps only the source rows the current
// output row reads, in a small ring, instead of a float copy of the whole
// picture: no large fresh buffer per save.
std::vector<std::uint8_t> resize_rgba_triangle(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t out_width,
                                               std::uint32_t out_height) {
  std::vector<std::uint8_t> out(std::size_t{out_width} * out_height * 4);
  if (width == 0 || height == 0 || out.empty() || rgba.size() < std::size_t{width} * height * 4) return out;
  const std::vector<ResizeTap> xt = resize_taps(width, out_width);
  const std::vector<ResizeTap> yt = resize_taps(height, out_height);
  std::size_t ring_rows = 1;
  for (const ResizeTap& tap : yt) ring_rows = std::max(ring_rows, tap.weights.size());
  const std::size_t row_floats = std::size_t{out_width} * 4;
  std::vector<float> ring(ring_rows * row_floats);
  auto ring_row = [&](std::uint32_t y) { return ring.data() + (y % ring_rows) * row_floats; };
  std::uint32_t next_row = 0;  // the first source row not yet in the ring
  for (std::uint32_t y = 0; y < out_height; ++y) {
    const ResizeTap& ty = yt[y];
    const auto end_row = static_cast<std::uint32_t>(ty.first + ty.weights.size());
    // The runs only move down, and no run is longer than the ring.
    for (next_row = std::max(next_row, ty.first); next_row < end_row; ++next_row) {
      const std::uint8_t* src = rgba.data() + std::size_t{next_row} * width * 4;
      float* dst = ring_row(next_row);
      for (std::uint32_t x = 0; x < out_width; ++x) {
        const ResizeTap& tx = xt[x];
        const float* w = tx.weights.data();
        const std::uint8_t* p = src + std::size_t{tx.first} * 4;
#if defined(__SSE2__)
        // The four channels in one register: the same multiplies and adds per
        // channel (no fused multiply-add), so the same floats.
        const __m128i zero = _mm_setzero_si128();
        __m128 acc = _mm_setzero_ps();
        for (std::size_t k = 0; k < tx.weights.size(); ++k, p += 4) {
          std::int32_t word = 0;
          std::memcpy(&word, p, 4);
          const __m128i bytes = _mm_cvtsi32_si128(word);
          const __m128i lanes = _mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero);
          acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_cvtepi32_ps(lanes)));
        }
        _mm_storeu_ps(dst + x * 4, acc);
#else
        float acc[4] = {0, 0, 0, 0};
        for (std::size_t k = 0; k < tx.weights.size(); ++k, p += 4) {
          for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
        }
        for (int c = 0; c < 4; ++c) dst[x * 4 + c] = acc[c];
#endif
      }
    }
    const float* w = ty.weights.data();
    std::uint8_t* o = out.data() + std::size_t{y} * out_width * 4;
    for (std::uint32_t x = 0; x < out_width; ++x) {
      float acc[4] = {0, 0, 0, 0};
#if defined(__SSE2__)
      __m128 sum = _mm_setzero_ps();
      for (std::size_t k = 0; k < ty.weights.size(); ++k) {
        const float* p = ring_row(static_cast<std::uint32_t>(ty.first + k)) + x * 4;
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(p)));
      }
      _mm_storeu_ps(acc, sum);
#else
      for (std::size_t k = 0; k < ty.weights.size(); ++k) {
        const float* p = ring_row(static_cast<std::uint32_t>(ty.first + k)) + x * 4;
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      }
#endif
      for (int c = 0; c < 4; ++c)
        o[x * 4 + c] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[c]), 0L, 255L));
    }
  }
  return out;
}

std::vector<std::uint8_t> resize_rgba_triangle_plain(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                     std::uint32_t height, std::uint32_t out_width,
                                                     std::uint32_t out_height) {
  std::vector<std::uint8_t> out(std::size_t{out_width} * out_height * 4);
  if (width == 0 || height == 0 || out.empty() || rgba.size() < std::size_t{width} * height * 4) return out;
  auto xt = resize_taps(width, out_width);
  auto yt = resize_taps(height, out_height);
  std::vector<float> rows(std::size_t{out_width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < out_width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < xt[x].weights.size(); ++k) {
        const std::uint8_t* p = &rgba[(std::size_t{y} * width + xt[x].first + k) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += xt[x].weights[k] * p[c];
      }
      for (int c = 0; c < 4; ++c) rows[(std::size_t{y} * out_width + x) * 4 + c] = acc[c];
    }
  }
  for (std::uint32_t y = 0; y < out_height; ++y) {
    for (std::uint32_t x = 0; x < out_width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < yt[y].weights.size(); ++k) {
        const float* p = &rows[((yt[y].first + k) * out_width + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += yt[y].weights[k] * p[c];
      }
      for (int c = 0; c < 4; ++c) {
        out[(std::size_t{y} * out_width + x) * 4 + c] =
            static_cast<std::uint8_t>(std::clamp(std::lround(acc[c]), 0L, 255L));
      }
    }
  }
  return out;
}

// [SECTION] construction

Result<std::unique_ptr<FrameRenderer>> FrameRenderer::create(SDL_Window* window, std::uint32_t virtual_width,
                                                             std::uint32_t virtual_height) {
  auto state = render::RenderState::create(window, virtual_width, virtual_height);
  if (!state) return std::unexpected(std::move(state.error()).context("failed to build the renderer"));
  std::unique_ptr<FrameRenderer> r(new FrameRenderer());
  r->state_ = std::move(*state);
  r->virtual_width_ = virtual_width;
  r->virtual_height_ = virtual_height;
  r->prim_renderer_ = std::make_unique<GpuPrimRenderer>(r->state_->gpu(), virtual_width, virtual_height);
  float w = static_cast<float>(std::max<std::uint32_t>(virtual_width, 1));
  float h = static_cast<float>(std::max<std::uint32_t>(virtual_height, 1));
  const render::FillVertex quad[4] = {{0, 0, 0}, {w, 0, 0}, {w, h, 0}, {0, h, 0}};
  const std::uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
  r->fill_quad_ = render::GpuBuffer::vertices(render::VertexLayout::Fill, sizeof(quad), quad);
  r->fill_indices_ = render::GpuBuffer::indices16(indices);
  return r;
}

FrameRenderer::~FrameRenderer() {
  // GL objects go before the context that RenderState owns.
  dump_target_.reset();
  prefix_target_.reset();
  window_picture_.reset();
  prim_renderer_.reset();
  fill_quad_ = {};
  fill_indices_ = {};
  state_.reset();
}

// [SECTION] frame steps

void FrameRenderer::update_target_size(double ui_scale) {
  auto [tw, th] = virtual_target_size(virtual_width_, virtual_height_, ui_scale);
  const auto& target = state_->window_target;
  if (target != nullptr && target->texture_width() == tw && target->texture_height() == th) return;
  state_->window_target.reset();
  state_->window_target = render::RenderTarget::create(*state_->gpu(), virtual_width_, virtual_height_, tw,
                                                       th, "Window RenderTarget");
  target_serial_ += 1;
  picture_in_window_copy_ = false;
  window_picture_.reset();
}

void FrameRenderer::release_graph_textures(MotionManager& scene) {
  std::vector<std::uint16_t> released = scene.take_released_graph_ids();
  prim_renderer_->release_graph_textures(released);
}

TextureIsCurrent FrameRenderer::texture_is_current() const {
  const GpuPrimRenderer* renderer = prim_renderer_.get();
  return [renderer](std::uint16_t id, std::uint64_t generation) {
    return renderer->texture_is_current(id, generation);
  };
}

CapturedFrame FrameRenderer::capture_thumbnail(std::uint32_t thumb_width, std::uint32_t thumb_height) {
  thumb_width = std::max<std::uint32_t>(thumb_width, 1);
  thumb_height = std::max<std::uint32_t>(thumb_height, 1);
  const render::RenderTarget& target = picture();
  CapturedFrame frame{target.read_pixels(), target.texture_width(), target.texture_height()};
  if (frame.width == thumb_width && frame.height == thumb_height) return frame;
  if (frame.pixels.size() != std::size_t{frame.width} * frame.height * 4) return frame;
  frame.pixels = resize_rgba_triangle(frame.pixels, frame.width, frame.height, thumb_width, thumb_height);
  frame.width = thumb_width;
  frame.height = thumb_height;
  return frame;
}

void FrameRenderer::capture_dissolve_snapshot_if_needed(const MotionManager& scene) {
  std::uint8_t kind = scene.dissolve.kind;
  if (kind != kDissolveMaskFadeIn && kind != kDissolveMaskFadeInOut) return;
  if (prim_renderer_->has_dissolve_snapshot_for(scene.dissolve.serial)) return;
  const render::RenderTarget& target = picture();
  prim_renderer_->set_dissolve_snapshot(scene, target.read_pixels(), target.texture_width(),
                                        target.texture_height());
}

void FrameRenderer::prepare(const MotionManager& scene, const SceneExtras& extras) {
  prim_renderer_->prepare_frame(scene, extras);
  fill1_active_ = false;
  fill2_active_ = false;
  const DissolveState& d = scene.dissolve;
  if (d.kind >= 1 && d.kind <= 3) {
    float a1 = d.progress;
    if (trace_enabled(TraceKind::Motion))
      trace_line(TraceKind::Motion, fmt::format("Global dissolve alpha: {}", a1));
    if (a1 > 0) {
      fill1_active_ = true;
      fill1_ = linear_fill(scene.colors.item(d.color_id), a1);
    }
  }
  if (scene.dissolve2.alpha > 0) {
    fill2_active_ = true;
    fill2_ = linear_fill(scene.colors.item(static_cast<std::uint8_t>(scene.dissolve2.color_index & 0xff)),
                         scene.dissolve2.alpha);
  }
}

void FrameRenderer::evict_uploaded_cpu_pixels(MotionManager& scene) {
  scene.evict_uploaded_cpu_pixels(texture_is_current());
}

void FrameRenderer::prepare_scene(MotionManager& scene, const SceneExtras& extras) {
  release_graph_textures(scene);
  capture_dissolve_snapshot_if_needed(scene);
  prepare(scene, extras);
  evict_uploaded_cpu_pixels(scene);
}

void FrameRenderer::sync_target() {
  if (!picture_in_window_copy_) return;
  state_->window_target->copy_from(*window_picture_);
  picture_in_window_copy_ = false;
}

bool FrameRenderer::window_pass_possible() const {
  const render::SurfaceConfiguration& surface = state_->surface();
  const render::RenderTarget& target = *state_->window_target;
  if (!window_pass_allowed_ || !state_->gpu()->has_clip_control()) return false;
  // The window's framebuffer blends in linear light and stores sRGB bytes as
  // the target does; on one without sRGB encoding the bytes would differ.
  if (surface.format != render::TextureFormat::Rgba8UnormSrgb) return false;
  // Texel for texel, without bars: the present would copy the target whole.
  const Letterbox box = Letterbox::fit(surface.width, surface.height, virtual_width_, virtual_height_);
  return box.ox == 0.0 && box.oy == 0.0 && target.texture_width() == surface.width &&
         target.texture_height() == surface.height;
}

render::RenderTarget& FrameRenderer::kept_prefix_target(render::TargetStorage storage) {
  if (!has_kept_prefix_target(storage)) {
    const render::RenderTarget& target = *state_->window_target;
    prefix_target_.reset();
    prefix_target_ = render::RenderTarget::create(*state_->gpu(), target.logical_width(),
                                                  target.logical_height(), target.texture_width(),
                                                  target.texture_height(), "velk kept prefix", storage);
    prefix_serial_ = target_serial_;
  }
  return *prefix_target_;
}

render::TargetStorage FrameRenderer::pass_storage() const {
  return window_pass_possible() ? render::TargetStorage::WindowBytes : render::TargetStorage::Srgb;
}

bool FrameRenderer::has_kept_prefix_target(render::TargetStorage storage) const {
  return prefix_target_ != nullptr && prefix_serial_ == target_serial_ &&
         prefix_target_->storage() == storage;
}

std::size_t FrameRenderer::warm_ups_left() const {
  return state_->warm_ups_left() + (has_kept_prefix_target(pass_storage()) ? 0 : 1);
}

bool FrameRenderer::warm_up_next() {
  if (state_->warm_ups_left() > 0) {
    state_->warm_up_next();
  } else if (!has_kept_prefix_target(pass_storage()) && state_->window_target != nullptr) {
    // What a target of another route or size kept is no longer there to use.
    prim_renderer_->keep_prefix(0);
    kept_prefix_target(pass_storage());
  }
  return warm_ups_left() > 0;
}

std::size_t FrameRenderer::usable_kept_prefix(render::TargetStorage storage) const {
  return has_kept_prefix_target(storage) ? prim_renderer_->kept_prefix() : 0;
}

// The draws from `start` on: the main tree up to `split`, the fills, then the
// custom_root tree. The fills follow the main tree: a cover in the custom_root
// tree hides them.
void FrameRenderer::draw_from(const render::RenderPass& pass, const render::Mat4& projection,
                              const std::optional<GpuPrimRenderer::Cover>& cover, std::size_t start,
                              std::size_t split, std::size_t count) {
  if (start < split) prim_renderer_->draw_range(pass, state_->sprite_pipeline(), projection, start, split);
  const bool fills_shown = !cover || cover->index < split;
  render::DrawMesh fill{&fill_quad_, &fill_indices_, 0, 6, 0, 1};
  if (fills_shown && fill1_active_) state_->fill_pipeline().draw(pass, fill, projection, fill1_);
  if (fills_shown && fill2_active_) state_->fill_pipeline().draw(pass, fill, projection, fill2_);
  if (count > std::max(start, split)) {
    prim_renderer_->draw_range(pass, state_->sprite_pipeline(), projection, std::max(start, split), count);
  }
}

void FrameRenderer::render_virtual_pass() {
  window_holds_picture_ = false;
  prim_renderer_->capture_prev_frame(picture());
  // Nothing changed since the picture was drawn: it is kept.
  const PassInputs inputs{target_serial_, fill1_active_, fill2_active_, fill1_, fill2_};
  if (drawn_inputs_ == inputs && prim_renderer_->matches_drawn()) {
    prim_renderer_->mark_kept();
    if (picture_in_window_copy_ && window_pass_possible()) {
      window_picture_->copy_to_window();
      window_holds_picture_ = true;
    }
    return;
  }
  const std::size_t count = prim_renderer_->draw_cmd_count();
  const std::size_t split = std::min(prim_renderer_->split(), count);
  const std::optional<GpuPrimRenderer::Cover> cover = prim_renderer_->find_cover(0, count);
  const bool copy_cover = cover && cover->copy && state_->window_target->texture_width() == virtual_width_ &&
                          state_->window_target->texture_height() == virtual_height_;
  if (window_pass_possible()) {
    render_window_pass(cover, copy_cover, split, count);
    return;
  }
  sync_target();
  render::RenderTarget& target = *state_->window_target;
  render::Mat4 projection = render::ortho_projection(target.logical_width(), target.logical_height());
  // The last draw that writes every pixel whatever the target held (an
  // opaque full-screen picture) hides the clear and every draw before it.
  // When it writes its texture's own bytes texel for texel (a full-screen
  // movie) they are copied in rather than drawn.
  const std::size_t first = !cover ? 0 : copy_cover ? cover->index + 1 : cover->index;
  // Copies between the target and the kept picture (the same size): the
  // stored bytes copied where the device can (a software rasterizer then
  // copies memory instead of drawing a blit).
  const auto copy_picture = [this](render::RenderTarget& to, const render::RenderTarget& from) {
    if (state_->gpu()->has_copy_image()) {
      to.copy_texels_from(from.bind_group().texture, 0, 0);
    } else {
      to.copy_from(from);
    }
  };
  // The kept picture of the first commands, when they are drawn alike again,
  // is copied in and only what follows them is drawn.
  const std::size_t kept = usable_kept_prefix(render::TargetStorage::Srgb);
  std::size_t start = first;
  if (kept > first) {
    copy_picture(target, *prefix_target_);
    start = kept;
  } else if (copy_cover) {
    target.copy_texels_from(cover->texture, cover->x, cover->y);
  }
  render::RenderPass pass = cover || start > first
                                ? target.begin_pass_keeping(render::TextureFormat::Rgba8UnormSrgb)
                                : target.begin_pass(render::ClearColor{0, 0, 0, 1});
  // The first commands the last frame drew alike are likely to stay: their
  // picture is kept for the next frames.
  const std::size_t keep = start == first ? prim_renderer_->stable_prefix(first) : 0;
  if (keep > start) {
    prim_renderer_->draw_range(pass, state_->sprite_pipeline(), projection, start, keep);
    copy_picture(kept_prefix_target(render::TargetStorage::Srgb), target);
    prim_renderer_->keep_prefix(keep);
    pass = target.begin_pass_keeping(render::TextureFormat::Rgba8UnormSrgb);
    start = keep;
  }
  draw_from(pass, projection, cover, start, split, count);
  target.mark_written();  // read-backs of this picture wait for the pass
  prim_renderer_->mark_drawn();
  drawn_inputs_ = inputs;
}

// The same steps as the pass into the target, on the window's framebuffer:
// its rows drawn top first with the target's rasterizer rules (upper-left
// origin, y mirrored), so every pixel gets the bytes the target would hold and
// the present would copy. The kept picture of the first draws and the finished
// picture are copied between the window and textures of the window's layout
// (memory copies on a software rasterizer); the present then has nothing to copy.
void FrameRenderer::render_window_pass(const std::optional<GpuPrimRenderer::Cover>& cover, bool copy_cover,
                                       std::size_t split, std::size_t count) {
  const render::RenderTarget& target = *state_->window_target;
  const std::uint32_t tw = target.texture_width(), th = target.texture_height();
  const auto begin = [&](bool clear) {
    return render::begin_render_pass(0, tw, th, true, render::TextureFormat::Rgba8UnormSrgb,
                                     clear ? std::optional(render::ClearColor{0, 0, 0, 1}) : std::nullopt);
  };
  const render::Mat4 projection = render::ortho_projection(target.logical_width(), target.logical_height());
  const std::size_t kept = usable_kept_prefix(render::TargetStorage::WindowBytes);
  const std::size_t first = !cover ? 0 : copy_cover ? cover->index + 1 : cover->index;
  std::size_t start = first;
  if (kept > first) {
    prefix_target_->copy_to_window();
    start = kept;
  } else if (copy_cover) {
    render::copy_texels_to_window(cover->texture, cover->x, cover->y, tw, th);
  }
  render::set_upper_left_origin(true);
  render::RenderPass pass = begin(!cover && start == first);
  const std::size_t keep = start == first ? prim_renderer_->stable_prefix(first) : 0;
  if (keep > start) {
    prim_renderer_->draw_range(pass, state_->sprite_pipeline(), projection, start, keep);
    kept_prefix_target(render::TargetStorage::WindowBytes).copy_from_window();
    prim_renderer_->keep_prefix(keep);
    pass = begin(false);
    start = keep;
  }
  draw_from(pass, projection, cover, start, split, count);
  render::set_upper_left_origin(false);
  // The picture for what reads it later (thumbnails, snapshots, dumps, the
  // previous frame) and for frames that keep it.
  if (window_picture_ == nullptr || window_picture_->texture_width() != tw ||
      window_picture_->texture_height() != th) {
    window_picture_.reset();
    window_picture_ =
        render::RenderTarget::create(*state_->gpu(), target.logical_width(), target.logical_height(), tw, th,
                                     "velk window picture", render::TargetStorage::WindowBytes);
  }
  window_picture_->copy_from_window();
  picture_in_window_copy_ = true;
  window_holds_picture_ = true;
  prim_renderer_->mark_drawn();
  drawn_inputs_ = PassInputs{target_serial_, fill1_active_, fill2_active_, fill1_, fill2_};
}

const render::RenderTarget& FrameRenderer::compose_dump_picture(const OverlayDraw& overlays) {
  const render::RenderTarget& picture = this->picture();
  if (dump_target_ == nullptr || dump_target_->logical_width() != picture.logical_width() ||
      dump_target_->logical_height() != picture.logical_height() ||
      dump_target_->texture_width() != picture.texture_width() ||
      dump_target_->texture_height() != picture.texture_height()) {
    dump_target_ =
        render::RenderTarget::create(*state_->gpu(), picture.logical_width(), picture.logical_height(),
                                     picture.texture_width(), picture.texture_height(), "velk dump target");
  }
  dump_target_->copy_from(picture);
  // Blended as the present pass blends them on the window's surface.
  const render::SurfaceConfiguration& surface = state_->surface();
  const render::RenderPass pass = dump_target_->begin_pass_keeping(surface.format);
  overlays(pass, state_->surface_sprite_pipeline(),
           window_to_virtual_matrix(surface.width, surface.height, virtual_width_, virtual_height_));
  dump_target_->mark_written();
  return *dump_target_;
}

void FrameRenderer::dump_frame_if_listed(std::uint64_t frame_index, const OverlayDraw& overlays) {
  auto path = frame_dump_path_if_listed(frame_index);
  if (!path) return;
  const render::RenderTarget& target = overlays ? compose_dump_picture(overlays) : picture();
  std::vector<std::uint8_t> pixels = target.read_pixels();
  std::uint32_t w = target.texture_width(), h = target.texture_height();
  if (pixels.size() < std::size_t{w} * h * 4) {
    VELK_WARN(kAppLog, "frame dump: readback size mismatch");
    return;
  }
  auto written = write_png_rgba(*path, pixels, w, h);
  if (written) {
    VELK_DEBUG(kAppLog, "frame dumped to {}", *path);
  } else {
    VELK_WARN(kAppLog, "frame dump to {} failed: {}", *path, written.error().display());
  }
}

PresentPass FrameRenderer::begin_present_pass() {
  const render::SurfaceConfiguration& surface = state_->surface();
  // Without bars the picture writes every pixel of the window: nothing to clear.
  const Letterbox box = Letterbox::fit(surface.width, surface.height, virtual_width_, virtual_height_);
  const bool no_bars = box.ox == 0.0 && box.oy == 0.0;
  PresentPass present{state_->begin_surface_pass(!no_bars && !window_holds_picture_),
                      render::ortho_projection(surface.width, surface.height),
                      letterbox_matrix(surface.width, surface.height, virtual_width_, virtual_height_)};
  // The pass drew this frame's picture into the window itself.
  if (window_holds_picture_) return present;
  // A picture kept as the window's bytes goes back as it is; a scaled present
  // samples the target.
  if (picture_in_window_copy_ && no_bars && picture().texture_width() == surface.width &&
      picture().texture_height() == surface.height) {
    picture().copy_to_window();
    return present;
  }
  sync_target();
  const render::RenderTarget& target = *state_->window_target;
  // The virtual picture is opaque: its pass clears to alpha 1, alpha blending
  // keeps a destination alpha of 1 and additive blending keeps the
  // destination's alpha. Blended over the cleared window it would give its
  // own bytes, so it is written without blending. Texel for texel (the window
  // has the target's size) that is a plain copy. When each texel becomes a
  // whole number of window pixels, from a whole pixel on, every pixel's
  // centre lies well inside one texel and the stored bytes are written as
  // they are; other scales keep the sRGB draw, whose texel choice at the
  // edges between texels the stored-bytes draw would not make alike.
  const auto whole = [](double value) { return value >= 1.0 && value == std::floor(value); };
  const bool whole_texels = whole(box.scale * box.vw / target.texture_width()) &&
                            whole(box.scale * box.vh / target.texture_height()) &&
                            box.ox == std::floor(box.ox) && box.oy == std::floor(box.oy);
  if (no_bars && target.texture_width() == surface.width && target.texture_height() == surface.height) {
    target.copy_to_window();
  } else if (whole_texels) {
    state_->surface_sprite_pipeline().draw_stored(present.pass, target.quad_mesh(), target.bind_group(),
                                                  present.picture_matrix);
  } else {
    state_->surface_sprite_pipeline().draw_opaque(present.pass, target.quad_mesh(), target.bind_group(),
                                                  present.picture_matrix);
  }
  return present;
}

void FrameRenderer::present() {
  state_->present();
  window_holds_picture_ = false;
}

void FrameRenderer::render_frame(MotionManager& scene, std::uint64_t frame_index, const SceneExtras& extras) {
  prepare_scene(scene, extras);
  render_virtual_pass();
  dump_frame_if_listed(frame_index);
  begin_present_pass();
  present();
}

}  // namespace velk::rendering
