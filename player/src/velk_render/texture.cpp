/*
 * Uploads CPU images into sampled GL textures and manages the offscreen colour targets that are
 * drawn into, copied to and from the window, and read back. Image data is brought to RGBA8, shrunk
 * to the device limit if needed, and then handed to GL. Targets pair a texture with a framebuffer,
 * and a fence set after writing is what a later read-back waits on. Both classes add to shared
 * atomic counters on creation and subtract the same amounts on destruction. Textures keep their
 * top row first while the window's first row is its bottom, so window copies turn the rows over.
 */
#include "velk_render/texture.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"
#include "velk_render/gpu_counters.hpp"

namespace velk::render {

namespace {

constexpr std::string_view kLog = "velk::velk_render";

// Either way the bytes uploaded are the same; the sRGB format makes GL decode them to linear
// values when sampled.
GLenum internal_format(TextureFormat format) {
  return format == TextureFormat::Rgba8UnormSrgb ? GL_SRGB8_ALPHA8 : GL_RGBA8;
}

// Nearest-neighbour shrink of RGBA8 pixels to fit `max_side`.
std::vector<std::uint8_t> shrink_rgba(const std::vector<std::uint8_t>& src, std::uint32_t w, std::uint32_t h,
                                      std::uint32_t out_w, std::uint32_t out_h) {
  // `src` must hold w * h * 4 bytes. Each output texel takes the source texel at floor(x * w /
  // out_w): shrinking 5 columns to 2 picks columns 0 and 2. As x stays below out_w, the result
  // stays below w, and the 64-bit product keeps large sides from wrapping.
  std::vector<std::uint8_t> out(std::size_t{out_w} * out_h * 4);
  for (std::uint32_t y = 0; y < out_h; ++y) {
    std::uint64_t sy = std::uint64_t{y} * h / out_h;
    for (std::uint32_t x = 0; x < out_w; ++x) {
      std::uint64_t sx = std::uint64_t{x} * w / out_w;
      std::memcpy(&out[(std::size_t{y} * out_w + x) * 4], &src[(sy * w + sx) * 4], 4);
    }
  }
  return out;
}

// Each side is limited on its own, so the proportions may change: with a limit of 4096, 10000x100
// is stored as 4096x100.
std::uint32_t fit_side(std::uint32_t side, std::uint32_t max_side) {
  return side > max_side ? max_side : side;
}

}  // namespace

// [SECTION] GpuTexture

std::unique_ptr<GpuTexture> GpuTexture::create(const GpuContext& gpu, const CpuImage& image,
                                               std::string_view label, TextureFormat format, bool nearest,
                                               bool known_opaque) {
  // Checked before any GL object or counter is touched, so this return has nothing to undo.
  if (image.width == 0 || image.height == 0 || !image.is_complete()) {
    VELK_WARN_REPEATED(kLog, "texture {}: image of {}x{} cannot become a texture", label, image.width,
                       image.height);
    return nullptr;
  }
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<GpuTexture> t(new GpuTexture());
  t->width_ = image.width;
  t->height_ = image.height;
  t->nearest_ = nearest;
  t->format_ = format;
  t->label_ = std::string(label);
  std::uint32_t max_side = gpu.max_texture_dimension_2d();
  t->stored_width_ = fit_side(image.width, max_side);
  t->stored_height_ = fit_side(image.height, max_side);
  if (t->stored_width_ != image.width || t->stored_height_ != image.height) {
    VELK_WARN_REPEATED(kLog, "texture {}: {}x{} exceeds the GPU limit of {}, shrunk to {}x{}", label,
                       image.width, image.height, max_side, t->stored_width_, t->stored_height_);
  }
  glGenTextures(1, &t->texture_);
  t->upload(gpu, image, true, known_opaque);
  GpuCounters& c = gpu_counters();
  c.gpu_textures_made.fetch_add(1, std::memory_order_relaxed);
  // Counts the image's own size, not the stored one. The destructor subtracts the same expression,
  // so the two must change together or the total drifts.
  c.gpu_texture_bytes.fetch_add(std::uint64_t{t->width_} * t->height_ * 4, std::memory_order_relaxed);
  c.gpu_texture_count.fetch_add(1, std::memory_order_relaxed);
  return t;
}

// Serves both creation and rewriting. `initial` allocates the storage; later calls fill the same
// storage and rely on width_, height_ and the stored size being unchanged. Leaves this texture
// bound to GL_TEXTURE_2D.
void GpuTexture::upload(const GpuContext&, const CpuImage& image, bool initial, bool known_opaque) {
  std::vector<std::uint8_t> converted;
  // Points at whichever buffer is current, so an RGBA8 image that fits is uploaded without a copy.
  // `converted` and `shrunk` are declared outside the branches because the pointer must stay valid
  // until the GL call.
  const std::vector<std::uint8_t>* rgba = &image.pixels;
  if (image.layout != PixelLayout::Rgba8) {
    converted = image.to_rgba8();
    rgba = &converted;
  }
  std::vector<std::uint8_t> shrunk;
  if (stored_width_ != width_ || stored_height_ != height_) {
    shrunk = shrink_rgba(*rgba, width_, height_, stored_width_, stored_height_);
    rgba = &shrunk;
  }
  opaque_ = true;
  if (!known_opaque) {
    // Alpha is every fourth byte, starting at index 3, and the scan stops at the first value below
    // 255. It runs after shrinking, so the flag describes the texels stored, not source pixels
    // that were dropped.
    for (std::size_t i = 3; i < rgba->size() && opaque_; i += 4) opaque_ = (*rgba)[i] == 255;
  }
  glBindTexture(GL_TEXTURE_2D, texture_);
  if (initial) {
    // Only level 0 is ever filled. With GL's default level range, a mipmapping filter would find
    // the texture incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal_format(format_)),
                 static_cast<GLsizei>(stored_width_), static_cast<GLsizei>(stored_height_), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, rgba->data());
  } else {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(stored_width_),
                    static_cast<GLsizei>(stored_height_), GL_RGBA, GL_UNSIGNED_BYTE, rgba->data());
  }
}

