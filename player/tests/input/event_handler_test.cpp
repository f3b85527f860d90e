// Main-window events into the InputManager: real motions to any pixel of the
// game area, edges included, move the cursor; a report SDL clamps to the
// window's edge while the pointer is elsewhere keeps the script's cursor where
// it was, before, after or without a focus gain.
#include "subsystem/event_handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "subsystem/world.hpp"

namespace {

using namespace velk;

SDL_Event motion(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  return e;
}

SDL_Event window_event(SDL_WindowEventID id) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = static_cast<Uint8>(id);
  return e;
}

bool pointer_outside(std::uint32_t) { return false; }
bool pointer_inside(std::uint32_t) { return true; }

// One event. The window system has the pointer over the window until it
// leaves (or is `Away` from the start) and again once it enters; a focus gain
// says where it is.
struct Step {
  enum Kind { Move, Enter, Leave, GainInside, GainOutside, Lost, Away } kind;
  int x = 0, y = 0;
};
Step move(int x, int y) { return {Step::Move, x, y}; }
constexpr Step kEnter{Step::Enter}, kLeave{Step::Leave}, kGainInside{Step::GainInside},
    kGainOutside{Step::GainOutside}, kLost{Step::Lost}, kAway{Step::Away};

struct Case {
  std::string name;
  std::uint32_t W, H;  // the window's surface (window coordinates at ratio 1)
  std::vector<Step> steps;
  int x, y;  // the script's cursor afterwards
  bool in;
};

void run(World& world, const Case& c) {
  PointerInWindow pointer = pointer_inside;
  for (const Step& s : c.steps) {
    SDL_Event e{};
    switch (s.kind) {
      case Step::Move:
        e = motion(s.x, s.y);
        break;
      case Step::Enter:
        e = window_event(SDL_WINDOWEVENT_ENTER);
        pointer = pointer_inside;
        break;
      case Step::Leave:
        e = window_event(SDL_WINDOWEVENT_LEAVE);
        pointer = pointer_outside;
        break;
      case Step::GainInside:
        e = window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
        pointer = pointer_inside;
        break;
      case Step::GainOutside:
        e = window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
        pointer = pointer_outside;
        break;
      case Step::Lost:
        e = window_event(SDL_WINDOWEVENT_FOCUS_LOST);
        break;
      case Step::Away:
        pointer = pointer_outside;
        continue;
    }
    // A 640x480 game shown in the window's surface.
    handle_window_event(e, world, c.W, c.H, 640, 480, 1.0, pointer);
  }
}

TEST(EventHandler, MotionsFocusAndCrossings) {
  const std::vector<Case> cases = {
      {"inside", 640, 480, {move(100, 50)}, 100, 50, true},
      {"top left pixel", 640, 480, {move(100, 50), move(0, 0)}, 0, 0, true},
      {"bottom right pixel", 640, 480, {move(100, 50), move(639, 479)}, 639, 479, true},
      {"edge after leaving and entering", 640, 480, {move(5, 5), kLeave, kEnter, move(0, 200)}, 0, 200, true},
      // 800x480 shows the game between x = 80 and 720.
      {"letterbox first column", 800, 480, {move(80, 0)}, 0, 0, true},
      {"letterbox last column", 800, 480, {move(300, 20), move(719, 479)}, 639, 479, true},
      {"letterbox bar", 800, 480, {move(300, 20), move(79, 10)}, -1, 10, false},
      {"window edge in the bar", 800, 480, {move(300, 20), move(799, 10)}, 719, 10, false},
      // The pointer outside at the gain: the clamped report keeps the cursor.
      {"gain outside, no motion", 640, 480, {move(100, 120), kLeave, kLost, kGainOutside}, 100, 120, false},
      {"gain outside, clamped report",
       640,
       480,
       {move(100, 120), kLeave, kGainOutside, move(639, 120)},
       100,
       120,
       false},
      {"gain outside, report then entering",
       640,
       480,
       {move(100, 120), kLeave, kGainOutside, move(639, 120), kEnter, move(630, 121)},
       630,
       121,
       true},
      {"gain outside, entering at the edge",
       640,
       480,
       {move(100, 120), kLeave, kGainOutside, kEnter, move(639, 120)},
       639,
       120,
       true},
      {"every report while outside",
       640,
       480,
       {move(100, 120), kLeave, kGainOutside, move(0, 0), move(0, 7)},
       100,
       120,
       false},
      // The report before the gain, or with no gain at all.
      {"clamped report, then the gain",
       640,
       480,
       {move(100, 120), kLeave, move(639, 479), kGainOutside},
       100,
       120,
       false},
      {"clamped report without a gain", 640, 480, {move(100, 120), kLeave, move(639, 479)}, 100, 120, false},
      {"never inside, report then gain", 640, 480, {kAway, move(639, 479), kGainOutside}, 0, 0, false},
      {"never inside, gain then report", 640, 480, {kAway, kGainOutside, move(639, 479)}, 0, 0, false},
      {"never inside, then entering at the edge",
       640,
       480,
       {kAway, move(639, 479), kGainOutside, kEnter, move(639, 479)},
       639,
       479,
       true},
      {"a first motion off the edge is real",
       640,
       480,
       {move(100, 120), kLeave, kGainOutside, move(300, 200)},
       300,
       200,
       true},
      {"gain inside: edge motion is real",
       640,
       480,
       {move(100, 120), kGainInside, move(639, 120)},
       639,
       120,
       true},
      {"gain inside sets cursor_in", 640, 480, {move(100, 120), kLeave, kGainInside}, 100, 120, true},
      {"focus lost in between, still outside",
       640,
       480,
       {move(100, 120), kLeave, kGainOutside, kLost, move(0, 0)},
       100,
       120,
       false},
      {"focus lost in between, then entering",
       640,
       480,
       {move(100, 120), kLeave, kGainOutside, kLost, kEnter, move(0, 0)},
       0,
       0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    run(world, c);
    EXPECT_EQ(world.input_manager.cursor_x, c.x);
    EXPECT_EQ(world.input_manager.cursor_y, c.y);
    EXPECT_EQ(world.input_manager.cursor_in, c.in);
  }
}

// The focus gain with the pointer outside still counts as a gain: a click
// that comes with it is skipped and the held keys are cleared.
TEST(EventHandler, GainWithThePointerOutsideIsStillAGain) {
  World world;
  world.input_manager.latch_frame();  // the window has opened
  world.input_manager.key_pressed(kInputSpace, false);
  Case c{"", 640, 480, {kGainOutside}, 0, 0, false};
  run(world, c);
  EXPECT_EQ(world.input_manager.held, 0u);
  EXPECT_EQ(world.input_manager.skip_clicks, 2);
}

// Without a window behind the event the pointer cannot be placed elsewhere.
TEST(EventHandler, PointerWithoutAWindowCountsAsInside) { EXPECT_TRUE(pointer_in_window(0)); }

}  // namespace
