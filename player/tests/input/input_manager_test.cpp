// InputManager: edges of the derived click bits, the per-frame latch, the
// input a put-off step carries, the letterbox mapping, the event ring and the
// wheel. The focus rules have their own file (focus_click_test.cpp).
#include "subsystem/resources/input_manager.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace velk;

// Drives InputManager by hand, with no window or real device. Press, release and wheel calls
// gather input, and latch_frame() turns it into the down, up, repeat, state and wheel words of one
// frame, so a test reads those only after a latch. The event ring and the cursor fields work
// outside the latch: a click can be popped, and a mapped position read, right after the call that
// made it.
TEST(InputManager, EnterWhileMouseLHeldGivesNoSecondLClickEdge) {
  InputManager m;
  m.press_bit(kInputMouseL, 0);
  m.latch_frame();
  EXPECT_EQ(m.down, input_mask(kInputMouseL) | input_mask(kInputLClick));
  // Enter and the left button both feed the derived LClick bit. The button already holds it, so
  // the exact comparison below allows Enter's own edge and nothing else.
  m.key_pressed(kInputEnter, false);
  m.latch_frame();
  EXPECT_EQ(m.down, input_mask(kInputEnter));
  m.release_bit(kInputMouseL);
  m.latch_frame();
  // Enter still holds LClick, so letting go of the button gives no LClick up edge; that comes only
  // when the last source is released.
  EXPECT_EQ(m.up, input_mask(kInputMouseL));
  EXPECT_TRUE(m.state & input_mask(kInputLClick));
  m.key_released(kInputEnter);
  m.latch_frame();
  EXPECT_EQ(m.up, input_mask(kInputEnter) | input_mask(kInputLClick));
  EXPECT_EQ(m.state, 0u);
}

TEST(InputManager, PressAndReleaseWithinOneFrameBothShow) {
  InputManager m;
  m.key_pressed(kInputSpace, false);
  // Both calls come before one latch. The release must not cancel the press edge, or a tap shorter
  // than a frame would be lost.
  m.key_released(kInputSpace);
  m.latch_frame();
  EXPECT_TRUE(m.down & input_mask(kInputSpace));
  EXPECT_TRUE(m.up & input_mask(kInputSpace));
  EXPECT_FALSE(m.state & input_mask(kInputSpace));
  m.latch_frame();
  EXPECT_EQ(m.down, 0u);
}

TEST(InputManager, RepeatSetsRepeatEveryFrameDownOnlyFirst) {
  InputManager m;
  m.key_pressed(kInputDown, false);
  m.latch_frame();
  EXPECT_TRUE(m.down & input_mask(kInputDown));
  // The first press sets repeat as well as down, so code that reads only repeat sees the key from
  // its first frame.
  EXPECT_TRUE(m.repeat & input_mask(kInputDown));
  m.key_pressed(kInputDown, true);
  m.latch_frame();
  EXPECT_FALSE(m.down & input_mask(kInputDown));
  EXPECT_TRUE(m.repeat & input_mask(kInputDown));
  EXPECT_EQ(m.pending_events(), 1u);  // the repeat queued nothing
}

TEST(InputManager, ControlMaskRemovesCtrlFromStateOnly) {
  InputManager m;
  m.control_mask = true;
  m.key_pressed(kInputCtrl, false);
  m.latch_frame();
  EXPECT_EQ(m.state, 0u);
  EXPECT_EQ(m.down, input_mask(kInputCtrl));
  EXPECT_EQ(m.pending_events(), 0u);  // Ctrl never queues
}

TEST(InputManager, ClickEventsOnReleaseOrPress) {
  InputManager m;
  m.cursor_x = 10;
  m.cursor_y = 20;
  // In the starting click mode a press queues nothing; the event comes with the release and
  // carries the cursor position.
  m.press_bit(kInputMouseL, 0);
  EXPECT_FALSE(m.pop_event());
  m.release_bit(kInputMouseL);
  auto e = m.pop_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, kInputLClick);
  EXPECT_EQ(e->x, 10);
  EXPECT_EQ(e->y, 20);
  EXPECT_FALSE(m.pop_event());
  // In mode 1 the press itself queues the event, so no release is needed here.
  m.click_mode = 1;
  m.press_bit(kInputMouseR, 0);
  e = m.pop_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, kInputRClick);
}

TEST(InputManager, RingHoldsAtMost63Events) {
  InputManager m;
  // Each non-repeat press queues an event even though the key is never released, so 70 are offered
  // and 7 find no place.
  for (int i = 0; i < 70; ++i) m.key_pressed(kInputEsc, false);
  EXPECT_EQ(m.pending_events(), 63u);
  int n = 0;
  while (m.pop_event()) ++n;
  EXPECT_EQ(n, 63);
}