bool GpuTexture::write_pixels(const GpuContext& gpu, const CpuImage& image, bool known_opaque) {
  if (image.width != width_ || image.height != height_ || !image.is_complete()) return false;
  // The product is formed in 64 bits and capped at the 32-bit maximum, which matters only for
  // widths above 1073741823.
  std::uint64_t row =
      std::min<std::uint64_t>(std::uint64_t{width_} * 4, std::numeric_limits<std::uint32_t>::max());
  gpu_counters().gpu_upload_bytes.fetch_add(std::uint64_t{height_} * row, std::memory_order_relaxed);
  upload(gpu, image, false, known_opaque);
  return true;
}

GpuTexture::~GpuTexture() {
  GpuCounters& c = gpu_counters();
  c.gpu_texture_bytes.fetch_sub(std::uint64_t{width_} * height_ * 4, std::memory_order_relaxed);
  c.gpu_texture_count.fetch_sub(1, std::memory_order_relaxed);
  // GL deletes names in the current context, so a texture has to be destroyed while its context is
  // current.
  if (texture_ != 0) glDeleteTextures(1, &texture_);
}

// [SECTION] RenderTarget

std::unique_ptr<RenderTarget> RenderTarget::create(const GpuContext& gpu, std::uint32_t logical_width,
                                                   std::uint32_t logical_height, std::uint32_t texture_width,
                                                   std::uint32_t texture_height, std::string_view label,
                                                   TargetStorage storage) {
  std::unique_ptr<RenderTarget> t(new RenderTarget());
  t->storage_ = storage;
  t->logical_width_ = logical_width;
  t->logical_height_ = logical_height;
  std::uint32_t max_side = gpu.max_texture_dimension_2d();
  // A requested side of 0 becomes 1, so the framebuffer always has a texel to attach. That raise
  // is silent; the warning below covers only sides that were cut down.
  t->texture_width_ = std::clamp<std::uint32_t>(texture_width, 1, max_side);
  t->texture_height_ = std::clamp<std::uint32_t>(texture_height, 1, max_side);
  if (t->texture_width_ < texture_width || t->texture_height_ < texture_height) {
    VELK_WARN_REPEATED(kLog, "render target {}: {}x{} exceeds the GPU limit of {}, clamped", label,
                       texture_width, texture_height, max_side);
  }
  glGenTextures(1, &t->texture_);
  glBindTexture(GL_TEXTURE_2D, t->texture_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  if (storage == TargetStorage::WindowBytes) {
    // The unsized format with the window's own upload layout lets the driver
    // pick the window's storage (Mesa: B8G8R8A8), so that blits to and from
    // the window need no conversion.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(t->texture_width_),
                 static_cast<GLsizei>(t->texture_height_), 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
  } else {
    // The null pointer allocates without filling, so the contents are undefined until the first
    // clear or copy.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, static_cast<GLsizei>(t->texture_width_),
                 static_cast<GLsizei>(t->texture_height_), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  }
  glGenFramebuffers(1, &t->framebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, t->framebuffer_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t->texture_, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);

  // A zero logical side still gives a quad with area, though logical_width() and logical_height()
  // go on returning 0.
  float w = static_cast<float>(logical_width == 0 ? 1 : logical_width);
  float h = static_cast<float>(logical_height == 0 ? 1 : logical_height);
  // Two triangles. The last two numbers of each vertex are the texture coordinates: v is 0 at y =
  // 0 and 1 at y = h, so the first stored row lands at y = 0.
  const SpriteVertex quad[6] = {
      {0, h, 0, 1, 1, 1, 1, 0, 1}, {0, 0, 0, 1, 1, 1, 1, 0, 0}, {w, h, 0, 1, 1, 1, 1, 1, 1},
      {w, h, 0, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 1, 1, 1, 1, 0, 0}, {w, 0, 0, 1, 1, 1, 1, 1, 0},
  };
  t->quad_ = GpuBuffer::vertices(VertexLayout::Sprite, sizeof(quad), quad);

  GpuCounters& c = gpu_counters();
  c.render_target_bytes.fetch_add(std::uint64_t{t->texture_width_} * t->texture_height_ * 4,
                                  std::memory_order_relaxed);
  c.render_target_count.fetch_add(1, std::memory_order_relaxed);
  return t;
}

RenderTarget::~RenderTarget() {
  GpuCounters& c = gpu_counters();
  c.render_target_bytes.fetch_sub(std::uint64_t{texture_width_} * texture_height_ * 4,
                                  std::memory_order_relaxed);
  c.render_target_count.fetch_sub(1, std::memory_order_relaxed);
  if (written_ != nullptr) glDeleteSync(written_);
  if (framebuffer_ != 0) glDeleteFramebuffers(1, &framebuffer_);
  if (texture_ != 0) glDeleteTextures(1, &texture_);
}

// A fence covers the commands issued before it, so call this after the last write. One fence is
// enough: a newer one also covers everything the replaced one did.
void RenderTarget::mark_written() {
  if (written_ != nullptr) glDeleteSync(written_);
  written_ = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
}

// The pass receives only the framebuffer and its size, so it cannot set the fence; mark_written()
// has to be called once the drawing is done.
RenderPass RenderTarget::begin_pass(ClearColor clear) const {
  return begin_render_pass(framebuffer_, texture_width_, texture_height_, true, TextureFormat::Rgba8UnormSrgb,
                           clear);
}

// The empty clear colour is what keeps the old contents.
RenderPass RenderTarget::begin_pass_keeping(TextureFormat format) const {
  return begin_render_pass(framebuffer_, texture_width_, texture_height_, true, format, std::nullopt);
}

// The caller owns the returned buffer and must hand it to finish_readback(), which deletes it. The
// fence is kept after the wait, so a further read-back finds it already signalled and goes on at
// once.
Readback RenderTarget::encode_readback() const {
  if (written_ != nullptr) {
    // Flushes the fence's commands and waits; a time-out (a hung driver) lets
    // the copy go ahead as it would without the fence.
    constexpr GLuint64 kWaitNs = 5'000'000'000;
    glClientWaitSync(written_, GL_SYNC_FLUSH_COMMANDS_BIT, kWaitNs);
  }
  Readback r;
  r.width = texture_width_;
  r.height = texture_height_;
  r.unpadded_bytes_per_row = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{texture_width_} * 4, std::numeric_limits<std::uint32_t>::max()));
  r.padded_bytes_per_row = r.unpadded_bytes_per_row;
  glGenBuffers(1, &r.buffer);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, r.buffer);
  glBufferData(GL_PIXEL_PACK_BUFFER,
               static_cast<GLsizeiptr>(std::uint64_t{r.padded_bytes_per_row} * r.height), nullptr,
               GL_STREAM_READ);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  // With a pixel-pack buffer bound, the null pointer means offset 0 in that buffer, so the call
  // can return before the copy is done. Row 0 is the top row here, so no turning over is needed.
  glReadPixels(0, 0, static_cast<GLsizei>(r.width), static_cast<GLsizei>(r.height), GL_RGBA, GL_UNSIGNED_BYTE,
               nullptr);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return r;
}

