/*
 * Draws a save/load dialog in software into an RGBA image and shows it as one GPU quad. Input
 * events change the selection, hover and open state, and mark the image stale through redraw_.
 * Render repaints only when the image is stale, the window size changed or the save-mode hint must
 * change, and its return value tells the overlay to upload. Positions are written in virtual
 * screen units and mapped to window pixels through a letterbox, so painting and mouse hit tests
 * must keep using the same numbers. Confirming only leaves a request with the save code. For each
 * frame, prepare must run before draw.
 */
#include "legacy_save_load_ui.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "subsystem/save/save_requests.hpp"
#include "subsystem/world.hpp"
#include "ui_draw.hpp"

namespace velk {
namespace {

// [SECTION] Colours

constexpr UiRgba kBackdrop{0, 0, 0, 160};
constexpr UiRgba kPanel{238, 238, 238, 245};
constexpr UiRgba kPanelBorder{24, 24, 24, 255};
constexpr UiRgba kHeaderBar{48, 72, 112, 255};
constexpr UiRgba kWhite{255, 255, 255, 255};
constexpr UiRgba kBlack{0, 0, 0, 255};
constexpr UiRgba kGrey{96, 96, 96, 255};
constexpr UiRgba kOtherTab{188, 196, 212, 255};
constexpr UiRgba kListFrame{248, 248, 248, 255};
constexpr UiRgba kListBorder{32, 32, 32, 255};
constexpr UiRgba kColumnHeader{216, 220, 228, 255};
constexpr UiRgba kSelectedRow{132, 164, 224, 255};
constexpr UiRgba kHoveredRow{224, 232, 244, 255};
// Odd and even go by the zero-based index on the page, so the first row takes the even colour.
constexpr UiRgba kOddRow{240, 240, 240, 255};
constexpr UiRgba kEvenRow{248, 248, 248, 255};
constexpr UiRgba kRowLine{220, 220, 220, 255};
constexpr UiRgba kEscHovered{184, 196, 220, 255};

// Equals the list frame's top (82) plus the column header's height (18). Painting and hit testing
// both start the rows here.
constexpr std::int32_t kListTop = 100;  // virtual y of row 0

// Round to nearest (halves away from zero), saturating to i32.
std::int32_t round_sat(double v) {
  // NaN fails both range checks below and would reach the integer cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The limits are tested as doubles before the cast, because casting a double outside the i32
  // range is undefined behaviour.
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// A one-pixel border along the inside of the box's edges.
void draw_border(UiImage& image, const UiRect& r, UiRgba colour) {
  ui_fill_rect(image, r.x, r.y, r.w, 1, colour);
  ui_fill_rect(image, r.x, r.y + r.h - 1, r.w, 1, colour);
  ui_fill_rect(image, r.x, r.y, 1, r.h, colour);
  ui_fill_rect(image, r.x + r.w - 1, r.y, 1, r.h, colour);
}

void fill(UiImage& image, const UiRect& r, UiRgba colour) { ui_fill_rect(image, r.x, r.y, r.w, r.h, colour); }

// Whether the text is empty or only white space (ASCII and the Unicode spaces
// a title may hold, such as the ideographic space).
bool blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
      ++i;
      continue;
    }
    // A multi-byte space must be skipped whole. Advancing by one byte would land inside the
    // sequence, match nothing and make a blank title count as text.
    const std::string_view rest = text.substr(i);
    static constexpr std::string_view kSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                   "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                   "\xE2\x81\x9F", "\xE3\x80\x80"};
    std::size_t width = 0;
    for (std::string_view s : kSpaces) {
      if (rest.starts_with(s)) width = s.size();
    }
    // U+2000..U+200A
    if (width == 0 && rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' &&
        static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8A)
      width = 3;
    // Neither an ASCII space nor a listed one starts here, so the text has something visible to
    // show. An empty string never enters the loop and counts as blank.
    if (width == 0) return false;
    i += width;
  }
  return true;
}

// Each field is checked on its own. An all-zero time fails at the year, which leaves the row's
// time column empty.
bool valid_time(const SaveTimestamp& t) {
  return t.year >= 2000 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
         t.hour <= 23 && t.minute <= 59;
}

}  // namespace

