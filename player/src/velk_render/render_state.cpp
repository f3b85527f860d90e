#include "velk_render/render_state.hpp"

#include <algorithm>
#include <array>

#include "utils/logger.hpp"

namespace velk::render {

// What the warm-up draws with: a triangle wholly outside clip space (the
// rasterizer builds the state's shader, then clips every fragment away) and
// textures of the format the frames sample, in the kinds of size a software
// rasterizer builds apart: not a power of two, a power of two, and the
// one-texel white of tiles. The copies between the targets and the window
// (a blit draws with a shader of its own for each pair of layouts) go
// between small targets of their own, no pixel of which is ever shown.
struct RenderState::WarmUp {
  GpuBuffer sprite_vertices;
  GpuBuffer fill_vertices;
  std::unique_ptr<GpuTexture> picture;  // 3 x 3
  std::unique_ptr<GpuTexture> square;   // 4 x 4
  std::unique_ptr<GpuTexture> texel;    // 1 x 1
  std::unique_ptr<RenderTarget> srgb;   // 3 x 3, as the virtual target
  std::unique_ptr<RenderTarget> bytes;  // 3 x 3, as the window's bytes
  std::unique_ptr<RenderTarget> bytes_copy;
};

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
  warm_up_.reset();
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

// [SECTION] warm-up

namespace {

enum class WarmUpDraw : std::uint8_t {
  Alpha,
  Additive,
  Opaque,
  Fill,
  Stored,
  Picture,
  Dialog,
  // The copies: the window's bytes back into the target (a window leaving
  // the picture's size), a picture into the window's bytes and the window's
  // bytes into the window or back, rows turned over (a window coming back
  // to the picture's size).
  CopyIntoTarget,
  CopyIntoWindow,
  CopyWindowBytes,
};

// The sampled texture: a size that is not a power of two, one that is, one texel.
enum class WarmUpSize : std::uint8_t { Other, Power, Texel };

struct WarmUpStep {
  WarmUpDraw draw;
  bool nearest;
  WarmUpSize size;
  // The virtual pass drawn straight into a window of its size (a framebuffer
  // of another layout, rows top first): a state of its own.
  bool window = false;
};

// The virtual pass's states first (sprites, text, tiles, fades), then the
// present pass's (the scaled picture, the dialogs), then the copies a change
// of the window's size meets.
constexpr std::array<WarmUpStep, 20> kTargetWarmUpSteps = {{
    {WarmUpDraw::Alpha, false, WarmUpSize::Other},
    {WarmUpDraw::Alpha, true, WarmUpSize::Other},
    {WarmUpDraw::Alpha, true, WarmUpSize::Texel},
    {WarmUpDraw::Alpha, true, WarmUpSize::Power},
    {WarmUpDraw::Opaque, true, WarmUpSize::Other},
    {WarmUpDraw::Fill, false, WarmUpSize::Other},
    {WarmUpDraw::Additive, false, WarmUpSize::Other},
    {WarmUpDraw::Additive, false, WarmUpSize::Power},
    {WarmUpDraw::Alpha, false, WarmUpSize::Power},
    {WarmUpDraw::Opaque, false, WarmUpSize::Other},
    {WarmUpDraw::Additive, true, WarmUpSize::Other},
    {WarmUpDraw::Additive, true, WarmUpSize::Power},
    {WarmUpDraw::Opaque, true, WarmUpSize::Power},
    {WarmUpDraw::Opaque, false, WarmUpSize::Power},
    {WarmUpDraw::Stored, true, WarmUpSize::Other},
    {WarmUpDraw::Picture, true, WarmUpSize::Other},
    {WarmUpDraw::Dialog, false, WarmUpSize::Other},
    {WarmUpDraw::CopyIntoTarget, true, WarmUpSize::Other},
    {WarmUpDraw::CopyIntoWindow, true, WarmUpSize::Other},
    {WarmUpDraw::CopyWindowBytes, true, WarmUpSize::Other},
}};

// Each of the virtual pass's states into the target, then into the window.
constexpr std::size_t kVirtualWarmUpSteps = 14;
constexpr auto kWarmUpSteps = [] {
  std::array<WarmUpStep, kTargetWarmUpSteps.size() + kVirtualWarmUpSteps> steps{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < kTargetWarmUpSteps.size(); ++i) {
    steps[n++] = kTargetWarmUpSteps[i];
    if (i < kVirtualWarmUpSteps) {
      steps[n] = kTargetWarmUpSteps[i];
      steps[n++].window = true;
    }
  }
  return steps;
}();
static_assert(kTargetWarmUpSteps[kVirtualWarmUpSteps - 1].draw != WarmUpDraw::Stored &&
              kTargetWarmUpSteps[kVirtualWarmUpSteps].draw == WarmUpDraw::Stored);

// A copy of the stored bytes as the copies to and from the window make it:
// rows turned over.
void copy_turned_over(const RenderTarget& from, const RenderTarget& to) {
  const auto w = static_cast<GLint>(std::min(from.texture_width(), to.texture_width()));
  const auto h = static_cast<GLint>(std::min(from.texture_height(), to.texture_height()));
  blit_stored_bytes(from.framebuffer(), {0, 0, w, h}, to.framebuffer(), {0, h, w, 0});
}

std::unique_ptr<GpuTexture> warm_up_texture(const GpuContext& gpu, std::uint32_t side, const char* label) {
  CpuImage image;
  image.width = image.height = side;
  image.pixels.assign(std::size_t{side} * side * 4, 255);
  return GpuTexture::create(gpu, image, label, TextureFormat::Rgba8UnormSrgb, false);
}

}  // namespace

std::size_t RenderState::warm_ups_left() const { return kWarmUpSteps.size() - warm_up_step_; }

bool RenderState::warm_up_next() {
  if (warm_up_step_ >= kWarmUpSteps.size() || window_target == nullptr) return false;
  if (warm_up_ == nullptr) {
    warm_up_ = std::make_unique<WarmUp>();
    const SpriteVertex outside{-4.0f, -4.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f};
    const std::array<SpriteVertex, 3> sprite = {outside, outside, outside};
    warm_up_->sprite_vertices = GpuBuffer::vertices(VertexLayout::Sprite, sizeof(sprite), sprite.data());
    const FillVertex fill_outside{-4.0f, -4.0f, 0.0f};
    const std::array<FillVertex, 3> fill = {fill_outside, fill_outside, fill_outside};
    warm_up_->fill_vertices = GpuBuffer::vertices(VertexLayout::Fill, sizeof(fill), fill.data());
    warm_up_->picture = warm_up_texture(*gpu_, 3, "velk warm-up picture");
    warm_up_->square = warm_up_texture(*gpu_, 4, "velk warm-up square");
    warm_up_->texel = warm_up_texture(*gpu_, 1, "velk warm-up texel");
    warm_up_->srgb = RenderTarget::create(*gpu_, 3, 3, 3, 3, "velk warm-up target");
    warm_up_->bytes =
        RenderTarget::create(*gpu_, 3, 3, 3, 3, "velk warm-up window bytes", TargetStorage::WindowBytes);
    warm_up_->bytes_copy =
        RenderTarget::create(*gpu_, 3, 3, 3, 3, "velk warm-up window bytes copy", TargetStorage::WindowBytes);
    if (warm_up_->picture == nullptr || warm_up_->square == nullptr || warm_up_->texel == nullptr) {
      warm_up_step_ = kWarmUpSteps.size();
      return false;
    }
  }
  // Without clip control the pass is never drawn into the window.
  while (kWarmUpSteps[warm_up_step_].window && !gpu_->has_clip_control()) ++warm_up_step_;
  const WarmUpStep step = kWarmUpSteps[warm_up_step_++];
  const auto begin_virtual_pass = [&] {
    if (!step.window) return window_target->begin_pass_keeping(TextureFormat::Rgba8UnormSrgb);
    set_upper_left_origin(true);
    return begin_render_pass(0, surface_.width, surface_.height, true, TextureFormat::Rgba8UnormSrgb,
                             std::nullopt);
  };
  const GpuTexture& texture = step.size == WarmUpSize::Texel   ? *warm_up_->texel
                              : step.size == WarmUpSize::Power ? *warm_up_->square
                                                               : *warm_up_->picture;
  const BindGroup group{texture.bind_group().texture, step.nearest};
  const DrawMesh sprite_mesh{&warm_up_->sprite_vertices, nullptr, 0, 3, 0, 1};
  switch (step.draw) {
    case WarmUpDraw::Alpha:
    case WarmUpDraw::Additive:
    case WarmUpDraw::Opaque: {
      // As GpuPrimRenderer::draw_range draws a run.
      const RenderPass pass = begin_virtual_pass();
      SpriteDraws draws = sprite_pipeline_.begin(pass, warm_up_->sprite_vertices, kIdentity);
      draws.draw(group, step.draw == WarmUpDraw::Additive ? 1 : 0, 0, 3, step.draw == WarmUpDraw::Opaque);
      draws.end();
      break;
    }
    case WarmUpDraw::Fill: {
      const RenderPass pass = begin_virtual_pass();
      fill_pipeline_.draw(pass, {&warm_up_->fill_vertices, nullptr, 0, 3, 0, 1}, kIdentity,
                          {0.0f, 0.0f, 0.0f, 0.5f});
      break;
    }
    case WarmUpDraw::Stored:
    case WarmUpDraw::Picture: {
      // The present pass's scaled picture samples the virtual target.
      const RenderPass pass = begin_surface_pass(false);
      const DrawMesh mesh = sprite_mesh;
      if (step.draw == WarmUpDraw::Stored) {
        surface_sprite_pipeline_.draw_stored(pass, mesh, window_target->bind_group(), kIdentity);
      } else {
        surface_sprite_pipeline_.draw_opaque(pass, mesh, window_target->bind_group(), kIdentity);
      }
      break;
    }
    case WarmUpDraw::Dialog: {
      const RenderPass pass = begin_surface_pass(false);
      surface_sprite_pipeline_.draw(pass, sprite_mesh, group, kIdentity, 0);
      break;
    }
    case WarmUpDraw::CopyIntoTarget:
      warm_up_->srgb->copy_from(*warm_up_->bytes);
      break;
    case WarmUpDraw::CopyIntoWindow:
      copy_turned_over(*warm_up_->srgb, *warm_up_->bytes);
      break;
    case WarmUpDraw::CopyWindowBytes:
      copy_turned_over(*warm_up_->bytes, *warm_up_->bytes_copy);
      break;
  }
  if (step.window) set_upper_left_origin(false);
  return warm_up_step_ < kWarmUpSteps.size();
}

}  // namespace velk::render
