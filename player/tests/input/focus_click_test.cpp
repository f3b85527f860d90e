// InputManager and focus changes: a change clears the input handled before
// it; of what comes after a gain, only the click that activated the window
// (a press read with the gain or within kActivationClickMs of it, and that
// press's release) is skipped, and nothing after the window's opening focus.
// The named cases are the ones people meet; the grid runs every order and
// spacing of a click, a second click, a key and a second focus change around
// a gain, in a window that has shown a frame or not yet, against a reference
// that finds the skipped events over the whole sequence at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "subsystem/resources/input_manager.hpp"

namespace {

using namespace velk;

constexpr std::uint32_t kL = kInputMouseL, kR = kInputMouseR, kSpace = kInputSpace;
constexpr std::uint32_t kW = InputManager::kActivationClickMs;

struct Ev {
  enum Kind { Press, Release, KeyDown, KeyUp, Gain, Loss, Latch } kind;
  std::uint32_t bit = 0;  // the button or key
  std::uint32_t ms = 0;   // the stamp
};

Ev press(std::uint32_t bit, std::uint32_t ms) { return {Ev::Press, bit, ms}; }
Ev release(std::uint32_t bit, std::uint32_t ms) { return {Ev::Release, bit, ms}; }
Ev gain(std::uint32_t ms) { return {Ev::Gain, 0, ms}; }
Ev loss(std::uint32_t ms) { return {Ev::Loss, 0, ms}; }
// A frame latched: the window has opened.
const Ev kLatch{Ev::Latch, 0, 0};

void feed(InputManager& m, const Ev& e) {
  switch (e.kind) {
    case Ev::Press:
      m.press_bit(e.bit, e.ms);
      break;
    case Ev::Release:
      m.release_bit(e.bit);
      break;
    case Ev::KeyDown:
      m.key_pressed(e.bit, false);
      break;
    case Ev::KeyUp:
      m.key_released(e.bit);
      break;
    case Ev::Gain:
      m.focus_changed(true, e.ms);
      break;
    case Ev::Loss:
      m.focus_changed(false, e.ms);
      break;
    case Ev::Latch:
      m.latch_frame();
      break;
  }
}

// What a script sees once the events are handled and latched.
struct Seen {
  std::uint32_t held = 0, down = 0, up = 0;
  std::vector<int> queued;  // the ring's kinds, in order
  bool operator==(const Seen&) const = default;
};

std::string show(const Seen& s) {
  std::string kinds;
  for (int k : s.queued) kinds += " " + std::to_string(k);
  return "held " + std::to_string(s.held) + ", down " + std::to_string(s.down) + ", up " +
         std::to_string(s.up) + ", queued [" + kinds + " ]";
}

void PrintTo(const Seen& s, std::ostream* os) { *os << show(s); }

Seen run(const std::vector<Ev>& events, std::uint32_t click_mode) {
  InputManager m;
  m.click_mode = click_mode;
  for (const Ev& e : events) feed(m, e);
  m.latch_frame();
  Seen seen{m.held, m.down, m.up, {}};
  while (auto e = m.pop_event()) seen.queued.push_back(e->kind);
  return seen;
}

std::uint32_t apart(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

bool is_focus(const Ev& e) { return e.kind == Ev::Gain || e.kind == Ev::Loss; }

// The index of the next release of `button` from `from` on, before the next
// focus change (a change ends the skip) and the next press of the button (its
// release was lost); -1 for none.
int release_from(const std::vector<Ev>& events, std::uint32_t button, std::size_t from) {
  for (std::size_t i = from; i < events.size(); ++i) {
    if (is_focus(events[i]) || (events[i].kind == Ev::Press && events[i].bit == button)) return -1;
    if (events[i].kind == Ev::Release && events[i].bit == button) return int(i);
  }
  return -1;
}

// The reference: the events the activating-click rule skips, found per gain
// over the whole sequence. A gain before the first latch skips nothing. The
// last press since the previous focus change, still down at the gain and
// within kW of it, was the activating click (the gain's clear undoes it): its
// release is skipped. With none, the first press after the gain and before
// the next change, when within kW of it, is skipped with its release.
std::vector<bool> reference_skips(const std::vector<Ev>& events) {
  std::vector<bool> skip(events.size(), false);
  auto skip_release = [&](std::uint32_t button, std::size_t from) {
    if (const int up = release_from(events, button, from); up >= 0) skip[std::size_t(up)] = true;
  };
  bool opened = false;
  for (std::size_t g = 0; g < events.size(); ++g) {
    opened = opened || events[g].kind == Ev::Latch;
    if (events[g].kind != Ev::Gain || !opened) continue;
    std::optional<std::size_t> before;
    for (std::size_t i = g; i-- > 0 && !is_focus(events[i]);) {
      if (events[i].kind == Ev::Press && !skip[i]) {
        before = i;
        break;
      }
    }
    if (before) {
      const std::uint32_t button = events[*before].bit;
      const int up = release_from(events, button, *before + 1);
      const bool down_at_gain = up < 0 || std::size_t(up) > g;
      if (down_at_gain && apart(events[*before].ms, events[g].ms) <= kW) {
        skip_release(button, g + 1);
        continue;
      }
    }
    for (std::size_t i = g + 1; i < events.size() && !is_focus(events[i]); ++i) {
      if (events[i].kind != Ev::Press) continue;
      if (apart(events[i].ms, events[g].ms) <= kW) {
        skip[i] = true;
        skip_release(events[i].bit, i + 1);
      }
      break;
    }
  }
  return skip;
}

// The reference's view: only what follows the last focus change counts (the
// change cleared the rest), minus the skipped events; the edges since the
// last latch. Without Enter among the
// keys, the derived click bits follow the buttons exactly.
Seen reference(const std::vector<Ev>& events, std::uint32_t click_mode) {
  const std::vector<bool> skip = reference_skips(events);
  std::size_t from = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (is_focus(events[i])) from = i + 1;
  }
  Seen seen;
  auto derived = [](std::uint32_t bit) { return bit == kL ? kInputLClick : kInputRClick; };
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i].kind == Ev::Latch) seen.down = seen.up = 0;
    if (skip[i] || events[i].kind == Ev::Latch) continue;
    const Ev& e = events[i];
    const std::uint32_t mask = input_mask(e.bit);
    const bool button = e.kind == Ev::Press || e.kind == Ev::Release;
    const std::uint32_t edge = button ? mask | input_mask(derived(e.bit)) : mask;
    const bool goes_down = e.kind == Ev::Press || e.kind == Ev::KeyDown;
    if (goes_down && !(seen.held & mask)) seen.down |= edge;
    if (!goes_down && (seen.held & mask)) seen.up |= edge;
    seen.held = goes_down ? seen.held | mask : seen.held & ~mask;
    if (e.kind == Ev::KeyDown) seen.queued.push_back(int(e.bit));
    if (button && (click_mode == 1) == goes_down) seen.queued.push_back(int(derived(e.bit)));
  }
  return seen;
}