// [SECTION] Layout

LegacyDialogLayout legacy_dialog_layout(std::uint32_t virtual_width, std::uint32_t virtual_height) {
  // Signed 64-bit values let the subtractions below go negative on a tiny screen instead of
  // wrapping. A zero dimension counts as 1.
  const auto W = static_cast<std::int64_t>(std::max<std::uint32_t>(virtual_width, 1));
  const auto H = static_cast<std::int64_t>(std::max<std::uint32_t>(virtual_height, 1));
  LegacyDialogLayout l;
  // An eighth of the list's width, but at least 48. For W = 800 that is 736 / 8 = 92, and below W
  // = 448 the minimum applies.
  l.tab_width = static_cast<std::int32_t>(std::max<std::int64_t>(48, (W - 64) / 8));
  l.title_width = static_cast<std::int32_t>(std::trunc(0.42 * static_cast<double>(W - 64)));
  l.scene_width = static_cast<std::int32_t>(std::trunc(0.28 * static_cast<double>(W - 64)));
  // H - 160 is the space between row 0 at y 100 and the list's bottom at H - 60, split into 25
  // parts. H = 600 gives 440 / 25 = 17. H = 480 gives 12, and any lower result is raised to 12, so
  // on a low screen rows may run past the list.
  const std::int64_t rows = (H - 160) / 25;
  l.row_height = rows >= 13 ? static_cast<std::int32_t>(rows) : 12;
  return l;
}

std::int32_t LegacyDialogMap::x(std::int32_t v) const { return round_sat(box.window_x(v)); }
std::int32_t LegacyDialogMap::y(std::int32_t v) const { return round_sat(box.window_y(v)); }
std::int32_t LegacyDialogMap::size(std::int32_t n) const { return round_sat(n * box.scale); }
// Keeps a shape with a positive size visible when scaling down: at scale 0.4 a size of 1 rounds to
// 0 and is raised to 1. Zero and negative sizes are passed through without the minimum.
std::int32_t LegacyDialogMap::size_min1(std::int32_t n) const {
  return n > 0 ? std::max(size(n), 1) : size(n);
}
float LegacyDialogMap::text_size(std::int32_t n) const {
  return std::max(static_cast<float>(n * box.scale), 1.0f);
}
// For filled shapes, which must not vanish at small scales. Position and size are rounded
// separately, so the right edge need not equal the rounded position of vx + w.
UiRect LegacyDialogMap::solid(std::int32_t vx, std::int32_t vy, std::int32_t w, std::int32_t h) const {
  return {x(vx), y(vy), size_min1(w), size_min1(h)};
}
// Unlike solid, this may round down to an empty box.
UiRect LegacyDialogMap::text_box(std::int32_t vx, std::int32_t vy, std::int32_t w, std::int32_t h) const {
  return {x(vx), y(vy), size(w), size(h)};
}

// Slots count from zero but are shown from one: slot 0 reads "001.". A slot that exists with a
// blank title shows "<EMPTY>" yet keeps its scene and time. One that exists without a header stays
// present, so it is drawn in black with the other columns empty.
LegacyRowTexts legacy_row_texts(const World& world, std::uint32_t slot) {
  const SaveManager& save = world.save_manager;
  LegacyRowTexts row;
  row.present = save.slot_exists(slot);
  const SaveSlotHeader* header = row.present ? save.header(slot) : nullptr;
  const bool titled = header != nullptr && !blank(header->title);
  row.title = fmt::format("{:03}. {}", slot + 1, titled ? std::string_view(header->title) : "<EMPTY>");
  if (header == nullptr) return row;
  row.scene = header->scene;
  const SaveTimestamp& t = header->time;
  if (valid_time(t))
    row.time = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute);
  return row;
}

// [SECTION] Dialog

LegacySaveLoadUi::LegacySaveLoadUi(std::shared_ptr<const UiFont> font) : font_(std::move(font)) {
  // A single transparent pixel keeps the image's size and its pixel data in agreement before the
  // first render.
  image_.width = 1;
  image_.height = 1;
  image_.pixels.assign(4, 0);
}

