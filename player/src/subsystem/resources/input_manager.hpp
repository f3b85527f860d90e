// InputManager: the main window's keyboard, mouse, wheel, cursor and focus
// events as the 26 input bits, per-frame edges, a wheel amount, a cursor
// position in virtual-screen pixels and a 64-entry event ring that scripts read.
//
// Events arrive already translated from the window library (see
// subsystem/event_handler.hpp); this class never sees SDL. Every method here is
// called with the World write lock held; the byte spin lock additionally guards
// the fields for each update, as the input syscalls and CursorMove expect.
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
  std::uint8_t skip_clicks = 0;

  InputManager() = default;
  InputManager(const InputManager& other);
  InputManager& operator=(const InputManager& other);

  // --- window events (main thread) ---
  void key_pressed(std::uint32_t bit, bool repeat);
  void key_released(std::uint32_t bit);
  void press_bit(std::uint32_t bit);    // MouseL or MouseR
  void release_bit(std::uint32_t bit);  // MouseL or MouseR
  // Physical position over a W x H surface showing a w x h game, letterboxed.
  void cursor_moved(double px, double py, std::uint32_t W, std::uint32_t H, std::uint32_t w, std::uint32_t h);
  void set_cursor_in(bool inside);
  void wheel_lines(float lines);
  void focus_changed(bool gained);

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
  void mouse_button(std::uint32_t bit, bool down);
  void push_event(InputEvent event);

  mutable std::atomic<std::uint8_t> lock_{0};
};

}  // namespace velk
