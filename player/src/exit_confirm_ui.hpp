// The exit-confirm dialog: the built-in modal "Are you sure you want to quit?"
// overlay with YES and NO, shown when the player closes the window of a game
// whose script names "ConfigEtc".
//
// Layout is computed in virtual-screen pixels and mapped to window pixels with
// the letterbox transform of the game picture; the dialog is drawn on the CPU
// into a window-size RGBA image that the present pass shows as one quad on top.
// This class holds the state, the layout, the drawing and the event handling;
// the GPU texture and quad live with the present pass (ExitConfirmUi::render
// reports when the image changed and must be uploaded).
//
// Index: [SECTION] Layout, [SECTION] Drawing, [SECTION] Dialog, [SECTION] GPU quad.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "ui_text.hpp"
#include "velk_render/pipelines.hpp"
#include "velk_render/texture.hpp"

namespace velk {

// [SECTION] Layout

struct UiRect {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const UiRect&) const = default;
};

struct UiRgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

// The dialog in virtual pixels (virtual size each at least 1).
struct ExitConfirmLayout {
  UiRect panel, title_bar, title_box, question_box, hint_box, yes, no, yes_label, no_label;
  std::int32_t title_size = 16, question_size = 16, hint_size = 12, label_size = 13;
};
ExitConfirmLayout exit_confirm_layout(std::uint32_t virtual_width, std::uint32_t virtual_height);

// The letterbox transform from virtual to window pixels.
struct LetterboxMap {
  double scale = 1.0;  // L = min(W / vw', H / vh')
  double ox = 0.0, oy = 0.0;
  double vw = 1.0, vh = 1.0;  // vw', vh'

  static LetterboxMap make(std::uint32_t window_w, std::uint32_t window_h, std::uint32_t virtual_w,
                           std::uint32_t virtual_h);
  std::int32_t x(std::int32_t p) const;       // round(p L + ox)
  std::int32_t y(std::int32_t p) const;       // round(p L + oy)
  std::int32_t length(std::int32_t d) const;  // max(round(d L), 1); 0 for d <= 0
  float font_size(std::int32_t size) const;   // max(size L, 1)
  UiRect rect(const UiRect& r) const { return {x(r.x), y(r.y), length(r.w), length(r.h)}; }
};

// [SECTION] Drawing

// An RGBA8 picture, rows top first.
struct UiImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

// [SECTION] Dialog

class ExitConfirmUi {
 public:
  static constexpr std::uint8_t kYes = 0;
  static constexpr std::uint8_t kNo = 1;
  static constexpr std::uint8_t kNone = 2;

  static constexpr UiRgba kVeil{0, 0, 0, 160};
  static constexpr UiRgba kPanel{238, 238, 238, 246};
  static constexpr UiRgba kBorder{24, 24, 24, 255};
  static constexpr UiRgba kTitleBar{72, 88, 128, 255};
  static constexpr UiRgba kTitleText{255, 255, 255, 255};
  static constexpr UiRgba kQuestionText{0, 0, 0, 255};
  static constexpr UiRgba kHintText{48, 48, 48, 255};
  static constexpr UiRgba kSelected{132, 164, 224, 255};
  static constexpr UiRgba kHovered{224, 232, 244, 255};
  static constexpr UiRgba kOther{248, 248, 248, 255};

  // The UI font may be null (a machine without the face): texts are then skipped.
  explicit ExitConfirmUi(std::shared_ptr<const UiFont> font);

  // App::request_close in legacy close mode: show the dialog with NO selected.
  void open();
  // Every event while visible is consumed (true); otherwise nothing happens (false).
  bool handle_key(const SDL_Event& event, std::uint32_t window_w, std::uint32_t window_h,
                  std::uint32_t virtual_w, std::uint32_t virtual_h);
  // The choice made since the last take (0 quit, 1 cancel, 2 none), reset to none.
  std::uint8_t take_choice();
  // Redraws the image when the window size changed or the state is dirty.
  // True when the image changed (the caller uploads it and rebuilds its quad
  // when the size changed). Nothing while hidden.
  bool render(std::uint32_t virtual_w, std::uint32_t virtual_h, std::uint32_t window_w,
              std::uint32_t window_h);