void LegacySaveLoadUi::open(std::uint8_t mode, World& world) {
  open_ = true;
  // Hover left from an earlier opening would be stale. It stays off until the mouse moves.
  cancel_hovered_ = false;
  hovered_ = false;
  mode_ = mode;
  const std::int32_t current = world.save_manager.current_slot;
  // A current slot that is negative or beyond the last page selects the first row of the first
  // page. Otherwise the division gives the page and the remainder the row, the reverse of the sum
  // in paint_rows.
  const bool on_list = current >= 0 && current < static_cast<std::int32_t>(kPages * kRows);
  page_ = on_list ? static_cast<std::uint32_t>(current) / kRows : 0;
  row_ = on_list ? static_cast<std::uint32_t>(current) % kRows : 0;
  // Done before the first paint, since the rows take their texts from the save manager.
  world.save_manager.refresh_all_savedata(world.nls);
  redraw_ = true;
}

void LegacySaveLoadUi::close() {
  open_ = false;
  cancel_hovered_ = false;
  hovered_ = false;
}

// Returns whether the dialog consumed the event. While open it takes keyboard and mouse events
// even when they do nothing here, so they don't also act on the game behind it.
bool LegacySaveLoadUi::handle_input(const SDL_Event& event, std::uint32_t window_w, std::uint32_t window_h,
                                    std::uint32_t virtual_w, std::uint32_t virtual_h, World& world) {
  if (!open_) return false;
  switch (event.type) {
    case SDL_KEYDOWN:
      // Held keys don't repeat: each step needs a new press.
      if (event.key.repeat == 0) on_key(event.key, world);
      return true;
    case SDL_KEYUP:
      return true;
    case SDL_MOUSEMOTION:
      on_cursor_moved(event.motion.x, event.motion.y, window_w, window_h, virtual_w, virtual_h);
      return true;
    case SDL_WINDOWEVENT:
      // Other window events, such as resizing, are left to the caller.
      if (event.window.event != SDL_WINDOWEVENT_ENTER && event.window.event != SDL_WINDOWEVENT_LEAVE)
        return false;
      // After the pointer leaves, no motion event would come to clear the highlight.
      hovered_ = false;
      cancel_hovered_ = false;
      redraw_ = true;
      return true;
    case SDL_MOUSEWHEEL: {
      std::int32_t y = event.wheel.y;
      // SDL reports the opposite sign for a flipped wheel. Whatever the distance, one event moves
      // one row, and a purely horizontal scroll moves none.
      if (event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) y = -y;
      if (y > 0) move_row(-1);
      if (y < 0) move_row(1);
      return true;
    }
    case SDL_MOUSEBUTTONDOWN:
      if (event.button.button == SDL_BUTTON_LEFT) on_left_button();
      return true;
    case SDL_MOUSEBUTTONUP:
      return true;
    default:
      return false;
  }
}

void LegacySaveLoadUi::on_key(const SDL_KeyboardEvent& key, World& world) {
  switch (key.keysym.scancode) {
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_SPACE:
    case SDL_SCANCODE_KP_ENTER:
      confirm(world);
      break;
    case SDL_SCANCODE_HOME:
      row_ = 0;
      redraw_ = true;
      break;
    case SDL_SCANCODE_END:
      row_ = kRows - 1;
      redraw_ = true;
      break;
    case SDL_SCANCODE_PAGEUP:
    case SDL_SCANCODE_LEFT:
      move_page(-1);
      break;
    case SDL_SCANCODE_PAGEDOWN:
    case SDL_SCANCODE_RIGHT:
      move_page(1);
      break;
    case SDL_SCANCODE_UP:
      move_row(-1);
      break;
    case SDL_SCANCODE_DOWN:
      move_row(1);
      break;
    case SDL_SCANCODE_ESCAPE:
      close();
      break;
    default:
      break;
  }
}

// Adds in signed 64 bits, so row 0 with delta -1 gives -1 and clamps to 0, where unsigned
// arithmetic would wrap. The selection stops at the page's ends and doesn't run on to the next
// page.
void LegacySaveLoadUi::move_row(std::int32_t delta) {
  const auto next =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{row_} + delta, 0, kRows - 1));
  if (next == row_) return;
  row_ = next;
  redraw_ = true;
}

