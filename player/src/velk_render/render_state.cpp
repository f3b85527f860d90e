#include "velk_render/render_state.hpp"

#include "utils/logger.hpp"

namespace velk::render {

namespace {

// The surface's format: sRGB when the window's framebuffer encodes sRGB.
TextureFormat query_surface_format() {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  GLint encoding = GL_LINEAR;
  glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_BACK_LEFT,
                                        GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING, &encoding);
  if (glGetError() != GL_NO_ERROR) encoding = GL_LINEAR;
  return encoding == GL_SRGB ? TextureFormat::Rgba8UnormSrgb : TextureFormat::Rgba8Unorm;
}

}  // namespace

Result<std::unique_ptr<RenderState>> RenderState::create(SDL_Window* window, std::uint32_t virtual_width,
                                                         std::uint32_t virtual_height) {
  if (window == nullptr) return fail(ErrorKind::InvalidArgument, "no window for the surface");
  SDL_GLContext context = SDL_GL_CreateContext(window);
  if (context == nullptr) return fail(ErrorKind::Unsupported, "Failed to create device: {}", SDL_GetError());
  std::unique_ptr<RenderState> state(new RenderState());
  state->window_ = window;
  state->context_ = context;
  SDL_GL_MakeCurrent(window, context);
  auto gpu = GpuContext::create_for_current_context();
  if (!gpu) return std::unexpected(gpu.error());
  state->gpu_ = *gpu;

  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(window, &w, &h);
  state->surface_.format = query_surface_format();
  state->configure_surface(static_cast<std::uint32_t>(w < 0 ? 0 : w),
                           static_cast<std::uint32_t>(h < 0 ? 0 : h));
  if (SDL_GL_SetSwapInterval(1) != 0) VELK_WARN("velk::velk_render", "vsync unavailable: {}", SDL_GetError());

  // The pipelines compile their programs at their first draws (an empty
  // game needs only the present pass's); both sprite pipelines share theirs.
  auto programs = std::make_shared<SpritePrograms>();
  auto sprite = SpritePipeline::create(state->gpu_, TextureFormat::Rgba8UnormSrgb, programs);
  if (!sprite) return std::unexpected(sprite.error());
  state->sprite_pipeline_ = std::move(*sprite);
  auto surface_sprite = SpritePipeline::create(state->gpu_, state->surface_.format, programs);
  if (!surface_sprite) return std::unexpected(surface_sprite.error());
  state->surface_sprite_pipeline_ = std::move(*surface_sprite);
  auto fill = FillPipeline::create();
  if (!fill) return std::unexpected(fill.error());
  state->fill_pipeline_ = std::move(*fill);

  state->window_target = RenderTarget::create(*state->gpu_, virtual_width, virtual_height, virtual_width,
                                              virtual_height, "Window RenderTarget");
  return state;
}

RenderState::~RenderState() {
  // GL objects go before the context that owns them.
  window_target.reset();
  sprite_pipeline_ = {};
  surface_sprite_pipeline_ = {};
  fill_pipeline_ = {};
  gpu_.reset();
  if (context_ != nullptr) SDL_GL_DeleteContext(context_);
}

void RenderState::configure_surface(std::uint32_t width, std::uint32_t height) {
  surface_.width = width == 0 ? 1 : width;
  surface_.height = height == 0 ? 1 : height;
}

RenderPass RenderState::begin_surface_pass(bool clear) const {
  return begin_render_pass(0, surface_.width, surface_.height, false, surface_.format,
                           clear ? std::optional<ClearColor>(ClearColor{}) : std::nullopt);
}

void RenderState::present() const { SDL_GL_SwapWindow(window_); }

}  // namespace velk::render