// Mapping the buffer for reading is what waits for the copy. The handle is zeroed at the end, so a
// second call with the same Readback returns an empty vector.
std::vector<std::uint8_t> RenderTarget::finish_readback(Readback& readback) {
  std::vector<std::uint8_t> out;
  if (readback.height != 0 && readback.unpadded_bytes_per_row != 0 && readback.buffer != 0) {
    std::size_t row = readback.unpadded_bytes_per_row;
    glBindBuffer(GL_PIXEL_PACK_BUFFER, readback.buffer);
    const auto* mapped = static_cast<const std::uint8_t*>(glMapBufferRange(
        GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(row * readback.height), GL_MAP_READ_BIT));
    if (mapped == nullptr) {
      std::fprintf(stderr, "buffer map failed\n");
      std::abort();
    }
    out.resize(row * readback.height);
    for (std::uint32_t r = 0; r < readback.height; ++r) {
      std::memcpy(&out[row * r], mapped + std::size_t{readback.padded_bytes_per_row} * r, row);
    }
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  }
  // Outside the size check, so the buffer of an empty read-back is freed too.
  if (readback.buffer != 0) glDeleteBuffers(1, &readback.buffer);
  readback.buffer = 0;
  return out;
}

std::vector<std::uint8_t> RenderTarget::read_pixels() const {
  Readback r = encode_readback();
  return finish_readback(r);
}