// Stops at the first and last page, and keeps the selected row's position on the new page.
void LegacySaveLoadUi::move_page(std::int32_t delta) {
  const auto next =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{page_} + delta, 0, kPages - 1));
  if (next == page_) return;
  page_ = next;
  redraw_ = true;
}

// A click on the ESC box closes; on a row it only selects the row (the keys
// confirm and change pages).
void LegacySaveLoadUi::on_left_button() {
  // The click uses the hover state from the last mouse motion, not its own coordinates. ESC is
  // tested first, because on a low screen the minimum row height can push rows under its box.
  if (cancel_hovered_) {
    close();
  } else if (hovered_) {
    row_ = hovered_row_;
    redraw_ = true;
  }
}

void LegacySaveLoadUi::on_cursor_moved(std::int32_t px, std::int32_t py, std::uint32_t window_w,
                                       std::uint32_t window_h, std::uint32_t virtual_w,
                                       std::uint32_t virtual_h) {
  const Letterbox box = Letterbox::fit(window_w, window_h, virtual_w, virtual_h);
  // Over the letterbox bars nothing is hovered. The repaint is requested before the flags are
  // cleared, and only if something was highlighted.
  if (!box.contains(px, py)) {
    if (hovered_ || cancel_hovered_) redraw_ = true;
    hovered_ = false;
    cancel_hovered_ = false;
    return;
  }
  const auto vx = static_cast<std::int64_t>(std::clamp(std::trunc(box.virtual_x(px)), 0.0, box.vw - 1));
  const auto vy = static_cast<std::int64_t>(std::clamp(std::trunc(box.virtual_y(py)), 0.0, box.vh - 1));
  const auto W = static_cast<std::int64_t>(box.vw);
  const auto H = static_cast<std::int64_t>(box.vh);
  const LegacyDialogLayout l = legacy_dialog_layout(virtual_w, virtual_h);
  const std::int64_t R = l.row_height;

  // The test against the list's top must come before the division: at vy = 99 the quotient -1 / R
  // truncates to 0 and would pick the first row.
  const bool on_row = vy >= kListTop && vx >= 32 && vx < W - 32 && vy < kListTop + kRows * R &&
                      (vy - kListTop) / R < static_cast<std::int64_t>(kRows);
  // With R = 17, vy = 150 gives 50 / 17 = row 2. Off the list the old row is kept, so the
  // comparison below doesn't ask for needless repaints.
  const auto row = on_row ? static_cast<std::uint32_t>((vy - kListTop) / R) : hovered_row_;
  // The same box that paint draws for ESC: 60 by 22 units from (W - 94, H - 48). Change both
  // together.
  const bool on_cancel = vx >= W - 94 && vx < W - 34 && vy >= H - 48 && vy < H - 26;
  if (on_row != hovered_ || row != hovered_row_ || on_cancel != cancel_hovered_) {
    hovered_ = on_row;
    hovered_row_ = row;
    cancel_hovered_ = on_cancel;
    redraw_ = true;
  }
}

// Acts on the selected row, not the hovered one. When the request can't be made, the dialog stays
// open.
void LegacySaveLoadUi::confirm(World& world) {
  SaveManager& save = world.save_manager;
  const std::uint32_t slot = selected_slot();
  if (mode_ == kSaveMode) {
    // Without prepared save data there is nothing to write yet. The hint line says so, and the
    // user can confirm again later.
    if (!save.prepared) return;
    // Only the slot and a flag are set; no file is written here.
    save.current_slot = static_cast<std::int32_t>(slot);
    save.write_requested = true;
  } else {
    if (!save.slot_exists(slot)) return;
    request_load(world, slot);
  }
  close();
}