TEST(FocusClick, TheClickThatActivatedTheWindowAloneIsSkipped) {
  const std::uint32_t click = input_mask(kL) | input_mask(kInputLClick);
  struct Case {
    const char* name;
    std::vector<Ev> events;
    Seen want;  // click mode 0
  };
  const std::vector<Case> cases = {
      {"the window's opening focus, read with a click given while velk started",
       {gain(1500), press(kL, 1500), release(kL, 1500)},
       {0, click, click, {kInputLClick}}},
      {"the window's opening focus, a click right after the first frame",
       {gain(1500), kLatch, press(kL, 1510), release(kL, 1590)},
       {0, click, click, {kInputLClick}}},
      {"focus away and back with no click, then a click",
       {gain(100), kLatch, loss(2000), gain(2500), press(kL, 4000), release(kL, 4080)},
       {0, click, click, {kInputLClick}}},
      {"a click whose press brings the focus, then another",
       {kLatch, press(kL, 1000), gain(1003), release(kL, 1080), press(kL, 1500), release(kL, 1580)},
       {0, click, click, {kInputLClick}}},
      {"the whole activating click read with the gain, in one batch",
       {kLatch, gain(1000), press(kL, 1000), release(kL, 1000)},
       {}},
      {"a click just after the gain, then another",
       {kLatch, gain(1000), press(kL, 1010), release(kL, 1090), press(kL, 1500), release(kL, 1580)},
       {0, click, click, {kInputLClick}}},
      {"a key given before the gain is cleared, one after it is kept",
       {kLatch, {Ev::KeyDown, kInputEsc, 990}, gain(1000), {Ev::KeyDown, kSpace, 1001}},
       {input_mask(kSpace), input_mask(kSpace), 0, {kSpace}}},
      {"the activating press's release never came: the next press counts",
       {kLatch, gain(1000), press(kL, 1010), press(kL, 2000), release(kL, 2080)},
       {0, click, click, {kInputLClick}}},
      {"a focus loss ends the wait for the activating release",
       {kLatch, press(kL, 1000), gain(1001), loss(1040), gain(1500), release(kL, 1600)},
       {0, 0, 0, {kInputLClick}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Seen got = run(c.events, 0);
    EXPECT_EQ(got, c.want) << show(got);
    EXPECT_EQ(got, reference(c.events, 0)) << "the reference disagrees with the case";
  }
}

// Events at equal stamps keep the order they are listed in; `gain_first`
// decides whether the gain comes before or after the events of its own
// millisecond.
struct Timeline {
  std::vector<std::pair<std::uint32_t, Ev>> items;  // stamp order key, event
  void add(const Ev& e) { items.emplace_back(e.ms, e); }
  std::vector<Ev> sorted(bool gain_first, std::uint32_t gain_ms) const {
    std::vector<std::pair<std::uint32_t, Ev>> copy = items;
    std::stable_sort(copy.begin(), copy.end(), [&](const auto& a, const auto& b) {
      auto rank = [&](const auto& item) {
        const bool is_gain = item.second.kind == Ev::Gain && item.second.ms == gain_ms;
        return std::uint64_t(item.first) * 4 + (is_gain ? (gain_first ? 0 : 2) : 1);
      };
      return rank(a) < rank(b);
    });
    std::vector<Ev> events;
    for (const auto& item : copy) events.push_back(item.second);
    return events;
  }
};

// One case of the grid, each value picked from its list below.
struct GridCase {
  int click;             // the first click's press, ms from the gain
  std::uint32_t length;  // its press to its release
  std::uint32_t button;  // MouseL or MouseR
  int second_gap;        // a second click this long after the first one's release; -1: none
  int key;               // Space pressed this far from the gain, for 40 ms; kNone: no key
  int refocus_click;     // a click this far after a second gain, 20 s on; -1: none
  bool lost_before;      // a focus loss 5 s before the gain
  int first_latch;       // the window's first frame, ms from the gain; kNone: none yet (the gain opens it)
  bool gain_first;       // the gain before the other events of its millisecond
  std::uint32_t click_mode;  // 0 or 1
};
constexpr int kNone = -99999;

std::string show(const GridCase& c) {
  return "click at gain" + std::string(c.click >= 0 ? "+" : "") + std::to_string(c.click) + " ms for " +
         std::to_string(c.length) + " ms, button " + std::to_string(c.button) + ", second click gap " +
         std::to_string(c.second_gap) + ", key at " + std::to_string(c.key) + ", refocus click " +
         std::to_string(c.refocus_click) + ", lost before " + std::to_string(c.lost_before) +
         ", first latch " + std::to_string(c.first_latch) + ", gain first " + std::to_string(c.gain_first) +
         ", click mode " + std::to_string(c.click_mode);
}

std::vector<Ev> events_of(const GridCase& c) {
  constexpr std::uint32_t kGain = 10000;
  auto at = [](int offset) { return std::uint32_t(int(kGain) + offset); };
  Timeline t;
  if (c.first_latch != kNone) t.add({Ev::Latch, 0, at(c.first_latch)});
  if (c.lost_before) t.add(loss(at(-5000)));
  t.add(gain(kGain));
  t.add(press(c.button, at(c.click)));
  t.add(release(c.button, at(c.click) + c.length));
  if (c.second_gap >= 0) {
    const std::uint32_t next = at(c.click) + c.length + std::uint32_t(c.second_gap);
    t.add(press(c.button, next));
    t.add(release(c.button, next + 60));
  }
  if (c.key != kNone) {
    t.add({Ev::KeyDown, kSpace, at(c.key)});
    t.add({Ev::KeyUp, kSpace, at(c.key + 40)});
  }
  if (c.refocus_click >= 0) {
    t.add(loss(at(20000)));
    t.add(gain(at(21000)));
    t.add(press(kL, at(21000 + c.refocus_click)));
    t.add(release(kL, at(21000 + c.refocus_click + 70)));
  }
  return t.sorted(c.gain_first, kGain);
}

TEST(FocusClick, EveryOrderAndSpacingAroundAGainMatchesTheReference) {
  const std::vector<int> clicks = {-3000, -200, -51, -50, -49, -10, -1, 0, 1, 10, 49, 50, 51, 200, 3000};
  const std::vector<std::uint32_t> lengths = {0, 5, 80, 400}, buttons = {kL, kR}, modes = {0, 1};
  const std::vector<int> gaps = {-1, 0, 30, 300}, keys = {kNone, -20, 0, 20}, refocus = {-1, 0, 10, 100};
  const std::vector<int> first_latches = {-8000, kNone, 25};
  const std::vector<bool> flags = {false, true};
  const std::size_t total = clicks.size() * lengths.size() * buttons.size() * gaps.size() * keys.size() *
                            refocus.size() * flags.size() * first_latches.size() * flags.size() *
                            modes.size();
  std::size_t skipped_some = 0;
  for (std::size_t n = 0; n < total; ++n) {
    std::size_t rest = n;  // n in mixed radix: one digit per list
    auto pick = [&rest](const auto& list) {
      const auto value = list[rest % list.size()];
      rest /= list.size();
      return value;
    };
    const GridCase c{pick(clicks),  pick(lengths), pick(buttons),       pick(gaps),  pick(keys),
                     pick(refocus), pick(flags),   pick(first_latches), pick(flags), pick(modes)};
    const std::vector<Ev> events = events_of(c);
    const Seen want = reference(events, c.click_mode);
    const Seen got = run(events, c.click_mode);
    ASSERT_EQ(got, want) << show(c) << ": got " << show(got) << ", want " << show(want);
    const std::vector<bool> skips = reference_skips(events);
    skipped_some += std::count(skips.begin(), skips.end(), true) > 0 ? 1 : 0;
  }
  // Both outcomes are well represented in the grid.
  EXPECT_GT(skipped_some, total / 10);
  EXPECT_LT(skipped_some, total - total / 10);
}

// The stamps are the window library's millisecond counter, which wraps.
TEST(FocusClick, StampsAcrossTheCounterWrap) {
  const std::uint32_t near_end = 0xFFFFFFF0u;
  for (const auto& [events, want] : std::vector<std::pair<std::vector<Ev>, std::size_t>>{
           {{kLatch, gain(near_end), press(kL, near_end + 20), release(kL, near_end + 90)}, 0},
           {{kLatch, gain(near_end), press(kL, near_end + 3000), release(kL, near_end + 3090)}, 1},
           {{kLatch, press(kL, near_end), gain(near_end + 20), release(kL, near_end + 90)}, 0},
       }) {
    EXPECT_EQ(run(events, 0).queued.size(), want);
  }
}

}  // namespace
