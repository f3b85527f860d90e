// GPU images: GpuTexture (a sampled picture made from a CPU image, rewritten in
// place when the size is unchanged) and RenderTarget (a picture the renderer
// draws into, samples and reads back), both counted in the GPU memory counters.
// Every texture is stored top row first.
#pragma once

#include <epoxy/gl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "subsystem/resources/hzc1/cpu_image.hpp"
#include "velk_render/gpu_context.hpp"
#include "velk_render/pipelines.hpp"

namespace velk::render {

class GpuTexture {
 public:
  // The image must be at least 1 x 1 and complete; a side above the device's
  // largest texture is shrunk (nearest neighbour) to fit, with a warning, and
  // width()/height() keep the image's own size. None for an empty image.
  // `known_opaque`: the image's producer wrote every alpha 255, so they are
  // not looked at.
  static std::unique_ptr<GpuTexture> create(const GpuContext& gpu, const CpuImage& image,
                                            std::string_view label, TextureFormat format, bool nearest,
                                            bool known_opaque = false);
  ~GpuTexture();
  GpuTexture(const GpuTexture&) = delete;
  GpuTexture& operator=(const GpuTexture&) = delete;

  // False (nothing written) when the image's size differs from the texture's.
  bool write_pixels(const GpuContext& gpu, const CpuImage& image, bool known_opaque = false);

  BindGroup bind_group() const { return {texture_, nearest_}; }
  // Every texel's alpha is 255 (as last written).
  bool opaque() const { return opaque_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // The size of the GL texture (smaller than width x height when shrunk).
  std::uint32_t stored_width() const { return stored_width_; }
  std::uint32_t stored_height() const { return stored_height_; }
  const std::string& label() const { return label_; }

 private:
  GpuTexture() = default;
  void upload(const GpuContext& gpu, const CpuImage& image, bool initial, bool known_opaque);

  GLuint texture_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t stored_width_ = 0;
  std::uint32_t stored_height_ = 0;
  bool nearest_ = false;
  bool opaque_ = false;
  TextureFormat format_ = TextureFormat::Rgba8UnormSrgb;
  std::string label_;
};

struct Readback {
  GLuint buffer = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t unpadded_bytes_per_row = 0;
  std::uint32_t padded_bytes_per_row = 0;  // equal: GL packs rows tightly
};

// How a render target stores its texels.
enum class TargetStorage : std::uint8_t {
  // sRGB-encoded RGBA, drawn into with sRGB blending and sampled in linear light.
  Srgb,
  // The same encoded bytes kept as plain 8-bit BGRA, the layout of a window's
  // framebuffer: copies between it and the window are plain memory copies on
  // a software rasterizer. Only copied to and from and read back, never drawn
  // into or sampled.
  WindowBytes,
};

class RenderTarget {
 public:
  static std::unique_ptr<RenderTarget> create(const GpuContext& gpu, std::uint32_t logical_width,
                                              std::uint32_t logical_height, std::uint32_t texture_width,
                                              std::uint32_t texture_height, std::string_view label,
                                              TargetStorage storage = TargetStorage::Srgb);
  ~RenderTarget();
  RenderTarget(const RenderTarget&) = delete;
  RenderTarget& operator=(const RenderTarget&) = delete;

  BindGroup bind_group() const { return {texture_, true}; }
  GLuint framebuffer() const { return framebuffer_; }
  // The 6-vertex quad over (0, 0)-(logical size) that draws the target upright.
  DrawMesh quad_mesh() const { return {&quad_, nullptr, 0, 6, 0, 1}; }
  RenderPass begin_pass(ClearColor clear) const;
  // A pass that keeps the contents and writes them as `format` encodes: with
  // a linear format the stored bytes are blended as they are, as on a window
  // surface without sRGB encoding.
  RenderPass begin_pass_keeping(TextureFormat format) const;

  std::uint32_t logical_width() const { return logical_width_; }
  std::uint32_t logical_height() const { return logical_height_; }
  std::uint32_t texture_width() const { return texture_width_; }
  std::uint32_t texture_height() const { return texture_height_; }

  // Ends the GPU work that writes this target (a pass, a copy into it) with a
  // fence; read-backs wait for it. Mesa's llvmpipe does not make a read of a
  // texture wait for rasterizer threads still drawing into it once another
  // framebuffer is bound (the window's, for the present pass), so without
  // the fence a read-back early in the next frame (a dissolve snapshot, a
  // save thumbnail) could copy the picture from before the last pass.
  void mark_written();
  // Starts copying the texture into a pixel-pack buffer, after the work
  // marked by mark_written() has finished.
  Readback encode_readback() const;
  // Waits for the copy; RGBA8 rows top first, width x height x 4 bytes (sRGB-encoded).
  static std::vector<std::uint8_t> finish_readback(Readback& readback);
  // The whole copy in one call.
  std::vector<std::uint8_t> read_pixels() const;
  // Copies the whole texture of `source` (same texture size) into this target
  // and marks it written.
  void copy_from(const RenderTarget& source);
  // Copies the texture_width() x texture_height() texels at (x, y) of the
  // sRGB texture `texture`, which holds them, onto the whole target as they
  // are stored (needs GpuContext::has_copy_image()).
  void copy_texels_from(GLuint texture, std::uint32_t x, std::uint32_t y);
  // Copies the stored bytes of the whole texture onto the window's
  // framebuffer at its top left, texel for texel, rows turned over (the
  // window's first row is its bottom). Leaves the window's framebuffer bound
  // and sRGB encoding as it was.
  void copy_to_window() const;
  // The reverse: the window's framebuffer (its top left texture_width() x
  // texture_height() pixels) into the whole texture as stored, and marks it
  // written.
  void copy_from_window();
  TargetStorage storage() const { return storage_; }

 private:
  RenderTarget() = default;

  GLuint texture_ = 0;
  GLuint framebuffer_ = 0;
  GpuBuffer quad_;
  GLsync written_ = nullptr;  // the fence of the last marked write
  std::uint32_t logical_width_ = 0;
  std::uint32_t logical_height_ = 0;
  std::uint32_t texture_width_ = 1;
  std::uint32_t texture_height_ = 1;
  TargetStorage storage_ = TargetStorage::Srgb;
};

// A rectangle of a blit by its corners; y1 < y0 turns the rows over.
struct BlitRect {
  GLint x0, y0, x1, y1;
};

// Copies the stored bytes of `from` in framebuffer `read` onto `to` in
// framebuffer `draw` (0: the window's back buffer), nearest, with sRGB
// encoding off for the copy and then as it was. Leaves framebuffer 0 bound.
void blit_stored_bytes(GLuint read, BlitRect from, GLuint draw, BlitRect to);

// Copies the width x height texels at (x, y) of `texture` onto the window's
// framebuffer at its top left as they are stored (rows top first), as
// RenderTarget::copy_to_window does. Leaves the window's framebuffer bound
// and sRGB encoding as it was.
void copy_texels_to_window(GLuint texture, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                           std::uint32_t height);

// Reads the window's back buffer (before presentation) as RGBA8 rows top first.
std::vector<std::uint8_t> read_surface_pixels(std::uint32_t width, std::uint32_t height);

}  // namespace velk::render