void blit_stored_bytes(GLuint read, BlitRect from, GLuint draw, BlitRect to) {
  const GLboolean encode = glIsEnabled(GL_FRAMEBUFFER_SRGB);
  // With this enabled, GL would convert between linear and sRGB values during the blit instead of
  // moving the bytes as stored.
  glDisable(GL_FRAMEBUFFER_SRGB);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, read);
  // The read buffer is state of the bound framebuffer, so it is chosen after the bind.
  if (read == 0) glReadBuffer(GL_BACK);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw);
  glBlitFramebuffer(from.x0, from.y0, from.x1, from.y1, to.x0, to.y0, to.x1, to.y1, GL_COLOR_BUFFER_BIT,
                    GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (encode == GL_TRUE) glEnable(GL_FRAMEBUFFER_SRGB);
}

void RenderTarget::copy_from(const RenderTarget& source) {
  // The smaller size keeps the blit inside both textures. From 640x480 into 800x600, only the
  // 640x480 corner at row 0 changes.
  const auto w = static_cast<GLint>(std::min(texture_width_, source.texture_width_));
  const auto h = static_cast<GLint>(std::min(texture_height_, source.texture_height_));
  blit_stored_bytes(source.framebuffer_, {0, 0, w, h}, framebuffer_, {0, 0, w, h});
  mark_written();
}

void RenderTarget::copy_texels_from(GLuint texture, std::uint32_t x, std::uint32_t y) {
  // Copies raw texels between the two textures without a framebuffer, so neither sRGB state nor
  // the framebuffer bindings play a part. The size comes from this target, so `texture` must reach
  // at least x + texture_width_ and y + texture_height_.
  glCopyImageSubData(texture, GL_TEXTURE_2D, 0, static_cast<GLint>(x), static_cast<GLint>(y), 0, texture_,
                     GL_TEXTURE_2D, 0, 0, 0, 0, static_cast<GLsizei>(texture_width_),
                     static_cast<GLsizei>(texture_height_), 1);
}

void RenderTarget::copy_to_window() const {
  const auto w = static_cast<GLint>(texture_width_);
  const auto h = static_cast<GLint>(texture_height_);
  // The swapped y values turn the rows over: with h = 720, texture row 0 lands on window row 719.
  blit_stored_bytes(framebuffer_, {0, 0, w, h}, 0, {0, h, w, 0});
}

void RenderTarget::copy_from_window() {
  const auto w = static_cast<GLint>(texture_width_);
  const auto h = static_cast<GLint>(texture_height_);
  // Here the source rectangle is the swapped one, so window row h - 1 becomes texture row 0.
  blit_stored_bytes(0, {0, h, w, 0}, framebuffer_, {0, 0, w, h});
  mark_written();
}

void copy_texels_to_window(GLuint texture, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                           std::uint32_t height) {
  // A blit reads from a framebuffer, not a texture, so a temporary one wraps `texture`. Deleting
  // it afterwards leaves the texture itself alone.
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  const auto x0 = static_cast<GLint>(x);
  const auto y0 = static_cast<GLint>(y);
  const auto w = static_cast<GLint>(width);
  const auto h = static_cast<GLint>(height);
  blit_stored_bytes(framebuffer, {x0, y0, x0 + w, y0 + h}, 0, {0, h, w, 0});
  glDeleteFramebuffers(1, &framebuffer);
}

std::vector<std::uint8_t> read_surface_pixels(std::uint32_t width, std::uint32_t height) {
  std::size_t row = std::size_t{width} * 4;
  std::vector<std::uint8_t> bottom_up(row * height);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glReadBuffer(GL_BACK);
  // No pixel-pack buffer may be bound here, or GL would take the pointer as an offset into it; the
  // read-back functions above unbind theirs for this reason.
  glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
               bottom_up.data());
  std::vector<std::uint8_t> out(bottom_up.size());
  for (std::uint32_t y = 0; y < height; ++y) {
    // GL returns the window's bottom row first. With height 3, output row 0 comes from row 2 and
    // output row 2 from row 0.
    std::memcpy(&out[row * y], &bottom_up[row * (height - 1 - y)], row);
  }
  return out;
}

}  // namespace velk::render
