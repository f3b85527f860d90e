#include "subsystem/resources/input_manager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "utils/letterbox.hpp"

namespace velk {
namespace {

constexpr std::uint32_t kMouseLOrEnter = input_mask(kInputMouseL) | input_mask(kInputEnter);
constexpr std::uint32_t kMouseR = input_mask(kInputMouseR);
constexpr std::uint32_t kDerived = input_mask(kInputLClick) | input_mask(kInputRClick);

// Truncation toward zero with saturation; NaN gives 0.
template <typename F>
std::int32_t saturate_i32(F v) {
  if (std::isnan(v)) return 0;
  if (v >= F(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= F(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return std::int32_t(v);
}

// Stamps at most kActivationClickMs apart, on either side; the millisecond
// counter wraps after 49 days.
bool within_activation(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t apart = std::min(a - b, b - a);
  return apart <= InputManager::kActivationClickMs;
}

}  // namespace

InputManager::Guard::Guard(const InputManager& m) : m_(m) {
  std::uint8_t expected = 0;
  while (!m_.lock_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    expected = 0;
    std::this_thread::yield();
  }
}

InputManager::Guard::~Guard() { m_.lock_.store(0, std::memory_order_release); }

InputManager::InputManager(const InputManager& other) { *this = other; }

InputManager& InputManager::operator=(const InputManager& other) {
  if (this == &other) return *this;
  held = other.held;
  down_acc = other.down_acc;
  up_acc = other.up_acc;
  repeat_acc = other.repeat_acc;
  wheel_acc = other.wheel_acc;
  state = other.state;
  down = other.down;
  up = other.up;
  repeat = other.repeat;
  wheel = other.wheel;
  cursor_x = other.cursor_x;
  cursor_y = other.cursor_y;
  cursor_in = other.cursor_in;
  click_mode = other.click_mode;
  control_mask = other.control_mask;
  control_pulse = other.control_pulse;
  events = other.events;
  event_write = other.event_write;
  event_read = other.event_read;
  skip_clicks = other.skip_clicks;
  skip_button = other.skip_button;
  focus_gain_ms = other.focus_gain_ms;
  pressed_button = other.pressed_button;
  pressed_ms = other.pressed_ms;
  latched_once = other.latched_once;
  return *this;
}

void InputManager::apply_edges(std::uint32_t before) {
  const std::uint32_t after = held;
  bool l_before = before & kMouseLOrEnter, l_after = after & kMouseLOrEnter;
  if (l_before && !l_after) up_acc |= input_mask(kInputLClick);
  if (!l_before && l_after) down_acc |= input_mask(kInputLClick);
  bool r_before = before & kMouseR, r_after = after & kMouseR;
  if (r_before && !r_after) up_acc |= input_mask(kInputRClick);
  if (!r_before && r_after) down_acc |= input_mask(kInputRClick);
}

// The ring entry is written after the spin lock is released; the World lock
// keeps writers apart.
void InputManager::push_event(InputEvent event) {
  std::uint8_t next = std::uint8_t((event_write + 1) % kEventRingSize);
  if (next == event_read) return;  // full: at most 63 events wait
  events[event_write] = event;
  event_write = next;
}

void InputManager::key_pressed(std::uint32_t bit, bool is_repeat) {
  const std::uint32_t mask = input_mask(bit);
  {
    Guard guard(*this);
    repeat_acc |= mask;
    set_held(mask, true);
  }
  if (!is_repeat && bit != kInputShift && bit != kInputCtrl) push_event({0, 0, std::uint8_t(bit)});
}

void InputManager::key_released(std::uint32_t bit) {
  const std::uint32_t mask = input_mask(bit);
  Guard guard(*this);
  set_held(mask, false);
}

// Holds or lets go of `mask`, with its down/up edge; callers hold the lock.
void InputManager::set_held(std::uint32_t mask, bool down) {
  std::uint32_t before = held;
  if (down && !(held & mask)) {
    held |= mask;
    down_acc |= mask;
  } else if (!down && (held & mask)) {
    held &= ~mask;
    up_acc |= mask;
  }
  apply_edges(before);
}

void InputManager::press_bit(std::uint32_t bit, std::uint32_t ms) { mouse_button(bit, true, ms); }
void InputManager::release_bit(std::uint32_t bit) { mouse_button(bit, false, 0); }

// Whether this press or release belongs to the click that activated the
// window (the rules are in the header); callers hold the lock.
bool InputManager::skips_as_activating_click(std::uint32_t bit, bool down, std::uint32_t ms) {
  if (skip_clicks == 2 && down) {
    skip_clicks = 0;
    if (!within_activation(ms, focus_gain_ms)) return false;  // a later click: the gain had none
    skip_clicks = 1;
    skip_button = bit;
    return true;
  }
  if (skip_clicks == 1 && bit == skip_button) {
    skip_clicks = 0;
    return !down;  // a new press of the button: its release was lost
  }
  return false;
}

// A click event goes out on the press in click mode 1, on the release in mode 0.
void InputManager::mouse_button(std::uint32_t bit, bool down, std::uint32_t ms) {
  InputEvent event;
  {
    Guard guard(*this);
    if (skips_as_activating_click(bit, down, ms)) return;
    if (down) {
      pressed_button = bit;
      pressed_ms = ms;
    } else if (bit == pressed_button) {
      pressed_button = 0;
    }
    set_held(input_mask(bit), down);
    if (click_mode != (down ? 1 : 0)) return;
    event = {cursor_x, cursor_y, std::uint8_t(bit == kInputMouseL ? kInputLClick : kInputRClick)};
  }
  push_event(event);
}

void InputManager::cursor_moved(double px, double py, std::uint32_t W, std::uint32_t H, std::uint32_t w,
                                std::uint32_t h) {
  const Letterbox box = Letterbox::fit(W, H, w, h);
  std::int32_t vx = saturate_i32(box.virtual_x(px));
  std::int32_t vy = saturate_i32(box.virtual_y(py));
  bool inside = box.contains(px, py);
  if (inside) {
    vx = std::clamp<std::int32_t>(vx, 0, std::int32_t(box.vw) - 1);
    vy = std::clamp<std::int32_t>(vy, 0, std::int32_t(box.vh) - 1);
  }
  Guard guard(*this);
  cursor_x = vx;
  cursor_y = vy;
  cursor_in = inside;
}

void InputManager::set_cursor_in(bool inside) {
  Guard guard(*this);
  cursor_in = inside;
}

void InputManager::wheel_lines(float lines) {
  std::int32_t steps = saturate_i32(lines);
  Guard guard(*this);
  wheel_acc = std::int32_t(std::uint32_t(wheel_acc) + std::uint32_t(steps));  // wraps
}

// The clear undoes what came before the change, a press that came with the
// gain included; the activating click's remaining events are skipped. The
// gain of a window that has not latched a frame yet is its opening: no click
// gave it the focus.
void InputManager::focus_changed(bool gained, std::uint32_t ms) {
  clear();
  Guard guard(*this);
  skip_clicks = 0;
  if (gained && latched_once) {
    if (pressed_button != 0 && within_activation(ms, pressed_ms)) {
      skip_clicks = 1;
      skip_button = pressed_button;
    } else {
      skip_clicks = 2;
      focus_gain_ms = ms;
    }
  }
  if (gained) cursor_in = true;
  pressed_button = 0;
}

void InputManager::latch_frame() {
  Guard guard(*this);
  down = down_acc;
  up = up_acc;
  repeat = repeat_acc;
  wheel = wheel_acc;
  state = held & ~kDerived;
  if (held & kMouseLOrEnter) state |= input_mask(kInputLClick);
  if (held & kMouseR) state |= input_mask(kInputRClick);
  if (control_mask) state &= ~input_mask(kInputCtrl);
  down_acc = up_acc = repeat_acc = 0;
  wheel_acc = 0;
  latched_once = true;
}

void InputManager::carry_latched() {
  Guard guard(*this);
  down_acc |= down;
  up_acc |= up;
  repeat_acc |= repeat;
  wheel_acc = std::int32_t(std::uint32_t(wheel_acc) + std::uint32_t(wheel));  // wraps, as wheel_lines
}

void InputManager::clear() {
  Guard guard(*this);
  event_write = event_read = 0;
  held = down_acc = up_acc = repeat_acc = 0;
  down = up = state = repeat = 0;
}

std::optional<InputEvent> InputManager::pop_event() {
  Guard guard(*this);
  if (event_read == event_write) return std::nullopt;
  InputEvent event = events[event_read];
  event_read = std::uint8_t((event_read + 1) % kEventRingSize);
  return event;
}

void InputManager::set_cursor(std::int32_t x, std::int32_t y) {
  Guard guard(*this);
  cursor_x = x;
  cursor_y = y;
  cursor_in = true;
}

}  // namespace velk