// Returns true only when the image was repainted and needs uploading. Apart from window size and
// the prepared state, nothing is compared here, so code that changes anything painted must set
// redraw_.
bool LegacySaveLoadUi::render(const World& world, std::uint32_t virtual_w, std::uint32_t virtual_h,
                              std::uint32_t window_w, std::uint32_t window_h) {
  if (!open_) return false;
  const std::uint32_t w = std::max<std::uint32_t>(window_w, 1);
  const std::uint32_t h = std::max<std::uint32_t>(window_h, 1);
  const bool prepared = world.save_manager.prepared.has_value();
  if (w != image_w_ || h != image_h_) {
    image_w_ = w;
    image_h_ = h;
    redraw_ = true;
  } else if (mode_ == kSaveMode && prepared != painted_prepared_) {
    redraw_ = true;  // the hint follows the prepared save
  } else if (!redraw_) {
    return false;
  }
  image_.width = w;
  image_.height = h;
  // Clears to transparent, so the letterbox bars show what lies behind. Widening before
  // multiplying avoids 32-bit overflow on a 64-bit build.
  image_.pixels.assign(static_cast<std::size_t>(w) * h * 4, 0);
  paint(world, virtual_w, virtual_h);
  // Recorded in both modes, for comparison on the next call.
  painted_prepared_ = prepared;
  redraw_ = false;
  return true;
}

// Paints from back to front, so later shapes cover earlier ones and the order of the calls
// matters.
void LegacySaveLoadUi::paint(const World& world, std::uint32_t virtual_w, std::uint32_t virtual_h) {
  const LegacyDialogMap m{Letterbox::fit(image_.width, image_.height, virtual_w, virtual_h)};
  const auto W = static_cast<std::int32_t>(m.box.vw);
  const auto H = static_cast<std::int32_t>(m.box.vh);
  const LegacyDialogLayout l = legacy_dialog_layout(virtual_w, virtual_h);
  const std::int32_t T = l.tab_width, C1 = l.title_width, C2 = l.scene_width;
  const UiFont* font = font_.get();

  // Dims the virtual screen's area only, not the bars around it.
  fill(image_, m.text_box(0, 0, W, H), kBackdrop);
  const UiRect panel = m.solid(24, 18, W - 48, H - 36);
  fill(image_, panel, kPanel);
  draw_border(image_, panel, kPanelBorder);
  fill(image_, m.solid(25, 19, W - 50, 28), kHeaderBar);
  ui_draw_text(font, image_, m.text_box(34, 22, W - 68, 20), m.text_size(16),
               mode_ == kSaveMode ? "SAVE" : "LOAD", kWhite);

  for (std::int32_t i = 0; i < static_cast<std::int32_t>(kPages); ++i) {
    // Tabs step by T but are T - 2 wide, which leaves a gap of two units between neighbours.
    const UiRect tab = m.solid(32 + T * i, 52, T - 2, 22);
    fill(image_, tab, i == static_cast<std::int32_t>(page_) ? kWhite : kOtherTab);
    draw_border(image_, tab, kPanelBorder);
    ui_draw_text_centered(font, image_, m.text_box(34 + T * i, 54, T - 6, 18), m.text_size(12),
                          fmt::format("PAGE{}", i + 1));
  }

  // Ends at H - 60, twelve units above the ESC box.
  const UiRect list = m.solid(32, 82, W - 64, H - 142);
  fill(image_, list, kListFrame);
  draw_border(image_, list, kListBorder);
  // Line thickness follows the scale, with at least one pixel so that lines survive in a small
  // window.
  const std::int32_t line = std::max(round_sat(m.box.scale), 1);
  for (std::int32_t x : {32 + C1, 32 + C1 + C2})
    ui_fill_rect(image_, m.x(x), m.y(82), line, m.size_min1(H - 142), kGrey);
  fill(image_, m.text_box(32, 82, W - 64, 18), kColumnHeader);
  const float header_size = m.text_size(12);
  ui_draw_text(font, image_, m.text_box(36, 83, C1 - 8, 16), header_size, "TITLE", kBlack);
  ui_draw_text(font, image_, m.text_box(C1 + 36, 83, C2 - 8, 16), header_size, "SCENE", kBlack);
  // TIME takes the width left by the other columns. For W = 800 it runs from 551 to 764, four
  // units inside the list's edge. paint_rows repeats these column offsets, so they must stay
  // equal.
  ui_draw_text(font, image_, m.text_box(C1 + C2 + 36, 83, W - C1 - C2 - 72, 16), header_size, "TIME", kBlack);

  paint_rows(world, m, W, l);

  fill(image_, m.solid(W - 94, H - 48, 60, 22), cancel_hovered_ ? kEscHovered : kColumnHeader);
  draw_border(image_, m.solid(W - 94, H - 48, 60, 22), kListBorder);
  ui_draw_text_centered(font, image_, m.text_box(W - 92, H - 46, 56, 18), m.text_size(12), "ESC");

  // In save mode the choice between the last two texts follows the same condition that confirm
  // checks.
  const char* hint = mode_ == kLoadMode            ? "Enter: load selected slot, Esc: cancel"
                     : world.save_manager.prepared ? "Enter: save to selected slot, Esc: cancel"
                                                   : "Preparing save data...";
  // The text ends at W - 102, eight units before the ESC box. The maximum keeps the width from
  // going negative on a narrow screen.
  ui_draw_text(font, image_, m.text_box(34, H - 46, std::max(0, W - 136), 18), m.text_size(12), hint, kBlack);
}

