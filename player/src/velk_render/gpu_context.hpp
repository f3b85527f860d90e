// The GPU device, its queue and the presentation surface, mapped onto OpenGL 3.3
// core through SDL2 and libepoxy.
//
// How the WebGPU-style objects the renderer speaks of land on GL:
//   device + queue      one GL context, current on the main thread; queue writes
//                       are immediate glTex(Sub)Image / glBufferSubData calls
//   surface             the window's default framebuffer; FIFO presentation is
//                       SDL_GL_SwapWindow with a swap interval of 1 (vsync)
//   bind group          a texture name plus one of the shared sampler objects
//                       (the texture bind group layout has no GL counterpart)
//   push constants      one 80-byte std140 uniform block, rewritten per draw
//   command encoder     none: GL records immediately; read-backs go through a
//                       pixel-pack buffer that finish_readback maps
//   render pass         a bound framebuffer, viewport and clear; offscreen
//                       targets are drawn with y flipped so that row 0 of every
//                       texture is the picture's top row, as WebGPU stores it
#pragma once

#include <SDL.h>
#include <epoxy/gl.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "utils/error.hpp"

namespace velk::render {

enum class TextureFormat : std::uint8_t {
  Rgba8UnormSrgb,  // stored sRGB-encoded, sampled and blended in linear light
  Rgba8Unorm,      // a window surface without sRGB encoding
};

// SDL GL attributes for a window velk draws into: 3.3 core, double-buffered,
// sRGB-capable. Call before SDL_CreateWindow (with SDL_WINDOW_OPENGL).
void set_gl_window_attributes();

// The device: the GL context and what the renderer needs to know about it.
class GpuContext {
 public:
  // Takes the GL context that is current on this thread (owned by the caller).
  static Result<std::shared_ptr<GpuContext>> create_for_current_context();
  ~GpuContext();
  GpuContext(const GpuContext&) = delete;
  GpuContext& operator=(const GpuContext&) = delete;

  // The largest 2D texture side the device accepts.
  std::uint32_t max_texture_dimension_2d() const { return max_texture_2d_; }
  // Shared sampler objects: clamp to edge, no mipmaps; `decode` false skips the
  // sRGB decode (a surface without sRGB encoding shows the stored bytes).
  GLuint sampler(bool nearest, bool decode) const;
  bool has_srgb_decode_control() const { return srgb_decode_control_; }
  // glCopyImageSubData is there (GL 4.3 or ARB_copy_image).
  bool has_copy_image() const { return copy_image_; }
  // glClipControl is there (GL 4.5 or ARB_clip_control).
  bool has_clip_control() const { return clip_control_; }

 private:
  GpuContext() = default;

  std::uint32_t max_texture_2d_ = 0;
  bool srgb_decode_control_ = false;
  bool copy_image_ = false;
  bool clip_control_ = false;
  GLuint samplers_[2][2] = {{0, 0}, {0, 0}};  // [nearest][decode]
};

// What a draw binds at group 0: a texture and its filter.
struct BindGroup {
  GLuint texture = 0;
  bool nearest = false;
};

// The pass being recorded: its size and whether y is flipped (offscreen targets).
struct RenderPass {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  bool flip_y = false;
  TextureFormat format = TextureFormat::Rgba8UnormSrgb;
};

struct ClearColor {
  float r = 0.0f, g = 0.0f, b = 0.0f, a = 1.0f;
};

// Draws that follow put window row 0 at the top (true) or at the bottom (false,
// GL's default), with the rasterizer's rules as for an offscreen target: a
// pass on the window with flip_y then rasterizes exactly as one on a target
// of its size. Needs GpuContext::has_clip_control().
void set_upper_left_origin(bool upper_left);

// Binds `framebuffer` (0: the window), sets viewport and sRGB encoding, and
// clears to `clear`; without one the contents are kept.
RenderPass begin_render_pass(GLuint framebuffer, std::uint32_t width, std::uint32_t height, bool flip_y,
                             TextureFormat format, std::optional<ClearColor> clear);

}  // namespace velk::render