TEST(InputManager, WheelLinesTruncate) {
  InputManager m;
  // Each call drops its own fraction: 0.5 gives 0 and -2.0 gives -2. Truncating the sum of -1.5
  // would leave -1 instead.
  m.wheel_lines(0.5f);
  m.wheel_lines(-2.0f);
  m.latch_frame();
  EXPECT_EQ(m.wheel, -2);
  m.latch_frame();
  EXPECT_EQ(m.wheel, 0);
}

// A frame whose step is put off latches its input (frame 1) and hands it to
// the next frame's latch (frame 2): that step sees the edges and the wheel of
// both frames and the clicks queued in either; the frame after sees none again.
TEST(InputManager, ACarriedLatchAddsThePutOffFramesEdgesOnce) {
  using Input = std::function<void(InputManager&)>;
  constexpr std::uint32_t kSpace = input_mask(kInputSpace);
  constexpr std::uint32_t kLeft = input_mask(kInputMouseL) | input_mask(kInputLClick);
  const Input none = [](InputManager&) {};
  const Input press = [](InputManager& m) { m.key_pressed(kInputSpace, false); };
  const Input release = [](InputManager& m) { m.key_released(kInputSpace); };
  const Input tap = [](InputManager& m) {
    m.key_pressed(kInputSpace, false);
    m.key_released(kInputSpace);
  };
  const Input click = [](InputManager& m) {
    m.press_bit(kInputMouseL, 0);
    m.release_bit(kInputMouseL);
  };
  struct Case {
    const char* name;
    // The fields after the inputs are the words expected at frame 2's latch. State is not summed
    // like the edges: it holds only what is still pressed then, so a press followed by a release
    // gives 0.
    Input before, frame1, frame2;  // `before`: latched and read before frame 1
    std::uint32_t down, up, repeat, state;
    std::int32_t wheel;
    std::size_t events;  // waiting in the ring after frame 2's latch
  };
  const Case cases[] = {
      {"press in the put-off frame, release in the next", none, press, release, kSpace, kSpace, kSpace, 0, 0,
       1},
      {"press and release in the put-off frame", none, tap, none, kSpace, kSpace, kSpace, 0, 0, 1},
      {"press in the put-off frame, held on", none, press, none, kSpace, 0, kSpace, kSpace, 0, 1},
      {"release in the put-off frame", press, release, none, 0, kSpace, 0, 0, 0, 0},
      {"wheel turned in both frames", none, [](InputManager& m) { m.wheel_lines(2.0f); },
       [](InputManager& m) { m.wheel_lines(-5.0f); }, 0, 0, 0, 0, -3, 0},
      {"a click queued in the put-off frame", none, click, none, kLeft, kLeft, 0, 0, 0, 1},
      {"a click in each frame", none, click, click, kLeft, kLeft, 0, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputManager m;
    c.before(m);
    m.latch_frame();
    // Latching does not empty the ring, so events from `before` are popped here; otherwise the
    // press in the release case would be counted in `events`.
    while (m.pop_event()) {
    }
    c.frame1(m);
    m.latch_frame();
    // The carry belongs between the two latches: after frame 1's, which produces the words, and
    // before frame 2's, which adds them in. For the wheel that is 2 + -5 = -3.
    m.carry_latched();
    c.frame2(m);
    m.latch_frame();
    EXPECT_EQ(m.down, c.down);
    EXPECT_EQ(m.up, c.up);
    EXPECT_EQ(m.repeat, c.repeat);
    EXPECT_EQ(m.state, c.state);
    EXPECT_EQ(m.wheel, c.wheel);
    EXPECT_EQ(m.pending_events(), c.events);
    // No carry precedes this latch, so an edge or wheel count still showing here would have been
    // delivered twice.
    m.latch_frame();
    EXPECT_EQ(m.down | m.up | m.repeat, 0u);
    EXPECT_EQ(m.wheel, 0);
  }
}

struct CursorCase {
  double px, py;
  int x, y;
  bool in;
};

TEST(InputManager, LetterboxMapping) {
  // 1600x900 surface over an 800x600 game: scale 1.5, offsets (200, 0).
  const CursorCase cases[] = {
      {199.9, 450, 0, 300, false},  {1399.5, 899.9, 799, 599, true}, {200, 0, 0, 0, true},
      {1400, 450, 800, 300, false}, {0, 0, -133, 0, false},
  };
  for (const auto& c : cases) {
    InputManager m;
    // An x of 1399.5 maps to (1399.5 - 200) / 1.5 = 799.67, so 799 and inside, while 1400 gives
    // exactly 800 and is outside. For 199.9 the result truncates to 0 but is still outside, so
    // cursor_in cannot be worked out from the truncated position.
    m.cursor_moved(c.px, c.py, 1600, 900, 800, 600);
    EXPECT_EQ(m.cursor_x, c.x) << c.px << "," << c.py;
    EXPECT_EQ(m.cursor_y, c.y) << c.px << "," << c.py;
    EXPECT_EQ(m.cursor_in, c.in) << c.px << "," << c.py;
  }
}

}  // namespace