void LegacySaveLoadUi::paint_rows(const World& world, const LegacyDialogMap& m, std::int32_t W,
                                  const LegacyDialogLayout& l) {
  const std::int32_t R = l.row_height, C1 = l.title_width, C2 = l.scene_width;
  const std::int32_t line = std::max(round_sat(m.box.scale), 1);
  const float text_size = m.text_size(11);
  const std::int32_t text_h = m.size_min1(std::max(R - 2, 1));
  for (std::uint32_t i = 0; i < kRows; ++i) {
    const std::int32_t top = kListTop + R * static_cast<std::int32_t>(i);
    // Selection wins over hover, and hover over the alternating stripes.
    const UiRgba colour = i == row_                       ? kSelectedRow
                          : hovered_ && i == hovered_row_ ? kHoveredRow
                          : i % 2 == 1                    ? kOddRow
                                                          : kEvenRow;
    // Inset by one unit on each side, to leave the list's border visible.
    fill(image_, m.solid(33, top, W - 66, R), colour);
    // Lies on the row's last unit, so it must follow the row's own fill.
    ui_fill_rect(image_, m.x(32), m.y(top + R - 1), m.size_min1(W - 64), line, kRowLine);

    // Page and row give the zero-based slot. The texts are fetched anew at each repaint, not
    // cached.
    const LegacyRowTexts texts = legacy_row_texts(world, page_ * kRows + i);
    const UiRgba ink = texts.present ? kBlack : kGrey;
    const std::int32_t y = m.y(top + 1);
    ui_draw_text(font_.get(), image_, {m.x(36), y, m.size(C1 - 8), text_h}, text_size, texts.title, ink);
    ui_draw_text(font_.get(), image_, {m.x(C1 + 36), y, m.size(C2 - 8), text_h}, text_size, texts.scene, ink);
    ui_draw_text(font_.get(), image_, {m.x(C1 + C2 + 36), y, m.size(W - C1 - C2 - 72), text_h}, text_size,
                 texts.time, ink);
  }
}

// [SECTION] GPU quad

LegacySaveLoadOverlay::LegacySaveLoadOverlay(std::shared_ptr<const render::GpuContext> gpu)
    : quad_(std::move(gpu), "legacy_save_load_ui") {}

std::unique_ptr<LegacySaveLoadOverlay> LegacySaveLoadOverlay::create(
    std::shared_ptr<const render::GpuContext> gpu) {
  return std::unique_ptr<LegacySaveLoadOverlay>(new LegacySaveLoadOverlay(std::move(gpu)));
}

void LegacySaveLoadOverlay::prepare(LegacySaveLoadUi& ui, const World& world, std::uint32_t virtual_w,
                                    std::uint32_t virtual_h, std::uint32_t window_w, std::uint32_t window_h) {
  // Skips the upload when the picture is unchanged; the quad then keeps the last one uploaded.
  if (ui.render(world, virtual_w, virtual_h, window_w, window_h)) quad_.upload(ui.image());
}

void LegacySaveLoadOverlay::draw(const LegacySaveLoadUi& ui, const render::SpritePipeline& pipeline,
                                 const render::RenderPass& pass,
                                 const render::Mat4& window_projection) const {
  // The quad still holds its last picture after closing, so the open state decides whether it is
  // shown.
  if (ui.is_open()) quad_.draw(pipeline, pass, window_projection);
}

}  // namespace velk
