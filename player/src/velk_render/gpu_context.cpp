/*
 * Prepares an OpenGL context for the renderer and opens passes on it. The window attributes must
 * be set before the window exists, and a context must be current before the device object is
 * created, because that step queries limits and extensions and makes the shared samplers. It also
 * sets context-wide state, such as tight pixel rows and no scissor, that later passes rely on and
 * do not set again.
 */
#include "velk_render/gpu_context.hpp"

namespace velk::render {

void set_gl_window_attributes() {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_FRAMEBUFFER_SRGB_CAPABLE, 1);
  SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
  // No depth or stencil planes are requested: depth testing is switched off at creation and a pass
  // clears colour alone.
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
}

Result<std::shared_ptr<GpuContext>> GpuContext::create_for_current_context() {
  if (SDL_GL_GetCurrentContext() == nullptr) return fail(ErrorKind::Unsupported, "Failed to create device");
  // epoxy encodes the version as major * 10 + minor, so 3.3 is 33 and 4.5 is 45.
  if (epoxy_gl_version() < 33) {
    return fail(ErrorKind::Unsupported, "Failed to create device: OpenGL {} is below 3.3",
                epoxy_gl_version());
  }
  std::shared_ptr<GpuContext> ctx(new GpuContext());
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  // If the query leaves max_size at 0, the limit falls back to 2048.
  ctx->max_texture_2d_ = static_cast<std::uint32_t>(max_size > 0 ? max_size : 2048);
  ctx->srgb_decode_control_ = epoxy_has_gl_extension("GL_EXT_texture_sRGB_decode");
  ctx->copy_image_ = epoxy_gl_version() >= 43 || epoxy_has_gl_extension("GL_ARB_copy_image");
  ctx->clip_control_ = epoxy_gl_version() >= 45 || epoxy_has_gl_extension("GL_ARB_clip_control");
  for (int nearest = 0; nearest < 2; ++nearest) {
    for (int decode = 0; decode < 2; ++decode) {
      GLuint s = 0;
      glGenSamplers(1, &s);
      GLint filter = nearest ? GL_NEAREST : GL_LINEAR;
      glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, filter);
      glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, filter);
      glSamplerParameteri(s, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glSamplerParameteri(s, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      glSamplerParameteri(s, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
      glSamplerParameterf(s, GL_TEXTURE_MIN_LOD, 0.0f);
      glSamplerParameterf(s, GL_TEXTURE_MAX_LOD, 32.0f);
      // Without the extension this parameter would be an invalid enum, so both decode variants
      // then behave alike and the texture's format decides.
      if (ctx->srgb_decode_control_) {
        glSamplerParameteri(s, GL_TEXTURE_SRGB_DECODE_EXT, decode ? GL_DECODE_EXT : GL_SKIP_DECODE_EXT);
      }
      ctx->samplers_[nearest][decode] = s;
    }
  }
  // GL's default alignment of 4 expects padded rows: a 3-byte row would take 4 bytes. With 1,
  // uploads and read-backs use tightly packed rows.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_SCISSOR_TEST);
  return ctx;
}

GpuContext::~GpuContext() {
  // GL calls need a current context, so the samplers are left alone when there is none.
  if (SDL_GL_GetCurrentContext() == nullptr) return;
  for (auto& row : samplers_) glDeleteSamplers(2, row);
}

GLuint GpuContext::sampler(bool nearest, bool decode) const {
  return samplers_[nearest ? 1 : 0][decode ? 1 : 0];
}

void set_upper_left_origin(bool upper_left) {
  glClipControl(upper_left ? GL_UPPER_LEFT : GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
}

RenderPass begin_render_pass(GLuint framebuffer, std::uint32_t width, std::uint32_t height, bool flip_y,
                             TextureFormat format, std::optional<ClearColor> clear) {
  // A zero side becomes 1, so the returned pass and the viewport agree and later divisions by the
  // size are defined.
  RenderPass pass{width < 1 ? 1u : width, height < 1 ? 1u : height, flip_y, format};
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glViewport(0, 0, static_cast<GLsizei>(pass.width), static_cast<GLsizei>(pass.height));
  if (format == TextureFormat::Rgba8UnormSrgb) {
    glEnable(GL_FRAMEBUFFER_SRGB);
  } else {
    glDisable(GL_FRAMEBUFFER_SRGB);
  }
  // glClear obeys the colour mask, so a mask left by earlier drawing would keep channels from
  // being cleared.
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  if (clear) {
    glClearColor(clear->r, clear->g, clear->b, clear->a);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  return pass;
}

}  // namespace velk::render
