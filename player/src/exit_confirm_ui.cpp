/*
 * Runs a modal yes/no dialog for quitting, painted on the CPU into an RGBA image the size of the
 * window and shown as one textured quad. Input events change the selection, hover and press state
 * and mark the image dirty; render repaints only when it is dirty or the window size has changed,
 * and its result tells the overlay whether to upload. Layout is computed in virtual-screen units
 * and mapped to window pixels for drawing, while the pointer is mapped the other way, so both use
 * the same rectangles. The answer waits in a slot until take_choice empties it. In a frame,
 * prepare must come before draw for the quad to show the current state.
 */
#include "exit_confirm_ui.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/letterbox.hpp"

namespace velk {
namespace {

// In virtual-screen units. The layout and the pointer test in on_cursor_moved both use these, so a
// change here moves the drawn and the clickable buttons together.
constexpr std::int32_t kButtonW = 96;
constexpr std::int32_t kButtonH = 28;
constexpr std::int32_t kButtonGap = 20;
constexpr std::int32_t kButtonsW = 2 * kButtonW + kButtonGap;  // 212

// Round to nearest (halves away from zero), saturating to i32.
std::int32_t round_sat(double v) {
  // Converting NaN or an out-of-range double to an integer is undefined, so every such value is
  // caught before the cast.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// Calls put(x, y, c) for every covered pixel of the run, pen starting at pen_x.
template <typename Put>
void for_each_coverage(const UiGlyphRun& run, std::int32_t pen_x, std::int32_t baseline, Put&& put) {
  // Positions are summed in 64 bits and not clipped, so `put` must cope with pixels outside the
  // image; the callers here do so through pixel_at.
  std::int64_t pen = pen_x;
  for (const UiGlyph& g : run.glyphs) {
    for (std::int32_t row = 0; row < g.height; ++row) {
      for (std::int32_t col = 0; col < g.width; ++col) {
        const std::uint8_t c = run.coverage[g.offset + static_cast<std::size_t>(row) * g.width + col];
        if (c == 0) continue;
        // `top` counts upwards from the baseline while rows count down: with baseline 20 and top
        // 12, row 0 lands on y = 8.
        put(pen + g.left + col, static_cast<std::int64_t>(baseline) - g.top + row, c);
      }
    }
    pen += g.advance;
  }
}

// The address of a pixel's four bytes, or null outside the image. In an image 10 wide, (2, 1) is
// byte (10 + 2) * 4 = 48. The pointer lasts only until the pixel vector is reassigned.
std::uint8_t* pixel_at(UiImage& image, std::int64_t x, std::int64_t y) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return nullptr;
  return &image.pixels[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4];
}

// Coverage laid over the alpha already there: 128 over 0 gives 128, and 128 over 255 gives 127 +
// 128 = 255, so text does not make an opaque panel translucent.
std::uint8_t blend_alpha(std::uint8_t dst, std::uint8_t c) {
  return static_cast<std::uint8_t>(std::min(255u, dst * (255u - c) / 255u + c));
}

}  // namespace

// [SECTION] Layout

ExitConfirmLayout exit_confirm_layout(std::uint32_t virtual_width, std::uint32_t virtual_height) {
  const auto vw = static_cast<std::int32_t>(std::clamp<std::uint32_t>(virtual_width, 1, 1u << 30));
  const auto vh = static_cast<std::int32_t>(std::clamp<std::uint32_t>(virtual_height, 1, 1u << 30));
  // std::clamp needs lo <= hi; the virtual screen is never below 640 x 480, but
  // keep a tiny one well defined by letting the lower bound win.
  const std::int32_t pw = std::max(std::min(vw * 3 / 5, vw - 32), 280);
  // On a 640 x 480 screen the panel is 384 x 160 at (128, 160): three fifths of the width and a
  // third of the height.
  const std::int32_t ph = std::max(std::min(vh / 3, vh - 32), 120);
  // Negative when the minimum panel is wider than the screen, for example (200 - 280) / 2 = -40;
  // the drawing code clips what falls outside the image.
  const std::int32_t px = (vw - pw) / 2;
  const std::int32_t py = (vh - ph) / 2;
  ExitConfirmLayout l;
  l.panel = {px, py, pw, ph};
  l.title_bar = {px + 1, py + 1, pw - 2, 28};
  l.title_box = {px + 10, py + 4, pw - 20, 20};
  l.question_box = {px + 16, py + 40, pw - 32, 24};
  l.hint_box = {px + 16, py + 68, pw - 32, 18};
  // Centres the pair as one block. At 640 x 480, bx = 128 + (384 - 212) / 2 = 214, by = 160 + 160
  // - 44 = 276, and the No button starts at 214 + 96 + 20 = 330.
  const std::int32_t bx = px + (pw - kButtonsW) / 2;
  const std::int32_t by = py + ph - 44;
  l.yes = {bx, by, kButtonW, kButtonH};
  l.no = {bx + kButtonW + kButtonGap, by, kButtonW, kButtonH};
  // Insets of 6 and 3 on both sides leave 96 - 12 = 84 by 28 - 6 = 22 for the label; these numbers
  // must follow any change of the button size.
  l.yes_label = {l.yes.x + 6, by + 3, 84, 22};
  l.no_label = {l.no.x + 6, by + 3, 84, 22};
  return l;
}

LetterboxMap LetterboxMap::make(std::uint32_t window_w, std::uint32_t window_h, std::uint32_t virtual_w,
                                std::uint32_t virtual_h) {
  const Letterbox box = Letterbox::fit(window_w, window_h, virtual_w, virtual_h);
  return LetterboxMap{box.scale, box.ox, box.oy, box.vw, box.vh};
}

// With scale 1.5 and an offset of 40, virtual x 214 becomes window pixel 321 + 40 = 361.
// on_cursor_moved does the reverse.
std::int32_t LetterboxMap::x(std::int32_t p) const { return round_sat(p * scale + ox); }
std::int32_t LetterboxMap::y(std::int32_t p) const { return round_sat(p * scale + oy); }
std::int32_t LetterboxMap::length(std::int32_t d) const {
  if (d <= 0) return 0;
  // Anything with a size keeps at least one pixel, so thin parts do not vanish in a small window.
  return std::max(round_sat(d * scale), 1);
}
float LetterboxMap::font_size(std::int32_t size) const {
  return std::max(static_cast<float>(size * scale), 1.0f);
}

// [SECTION] Drawing

void ExitConfirmUi::fill_rect(UiImage& image, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                              UiRgba colour) {
  // Pixels are replaced, alpha included, not blended: a panel drawn over the veil takes its own
  // alpha.
  if (w <= 0 || h <= 0) return;
  const std::int64_t x0 = std::max<std::int64_t>(x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(y, 0);
  // The far edge is summed in 64 bits, so x + w cannot overflow. After this clipping pixel_at
  // cannot return null, which is why the loop does not test for it.
  const std::int64_t x1 = std::min<std::int64_t>(static_cast<std::int64_t>(x) + w, image.width);
  const std::int64_t y1 = std::min<std::int64_t>(static_cast<std::int64_t>(y) + h, image.height);
  for (std::int64_t row = y0; row < y1; ++row) {
    for (std::int64_t col = x0; col < x1; ++col) {
      std::uint8_t* p = pixel_at(image, col, row);
      p[0] = colour.r, p[1] = colour.g, p[2] = colour.b, p[3] = colour.a;
    }
  }
}

void ExitConfirmUi::draw_text(const UiFont* font, UiImage& image, const UiRect& box, float size,
                              UiRgba colour, std::string_view text) {
  // Without a font the dialog still works; it only has no words.
  if (font == nullptr || box.w <= 0 || box.h <= 0) return;
  const UiGlyphRun run = rasterize_ui_text(*font, size, text, box.w);
  const std::int32_t ascent = round_sat(font->scaled_ascent(size));
  const std::int32_t line_h = round_sat(font->scaled_ascent(size) - font->scaled_descent(size));
  // Centres the line vertically: box height 24, line height 18 and ascent 14 put the baseline at
  // box.y + 14 + 3. A line taller than its box starts at the top edge instead of above it.
  const std::int32_t baseline = box.y + ascent + std::max(box.h - line_h, 0) / 2;
  for_each_coverage(run, box.x, baseline, [&](std::int64_t x, std::int64_t y, std::uint8_t c) {
    std::uint8_t* p = pixel_at(image, x, y);
    if (p == nullptr) return;
    // Mixes by coverage: 0 would keep the old colour and 255 replaces it. The text colour's own
    // alpha is not used.
    p[0] = static_cast<std::uint8_t>((p[0] * (255u - c) + colour.r * c) / 255u);
    p[1] = static_cast<std::uint8_t>((p[1] * (255u - c) + colour.g * c) / 255u);
    p[2] = static_cast<std::uint8_t>((p[2] * (255u - c) + colour.b * c) / 255u);
    p[3] = blend_alpha(p[3], c);
  });
}

// The border lies inside the rectangle and is one window pixel thick at any scale. Corners are
// filled twice, which is harmless because fill_rect overwrites.
void ExitConfirmUi::draw_frame(UiImage& image, const UiRect& r, UiRgba colour) {
  fill_rect(image, r.x, r.y, r.w, 1, colour);
  fill_rect(image, r.x, r.y + r.h - 1, r.w, 1, colour);
  fill_rect(image, r.x, r.y, 1, r.h, colour);
  fill_rect(image, r.x + r.w - 1, r.y, 1, r.h, colour);
}

// [SECTION] Dialog

ExitConfirmUi::ExitConfirmUi(std::shared_ptr<const UiFont> font) : font_(std::move(font)) {
  // One transparent pixel, so that the image has valid content before the first render.
  image_.width = 1;
  image_.height = 1;
  image_.pixels.assign(4, 0);
}

void ExitConfirmUi::open() {
  visible_ = true;
  // Each opening starts on No, so pressing Enter without looking does not quit. An answer left
  // from an earlier round is thrown away below.
  selected_ = kNo;
  dirty_ = true;
  hover_ = kNone;
  pressed_ = kNone;
  choice_ = kNone;
}

// Hands out the answer once: the slot is emptied, and later calls give kNone until the dialog is
// answered again.
std::uint8_t ExitConfirmUi::take_choice() {
  const std::uint8_t c = choice_;
  choice_ = kNone;
  return c;
}

// Every answer, by key or by mouse, ends here. Once `visible_` is false, handle_key lets events
// through and render does nothing.
void ExitConfirmUi::close_with(std::uint8_t choice) {
  choice_ = choice;
  visible_ = false;
  hover_ = kNone;
  pressed_ = kNone;
  dirty_ = true;
}

// Returns true for every event while the dialog is open, those it ignores and the one that closes
// it included, so the caller can withhold them from whatever lies beneath.
bool ExitConfirmUi::handle_key(const SDL_Event& event, std::uint32_t window_w, std::uint32_t window_h,
                               std::uint32_t virtual_w, std::uint32_t virtual_h) {
  if (!visible_) return false;
  switch (event.type) {
    case SDL_KEYDOWN: {
      // A key still held from before the dialog opened sends repeats, which must not answer it.
      if (event.key.repeat != 0) break;
      switch (event.key.keysym.scancode) {
        case SDL_SCANCODE_RETURN:
        case SDL_SCANCODE_SPACE:
        case SDL_SCANCODE_KP_ENTER:
          close_with(selected_ == kNo ? kNo : kYes);
          break;
        case SDL_SCANCODE_TAB:
        case SDL_SCANCODE_UP:
        case SDL_SCANCODE_DOWN:
        case SDL_SCANCODE_LEFT:
        case SDL_SCANCODE_RIGHT:
          // Relies on kYes and kNo being 0 and 1. `selected_` must not be given kNone, which is
          // why the mouse code tests for it first.
          selected_ = static_cast<std::uint8_t>(1 - selected_);
          dirty_ = true;
          break;
        case SDL_SCANCODE_ESCAPE:
          close_with(kNo);
          break;
        default:
          break;
      }
      break;
    }
    case SDL_MOUSEMOTION:
      on_cursor_moved(event.motion.x, event.motion.y, window_w, window_h, virtual_w, virtual_h);
      break;
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_ENTER || event.window.event == SDL_WINDOWEVENT_LEAVE) {
        // After the pointer crosses the window's edge its place is unknown until the next motion
        // event, and a press begun before that no longer counts.
        hover_ = kNone;
        pressed_ = kNone;
        dirty_ = true;
      }
      break;
    case SDL_MOUSEBUTTONDOWN:
      if (event.button.button != SDL_BUTTON_LEFT) break;
      // A press only remembers the button under the pointer and selects it; the answer is given on
      // release.
      pressed_ = hover_;
      if (pressed_ != kNone) {
        selected_ = pressed_;
        dirty_ = true;
      }
      break;
    case SDL_MOUSEBUTTONUP: {
      if (event.button.button != SDL_BUTTON_LEFT) break;
      const std::uint8_t p = pressed_;
      pressed_ = kNone;
      // The release must be over the button that was pressed. Pressing Yes and letting go over No
      // answers nothing, though Yes stays selected, and a click beside both buttons gives kNone on
      // each side.
      if (p == hover_ && p != kNone) {
        selected_ = p;
        close_with(p);
      }
      break;
    }
    default:
      break;
  }
  return true;
}

void ExitConfirmUi::on_cursor_moved(double x, double y, std::uint32_t window_w, std::uint32_t window_h,
                                    std::uint32_t virtual_w, std::uint32_t virtual_h) {
  const LetterboxMap m = LetterboxMap::make(window_w, window_h, virtual_w, virtual_h);
  // Set on every motion, even when the hovered button stays the same.
  dirty_ = true;
  // Outside the scaled picture, in the bars around it, there is nothing to hover. The far edges
  // are excluded.
  if (x < m.ox || y < m.oy || x >= m.ox + m.vw * m.scale || y >= m.oy + m.vh * m.scale) {
    hover_ = kNone;
    return;
  }
  // Undoes the mapping used for drawing: with scale 1.5 and offset 40, window x 361 gives 321 /
  // 1.5 = 214. The clamp keeps a rounding error at the far edge from giving a column beyond the
  // last.
  const auto vx = static_cast<std::int64_t>(std::clamp(std::trunc((x - m.ox) / m.scale), 0.0, m.vw - 1));
  const auto vy = static_cast<std::int64_t>(std::clamp(std::trunc((y - m.oy) / m.scale), 0.0, m.vh - 1));
  const ExitConfirmLayout l = exit_confirm_layout(virtual_w, virtual_h);
  const bool in_row = vy >= l.yes.y && vy < l.yes.y + kButtonH;
  // At 640 x 480, columns 214 to 309 are Yes, 310 to 329 are the gap and hit neither, and 330 to
  // 425 are No.
  if (in_row && vx >= l.yes.x && vx < l.yes.x + kButtonW) {
    hover_ = kYes;
  } else if (in_row && vx >= l.yes.x + kButtonW + kButtonGap && vx < l.yes.x + kButtonsW) {
    hover_ = kNo;
  } else {
    hover_ = kNone;
  }
}

// True means that the image was repainted and must be uploaded again. The virtual size comes first
// here, while handle_key takes the window size first.
bool ExitConfirmUi::render(std::uint32_t virtual_w, std::uint32_t virtual_h, std::uint32_t window_w,
                           std::uint32_t window_h) {
  if (!visible_) return false;
  // A window reported with size zero still gets an image of one pixel.
  const std::uint32_t w = std::max<std::uint32_t>(window_w, 1);
  const std::uint32_t h = std::max<std::uint32_t>(window_h, 1);
  if (w != image_w_ || h != image_h_) {
    image_w_ = w;
    image_h_ = h;
    dirty_ = true;
  } else if (!dirty_) {
    return false;
  }
  image_.width = w;
  image_.height = h;
  // Starts from full transparency, so the bars around the picture stay clear and text is not
  // blended over that of the last frame.
  image_.pixels.assign(static_cast<std::size_t>(w) * h * 4, 0);
  redraw(virtual_w, virtual_h);
  dirty_ = false;
  return true;
}

void ExitConfirmUi::redraw(std::uint32_t virtual_w, std::uint32_t virtual_h) {
  const LetterboxMap m = LetterboxMap::make(image_.width, image_.height, virtual_w, virtual_h);
  const ExitConfirmLayout l = exit_confirm_layout(virtual_w, virtual_h);
  // Painted from back to front, since each fill overwrites what lies below it: veil, panel,
  // border, title bar, then text and buttons.
  fill_rect(image_, round_sat(m.ox), round_sat(m.oy), round_sat(m.vw * m.scale), round_sat(m.vh * m.scale),
            kVeil);
  const UiRect panel = m.rect(l.panel);
  fill_rect(image_, panel.x, panel.y, panel.w, panel.h, kPanel);
  draw_frame(image_, panel, kBorder);
  const UiRect bar = m.rect(l.title_bar);
  fill_rect(image_, bar.x, bar.y, bar.w, bar.h, kTitleBar);
  const UiFont* font = font_.get();
  draw_text(font, image_, m.rect(l.title_box), m.font_size(l.title_size), kTitleText, "EXIT");
  draw_text(font, image_, m.rect(l.question_box), m.font_size(l.question_size), kQuestionText,
            "Are you sure you want to quit?");
  draw_text(font, image_, m.rect(l.hint_box), m.font_size(l.hint_size), kHintText,
            "Enter: confirm  Esc: cancel");
  const float label_size = m.font_size(l.label_size);
  draw_button(m.rect(l.yes), m.rect(l.yes_label), label_size, kYes, "YES");
  draw_button(m.rect(l.no), m.rect(l.no_label), label_size, kNo, "NO");
}

void ExitConfirmUi::draw_button(const UiRect& button, const UiRect& label_box, float size, std::uint8_t which,
                                std::string_view label) {
  // Selection wins over hover, so the button that Enter would choose stays recognisable while the
  // pointer is on the other.
  const UiRgba colour = selected_ == which ? kSelected : hover_ == which ? kHovered : kOther;
  fill_rect(image_, button.x, button.y, button.w, button.h, colour);
  draw_frame(image_, button, kBorder);
  if (font_ == nullptr || label_box.w <= 0 || label_box.h <= 0) return;
  const UiGlyphRun run = rasterize_ui_text(*font_, size, label, label_box.w);
  const std::int32_t ascent = round_sat(font_->scaled_ascent(size));
  const std::int32_t line_h = round_sat(font_->scaled_ascent(size) - font_->scaled_descent(size));
  // Unlike draw_text, the label is centred sideways too: a run 30 wide in a box of 84 starts 27
  // in. One that is too wide starts at the left edge.
  const std::int32_t pen = label_box.x + std::max(label_box.w - run.width, 0) / 2;
  const std::int32_t baseline = label_box.y + ascent + std::max(label_box.h - line_h, 0) / 2;
  for_each_coverage(run, pen, baseline, [&](std::int64_t x, std::int64_t y, std::uint8_t c) {
    std::uint8_t* p = pixel_at(image_, x, y);
    if (p == nullptr) return;
    // Only darkens what is there, so labels come out black on any button colour.
    for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(p[k] * (255u - c) / 255u);
    p[3] = blend_alpha(p[3], c);
  });
}

// [SECTION] GPU quad

namespace {

CpuImage to_cpu_image(const UiImage& image) {
  CpuImage out;
  out.layout = PixelLayout::Rgba8;
  out.width = image.width;
  out.height = image.height;
  out.pixels = image.pixels;
  return out;
}

}  // namespace

UiOverlayQuad::UiOverlayQuad(std::shared_ptr<const render::GpuContext> gpu, const char* label)
    : gpu_(std::move(gpu)), label_(label) {
  // Gives the quad a texture to bind before the first upload without showing anything.
  const UiImage transparent{1, 1, std::vector<std::uint8_t>(4, 0)};
  texture_ = render::GpuTexture::create(*gpu_, to_cpu_image(transparent), label_,
                                        render::TextureFormat::Rgba8UnormSrgb, false);
  // Two triangles sharing the diagonal from corner 0 to corner 2; the order of the vertices in
  // rebuild_quad must match.
  const std::uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
  indices_ = render::GpuBuffer::indices16(indices);
  rebuild_quad(1, 1);
}

void UiOverlayQuad::rebuild_quad(std::uint32_t w, std::uint32_t h) {
  quad_w_ = w;
  quad_h_ = h;
  // Corners are in window pixels and the texture runs from 0 to 1 across them, so with a
  // projection in window pixels each texel covers one pixel.
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const render::SpriteVertex quad[4] = {
      {0, 0, 0, 1, 1, 1, 1, 0, 0},
      {fw, 0, 0, 1, 1, 1, 1, 1, 0},
      {fw, fh, 0, 1, 1, 1, 1, 1, 1},
      {0, fh, 0, 1, 1, 1, 1, 0, 1},
  };
  vertices_ = render::GpuBuffer::vertices(render::VertexLayout::Sprite, sizeof(quad), quad);
}

void UiOverlayQuad::upload(const UiImage& image) {
  if (image.width != quad_w_ || image.height != quad_h_) rebuild_quad(image.width, image.height);
  const CpuImage cpu = to_cpu_image(image);
  // The existing texture is reused when it takes the pixels; otherwise a new one of the image's
  // size replaces it.
  if (texture_ == nullptr || !texture_->write_pixels(*gpu_, cpu)) {
    texture_ = render::GpuTexture::create(*gpu_, cpu, label_, render::TextureFormat::Rgba8UnormSrgb, false);
  }
}

void UiOverlayQuad::draw(const render::SpritePipeline& pipeline, const render::RenderPass& pass,
                         const render::Mat4& window_projection) const {
  // Nothing is drawn when there is no texture; upload tries again to create one.
  if (texture_ == nullptr) return;
  const render::DrawMesh mesh{&vertices_, &indices_, 0, 6, 0, 1};
  pipeline.draw(pass, mesh, texture_->bind_group(), window_projection, 0);
}

ExitConfirmOverlay::ExitConfirmOverlay(std::shared_ptr<const render::GpuContext> gpu)
    : quad_(std::move(gpu), "exit_confirm_ui") {}

std::unique_ptr<ExitConfirmOverlay> ExitConfirmOverlay::create(
    std::shared_ptr<const render::GpuContext> gpu) {
  return std::unique_ptr<ExitConfirmOverlay>(new ExitConfirmOverlay(std::move(gpu)));
}

void ExitConfirmOverlay::prepare(ExitConfirmUi& ui, std::uint32_t virtual_w, std::uint32_t virtual_h,
                                 std::uint32_t window_w, std::uint32_t window_h) {
  // Uploads only after a repaint, so an unchanged dialog costs no copy to the GPU.
  if (ui.render(virtual_w, virtual_h, window_w, window_h)) quad_.upload(ui.image());
}

void ExitConfirmOverlay::draw(const ExitConfirmUi& ui, const render::SpritePipeline& pipeline,
                              const render::RenderPass& pass, const render::Mat4& window_projection) const {
  // The quad still holds the last picture after the dialog closes, so this test is what takes it
  // off the screen.
  if (ui.visible()) quad_.draw(pipeline, pass, window_projection);
}

}  // namespace velk
