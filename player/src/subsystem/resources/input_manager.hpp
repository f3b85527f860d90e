// InputManager: the main window's keyboard, mouse, wheel, cursor and focus
// events as the 26 input bits, per-frame edges, a wheel amount, a cursor
// position in virtual-screen pixels and a 64-entry event ring that scripts read.
//
// Events arrive already translated from the window library (see
// subsystem/event_handler.hpp); this class never sees SDL. Every method here is
// called with the World write lock held; the byte spin lock additionally guards
// the fields for each update, as the input syscalls and CursorMove expect.
//
// Focus changes. Losing the focus or gaining it clears what a script could
// see of the input handled before it (held bits, edges, queued events); the
// wheel and the cursor stay. A gain never touches a key or a click that comes
// after it, with one exception: the click that activated the window. Its
// press and release are for the window system, not the game, and are
// skipped. The activating click is the press that comes with the gain, read
// in the same batch of window-system events or within kActivationClickMs of
// it (by the events' stamps, in milliseconds as the window library took them
// from the window system; one batch shares its stamp):
//   - a press just before the gain, still held at it: the gain's clear has
//     already undone it, and its release is skipped;
//   - otherwise the first press after the gain, when it comes within
//     kActivationClickMs: it is skipped, and the release of that button.
// A gain with no such press (focus moved by the keyboard or the window
// manager) skips nothing that comes later than that. The window's first
// focus, read before its first frame is latched, is the window opening, not
// a click: it skips nothing, so a click given while velk starts (read in the
// same batch) and the first click on the window count. A press of the button
// whose release is awaited means that release was lost: the wait ends and
// the press counts. A focus loss ends every skip.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace velk {

// The input bits (value 1 << bit).
enum InputBit : std::uint32_t {
  kInputShift = 0,
  kInputCtrl = 1,
  kInputLClick = 2,
  kInputRClick = 3,
  kInputMouseL = 4,
  kInputMouseR = 5,
  kInputEsc = 6,
  kInputEnter = 7,
  kInputSpace = 8,
  kInputUp = 9,
  kInputDown = 10,
  kInputLeft = 11,
  kInputRight = 12,
  kInputF1 = 13,  // F1..F12 are 13..24
  kInputF12 = 24,
  kInputTab = 25,
};

constexpr std::uint32_t input_mask(std::uint32_t bit) { return 1u << bit; }

struct InputEvent {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint8_t kind = 0;  // the input bit that caused it
};

class InputManager {
 public:
  static constexpr std::size_t kEventRingSize = 64;
  // How far apart a press and a focus gain may be and still be one click that
  // activated the window. The window system sends them together (a window
  // manager that focuses on a click sets the focus as the press comes), and
  // velk reads them every frame and every 20 ms while a script step runs, so
  // two reads can split them by that much; a person's next click comes
  // hundreds of milliseconds later.
  static constexpr std::uint32_t kActivationClickMs = 50;

  std::uint32_t held = 0;
  // Accumulated since the last latch.
  std::uint32_t down_acc = 0;
  std::uint32_t up_acc = 0;
  std::uint32_t repeat_acc = 0;
  std::int32_t wheel_acc = 0;
  // Latched once per frame; what the scripts read.
  std::uint32_t state = 0;
  std::uint32_t down = 0;
  std::uint32_t up = 0;
  std::uint32_t repeat = 0;
  std::int32_t wheel = 0;
  std::int32_t cursor_x = 0;
  std::int32_t cursor_y = 0;
  bool cursor_in = false;
  std::uint32_t click_mode = 0;  // 0: click events on release, 1: on press
  bool control_mask = false;
  bool control_pulse = false;
  std::array<InputEvent, kEventRingSize> events{};
  std::uint8_t event_write = 0;
  std::uint8_t event_read = 0;
  // Mouse presses and releases still to be skipped as the activating click:
  // 2 after a gain with no press before it (a press within
  // kActivationClickMs of `focus_gain_ms`, then its release), 1 for the
  // release of `skip_button` alone, 0 for none.
  std::uint8_t skip_clicks = 0;
  std::uint32_t skip_button = 0;    // the input bit (MouseL or MouseR) whose release is skipped
  std::uint32_t focus_gain_ms = 0;  // the last focus gain's stamp
  // The last press that counted, while its button is down (0: none); its stamp.
  std::uint32_t pressed_button = 0;
  std::uint32_t pressed_ms = 0;
  bool latched_once = false;  // a first frame was latched: the window has opened

  InputManager() = default;
  InputManager(const InputManager& other);
  InputManager& operator=(const InputManager& other);

  // --- window events (main thread) ---
  void key_pressed(std::uint32_t bit, bool repeat);
  void key_released(std::uint32_t bit);
  // MouseL or MouseR; `ms`: the press's stamp (see the focus rules above).
  void press_bit(std::uint32_t bit, std::uint32_t ms);
  void release_bit(std::uint32_t bit);
  // Physical position over a W x H surface showing a w x h game, letterboxed.
  void cursor_moved(double px, double py, std::uint32_t W, std::uint32_t H, std::uint32_t w, std::uint32_t h);
  void set_cursor_in(bool inside);
  void wheel_lines(float lines);
  void focus_changed(bool gained, std::uint32_t ms);

  // --- per frame and syscalls ---
  void latch_frame();
  // Before the latch of a frame that runs the step the previous frame put off:
  // the edges and the wheel latched for that frame are added to this frame's
  // own, as its milliseconds are, so that the step sees every press, release
  // and wheel turn of both frames, and the latch after it none of them again.
  // The event ring is not latched: its events simply wait for the step.
  void carry_latched();
  void clear();
  std::optional<InputEvent> pop_event();
  void set_cursor(std::int32_t x, std::int32_t y);  // CursorMove: position and cursor_in
  std::size_t pending_events() const { return std::uint8_t(event_write - event_read) % kEventRingSize; }

  // Scoped spin lock over the fields.
  class Guard {
   public:
    explicit Guard(const InputManager& m);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    const InputManager& m_;
  };

 private:
  void apply_edges(std::uint32_t before);
  void set_held(std::uint32_t mask, bool down);
  bool skips_as_activating_click(std::uint32_t bit, bool down, std::uint32_t ms);
  void mouse_button(std::uint32_t bit, bool down, std::uint32_t ms);
  void push_event(InputEvent event);

  mutable std::atomic<std::uint8_t> lock_{0};
};

}  // namespace velk