  bool visible() const { return visible_; }
  std::uint8_t selected() const { return selected_; }
  std::uint8_t hover() const { return hover_; }
  std::uint8_t pressed() const { return pressed_; }
  std::uint8_t choice() const { return choice_; }
  bool dirty() const { return dirty_; }
  const UiImage& image() const { return image_; }

  // Overwrites the clipped rectangle with `colour` (no blending).
  static void fill_rect(UiImage& image, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                        UiRgba colour);
  // One left-aligned line, centred vertically in `box`, blended with coverage.
  static void draw_text(const UiFont* font, UiImage& image, const UiRect& box, float size, UiRgba colour,
                        std::string_view text);

 private:
  void close_with(std::uint8_t choice);
  void on_cursor_moved(double x, double y, std::uint32_t window_w, std::uint32_t window_h,
                       std::uint32_t virtual_w, std::uint32_t virtual_h);
  void redraw(std::uint32_t virtual_w, std::uint32_t virtual_h);
  void draw_button(const UiRect& button, const UiRect& label_box, float size, std::uint8_t which,
                   std::string_view label);
  static void draw_frame(UiImage& image, const UiRect& r, UiRgba colour);

  std::shared_ptr<const UiFont> font_;
  UiImage image_;
  bool visible_ = false;
  std::uint8_t selected_ = kNo;
  bool dirty_ = false;
  std::uint8_t hover_ = kNone;
  std::uint8_t pressed_ = kNone;
  std::uint8_t choice_ = kNone;
  std::uint32_t image_w_ = 1, image_h_ = 1;
};

// [SECTION] GPU quad

// The dialog's GPU objects: the texture "exit_confirm_ui" (RGBA8, linear
// filtering; one transparent pixel at first), the window-size quad
// "exit_confirm_ui.vb" (4 sprite vertices) and "exit_confirm_ui.ib" (6 indices).
// A dialog's image on the GPU: one texture and a quad of the image's size,
// drawn with the window projection over the game picture. Main thread, GL
// context current.
class UiOverlayQuad {
 public:
  UiOverlayQuad(std::shared_ptr<const render::GpuContext> gpu, const char* label);

  // Rebuilds the quad on a size change and rewrites the texture (or replaces it
  // when its size differs).
  void upload(const UiImage& image);
  // Draws the quad (6 indices).
  void draw(const render::SpritePipeline& pipeline, const render::RenderPass& pass,
            const render::Mat4& window_projection) const;

 private:
  void rebuild_quad(std::uint32_t w, std::uint32_t h);

  std::shared_ptr<const render::GpuContext> gpu_;
  const char* label_;
  std::unique_ptr<render::GpuTexture> texture_;
  render::GpuBuffer vertices_;
  render::GpuBuffer indices_;
  std::uint32_t quad_w_ = 1, quad_h_ = 1;
};

class ExitConfirmOverlay {
 public:
  static std::unique_ptr<ExitConfirmOverlay> create(std::shared_ptr<const render::GpuContext> gpu);

  // ExitConfirmUi::render, then the upload when the image changed: the quad is
  // rebuilt on a size change and the texture rewritten (or replaced when its
  // size differs). Main thread, GL context current.
  void prepare(ExitConfirmUi& ui, std::uint32_t virtual_w, std::uint32_t virtual_h, std::uint32_t window_w,
               std::uint32_t window_h);
  // Draws the quad (6 indices) with the window projection when the dialog is visible.
  void draw(const ExitConfirmUi& ui, const render::SpritePipeline& pipeline, const render::RenderPass& pass,
            const render::Mat4& window_projection) const;

 private:
  explicit ExitConfirmOverlay(std::shared_ptr<const render::GpuContext> gpu);

  UiOverlayQuad quad_;
};

}  // namespace velk
