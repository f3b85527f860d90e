// The legacy save/load dialog: the player's own modal list of 200 save slots
// (8 pages of 25 rows, with title, scene and time columns) that SaveFile and
// LoadFile open over the game. Keys, mouse and wheel move the selection;
// confirming a slot in save mode writes the prepared save to it, in load mode
// it asks for a load of that slot with the load fade. The script does not run
// while the dialog is open.
//
// Like the exit-confirm dialog, the layout is in virtual-screen pixels mapped
// to window pixels with the letterbox of the game picture, and the dialog is
// drawn on the CPU into a window-size RGBA image, repainted only after a change,
// that the present pass shows as one quad over the whole window.
//
// Index: [SECTION] Layout, [SECTION] Dialog, [SECTION] GPU quad.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <string>

#include "exit_confirm_ui.hpp"
#include "ui_text.hpp"
#include "utils/letterbox.hpp"
#include "velk_render/pipelines.hpp"
#include "velk_render/texture.hpp"

namespace velk {

class World;

// [SECTION] Layout

struct LegacyDialogLayout {
  std::int32_t tab_width = 48;   // T = max(48, (W - 64) / 8)
  std::int32_t title_width = 0;  // C1 = trunc(0.42 (W - 64))
  std::int32_t scene_width = 0;  // C2 = trunc(0.28 (W - 64))
  std::int32_t row_height = 12;  // R = (H - 160) / 25 when that is at least 13, else 12
};
LegacyDialogLayout legacy_dialog_layout(std::uint32_t virtual_width, std::uint32_t virtual_height);

// The virtual-to-window mapping of the dialog: positions round(v s + o), sizes
// round(n s), sizes that must show at least one pixel when positive.
struct LegacyDialogMap {
  Letterbox box;

  std::int32_t x(std::int32_t v) const;
  std::int32_t y(std::int32_t v) const;
  std::int32_t size(std::int32_t n) const;
  std::int32_t size_min1(std::int32_t n) const;
  float text_size(std::int32_t n) const;  // max(1, n s)
  // A box whose width and height show at least one pixel.
  UiRect solid(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) const;
  UiRect text_box(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) const;
};

// The three texts of a row: "001. title", the scene and "yyyy/mm/dd hh:mm".
struct LegacyRowTexts {
  std::string title;
  std::string scene;
  std::string time;
  bool present = false;  // black when the slot exists, grey when not
};
LegacyRowTexts legacy_row_texts(const World& world, std::uint32_t slot);

// [SECTION] Dialog

class LegacySaveLoadUi {
 public:
  static constexpr std::uint32_t kPages = 8;
  static constexpr std::uint32_t kRows = 25;
  static constexpr std::uint8_t kLoadMode = 0;
  static constexpr std::uint8_t kSaveMode = 1;

  // The font may be null (a machine without the face): texts are then skipped.
  explicit LegacySaveLoadUi(std::shared_ptr<const UiFont> font);

  // Opens in `mode`, selecting the current slot (page 0, row 0 without one),
  // and rebuilds the slot caches from the save folder. World write-locked.
  void open(std::uint8_t mode, World& world);
  void close();
  // A main-window event in window (physical) pixels, World write-locked. True
  // when the dialog consumed it; nothing is consumed while it is closed.
  bool handle_input(const SDL_Event& event, std::uint32_t window_w, std::uint32_t window_h,
                    std::uint32_t virtual_w, std::uint32_t virtual_h, World& world);
  // Acts on the selected slot: saves the prepared save to it, or loads it when
  // it exists; otherwise the dialog stays open and nothing happens.
  void confirm(World& world);
  // Repaints the image when the window size, the state or what it shows of the
  // World changed; true when it did. Nothing while closed.
  bool render(const World& world, std::uint32_t virtual_w, std::uint32_t virtual_h, std::uint32_t window_w,
              std::uint32_t window_h);

  bool is_open() const { return open_; }
  std::uint8_t mode() const { return mode_; }
  std::uint32_t page() const { return page_; }
  std::uint32_t row() const { return row_; }
  std::uint32_t selected_slot() const { return page_ * kRows + row_; }
  bool hovered() const { return hovered_; }
  std::uint32_t hovered_row() const { return hovered_row_; }
  bool cancel_hovered() const { return cancel_hovered_; }
  bool needs_redraw() const { return redraw_; }
  const UiImage& image() const { return image_; }

 private:
  void on_key(const SDL_KeyboardEvent& key, World& world);
  void on_cursor_moved(std::int32_t x, std::int32_t y, std::uint32_t window_w, std::uint32_t window_h,
                       std::uint32_t virtual_w, std::uint32_t virtual_h);
  void on_left_button();
  void move_row(std::int32_t delta);
  void move_page(std::int32_t delta);
  void paint(const World& world, std::uint32_t virtual_w, std::uint32_t virtual_h);
  void paint_rows(const World& world, const LegacyDialogMap& m, std::int32_t W, const LegacyDialogLayout& l);

  std::shared_ptr<const UiFont> font_;
  UiImage image_;
  bool open_ = false;
  std::uint8_t mode_ = kLoadMode;
  std::uint32_t page_ = 0;
  std::uint32_t row_ = 0;
  bool hovered_ = false;
  std::uint32_t hovered_row_ = 0;
  bool cancel_hovered_ = false;
  bool redraw_ = false;
  // What the image shows of the World: the save-mode hint depends on it.
  bool painted_prepared_ = false;
  std::uint32_t image_w_ = 1, image_h_ = 1;
};

// [SECTION] GPU quad

// The dialog's GPU objects: the texture "legacy_save_load_ui" (RGBA8; one
// transparent pixel at first), the window-size quad "legacy_save_load_ui.vb"
// (4 sprite vertices) and "legacy_save_load_ui.ib" (indices 0, 1, 2, 0, 2, 3).
class LegacySaveLoadOverlay {
 public:
  static std::unique_ptr<LegacySaveLoadOverlay> create(std::shared_ptr<const render::GpuContext> gpu);

  // LegacySaveLoadUi::render, then the upload when the image changed. Main
  // thread, GL context current, World read-locked.
  void prepare(LegacySaveLoadUi& ui, const World& world, std::uint32_t virtual_w, std::uint32_t virtual_h,
               std::uint32_t window_w, std::uint32_t window_h);
  // Draws the quad with the window projection while the dialog is open.
  void draw(const LegacySaveLoadUi& ui, const render::SpritePipeline& pipeline,
            const render::RenderPass& pass, const render::Mat4& window_projection) const;

 private:
  explicit LegacySaveLoadOverlay(std::shared_ptr<const render::GpuContext> gpu);

  UiOverlayQuad quad_;
};

}  // namespace velk
