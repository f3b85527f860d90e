#include <gtest/gtest.h>

#include <cmath>

#include "text/text_manager.hpp"

namespace velk {
namespace {

// A loaded slot already laid out with `total` units (no pixels).
TextManager manager_with(std::int32_t speed, std::uint64_t total, std::vector<RevealEvent> events = {}) {
  TextManager m;
  m.set_buff_size(0, 100, 20);
  TextItem& s = m.items[0];
  s.speed = speed;
  s.total = total;
  s.events = std::move(events);
  s.relayout = false;
  return m;
}

TEST(Typewriter, Speeds) {
  struct Case {
    std::int32_t speed;
    std::int32_t default_speed;
    std::vector<std::int64_t> frames;
    std::uint64_t revealed;
  };
  const Case cases[] = {
      {10, 0, {100}, 10},        // 10 ms per unit
      {10, 0, {5, 5, 5}, 1},     // the remainder carries over
      {11, 0, {1}, 90},          // 11 microseconds per unit
      {1, 0, {3}, 3},            // 1 ms per unit
      {0, 0, {1}, 1000},         // at once
      {-1, 5, {100}, 20},        // the default speed
      {-1, 0, {1}, 1000},        // a default of 0: at once
      {100000, 0, {50, 50}, 1},  // 100 ms per unit
  };
  for (const Case& c : cases) {
    TextManager m = manager_with(c.speed, 1000);
    for (std::int64_t dt : c.frames) m.advance_slots(dt, c.default_speed);
    EXPECT_EQ(m.items[0].revealed, c.revealed) << "speed " << c.speed;
  }
}

TEST(Typewriter, TimedWaitStopsTheRevealThenGoesOnWithTheWholeFrame) {
  TextManager m = manager_with(10, 100, {{5, 500}});
  m.advance_slots(100, 0);
  EXPECT_EQ(m.items[0].revealed, 5u);
  EXPECT_EQ(m.items[0].wait, 500u);
  m.advance_slots(400, 0);
  EXPECT_EQ(m.items[0].wait, 100u);
  EXPECT_EQ(m.items[0].revealed, 5u);
  m.advance_slots(150, 0);  // the wait runs out: the whole 150 ms reveal
  EXPECT_EQ(m.items[0].wait, 0u);
  EXPECT_EQ(m.items[0].revealed, 20u);
}

TEST(Typewriter, ClickPauseHoldsUntilASkipFrame) {
  TextManager m = manager_with(10, 100, {{3, -1}, {50, 200}});
  m.advance_slots(1000, 0);
  EXPECT_TRUE(m.items[0].paused);
  EXPECT_EQ(m.items[0].revealed, 3u);
  for (int i = 0; i < 5; ++i) m.advance_slots(1000, 0);
  EXPECT_EQ(m.items[0].revealed, 3u);
  m.advance_slots(-16, 0);
  EXPECT_FALSE(m.items[0].paused);
  EXPECT_EQ(m.items[0].revealed, 100u);
  EXPECT_EQ(m.items[0].next_event, 2u);  // skipped, not run
  EXPECT_EQ(m.items[0].wait, 0u);
}

TEST(Typewriter, OneEventPerFrame) {
  TextManager m = manager_with(1, 100, {{4, 1}, {5, 1}});
  m.advance_slots(50, 0);
  EXPECT_EQ(m.items[0].revealed, 4u);
  EXPECT_EQ(m.items[0].next_event, 1u);
}

TEST(Typewriter, AnEventTheRevealStandsAtRunsOnTheNextTick) {
  // A pause at unit 0 (a text that starts with "{}") stops the reveal at once.
  TextManager m = manager_with(10, 100, {{0, -1}});
  m.advance_slots(5, 0);  // less than one unit: the event runs all the same
  EXPECT_TRUE(m.items[0].paused);
  EXPECT_EQ(m.items[0].next_event, 1u);
  m.advance_slots(1000, 0);
  EXPECT_EQ(m.items[0].revealed, 0u);

  // Two timed waits at one position run one after the other.
  TextManager twice = manager_with(1, 1000, {{4, 100}, {4, 200}});
  twice.advance_slots(50, 0);
  EXPECT_EQ(twice.items[0].wait, 100u);
  twice.advance_slots(100, 0);  // the first wait ends; the second one starts
  EXPECT_EQ(twice.items[0].next_event, 2u);
  EXPECT_EQ(twice.items[0].wait, 200u);
  EXPECT_EQ(twice.items[0].revealed, 4u);
  twice.advance_slots(210, 0);  // it ends too, and the reveal goes on with the whole frame
  EXPECT_EQ(twice.items[0].revealed, 214u);
}

TEST(Typewriter, EveryWaitOnASlotHasAWayOut) {
  // Each slot holds a thread that waits on it; a normal frame does not free
  // it, a skip frame does.
  struct Case {
    const char* what;
    std::int32_t speed;
    std::uint64_t total;
    std::uint64_t revealed;
    std::vector<RevealEvent> events;
  };
  const Case cases[] = {
      {"a pause at unit 0", 10, 100, 0, {{0, -1}}},
      {"a pause in a text without ink", 10, 0, 0, {{0, -1}}},
      {"all shown, an event not run", 10, 100, 100, {{40, -1}}},
  };
  for (const Case& c : cases) {
    TextManager m = manager_with(c.speed, c.total, c.events);
    m.items[0].revealed = c.revealed;
    m.items[0].waiting_thread = 6;
    m.items[0].wait_pending = true;
    m.advance_slots(1000, 0);
    m.advance_slots(1000, 0);
    EXPECT_TRUE(m.collect_finished_waits().empty()) << c.what;
    m.advance_slots(-16, 0);
    EXPECT_EQ(m.collect_finished_waits(), std::vector<std::uint32_t>{6}) << c.what;
    EXPECT_EQ(m.items[0].revealed, c.total) << c.what;
  }

  // Shown at once (the default speed turned 0 under a waiting thread): the
  // events are passed over, and the thread goes on without a skip frame.
  TextManager at_once = manager_with(-1, 100, {{30, -1}});
  at_once.items[0].waiting_thread = 2;
  at_once.items[0].wait_pending = true;
  at_once.advance_slots(16, 0);
  EXPECT_FALSE(at_once.items[0].paused);
  EXPECT_EQ(at_once.collect_finished_waits(), std::vector<std::uint32_t>{2});
}

TEST(Typewriter, SuspendedSlotsAndUnloadedSlotsStand) {
  TextManager m = manager_with(10, 100);
  m.items[0].suspended = true;
  m.advance_slots(100, 0);
  m.advance_slots(-1, 0);
  EXPECT_EQ(m.items[0].revealed, 0u);
  m.items[1].total = 50;
  m.advance_slots(-1, 0);
  EXPECT_EQ(m.items[1].revealed, 0u);
}

TEST(Typewriter, FinishedWaitsResumeOnceAndClearedSlotsNever) {
  TextManager m = manager_with(10, 30);
  m.items[0].waiting_thread = 4;
  m.items[0].wait_pending = true;
  m.advance_slots(100, 0);
  EXPECT_TRUE(m.collect_finished_waits().empty());
  m.advance_slots(200, 0);
  EXPECT_EQ(m.collect_finished_waits(), std::vector<std::uint32_t>{4});
  EXPECT_TRUE(m.collect_finished_waits().empty());

  TextManager cleared = manager_with(10, 30);
  cleared.items[0].waiting_thread = 4;
  cleared.items[0].wait_pending = true;
  cleared.clear_item(0);
  cleared.advance_slots(1000, 0);
  EXPECT_TRUE(cleared.collect_finished_waits().empty());
  EXPECT_FALSE(cleared.items[0].waiting_thread.has_value());

  TextManager reprinted = manager_with(10, 30);
  reprinted.items[0].waiting_thread = 4;
  reprinted.items[0].wait_pending = true;
  reprinted.prepare_print(0, "again");
  EXPECT_FALSE(reprinted.items[0].wait_pending);
  EXPECT_TRUE(reprinted.collect_finished_waits().empty());
}

TEST(TextManager, SetBuffSizeMakesTheSlotFresh) {
  TextManager m;
  TextItem& s = m.items[3];
  s.fill_color = {1, 2, 3, 4};
  s.waiting_thread = 9;
  s.outline = 5;
  s.content = "x";
  m.set_buff_size(3, -5, 70000);
  EXPECT_EQ(s.buff_width, 0u);
  EXPECT_EQ(s.buff_height, 4464u);
  EXPECT_TRUE(s.loaded && s.dirty && s.relayout);
  EXPECT_EQ(s.outline, 0u);
  EXPECT_EQ(s.size, 16u);
  EXPECT_EQ(s.ruby_size, 12u);
  EXPECT_EQ(s.text_font, -2);
  EXPECT_TRUE(s.content.empty());
  EXPECT_EQ(s.fill_color, (ColorItem{1, 2, 3, 4}));
  EXPECT_EQ(s.waiting_thread, 9u);
}

TEST(TextManager, ReadBits) {
  TextManager m;
  EXPECT_TRUE(m.test_and_set_read(0x7FFFFF));
  EXPECT_FALSE(m.test_and_set_read(0x7FFFFF));
  EXPECT_FALSE(m.test_and_set_read(0x800000));
  EXPECT_EQ(m.readed_text.back(), 0x80000000u);
}

TEST(TextManager, HiDpiScale) {
  TextManager m;
  m.set_buff_size(0, 10, 10);
  m.items[0].relayout = false;
  m.set_dpi_scale(2.0f);
  EXPECT_FLOAT_EQ(m.text_scale, 2.0f);
  EXPECT_FLOAT_EQ(m.items[0].scale, 2.0f);
  EXPECT_TRUE(m.items[0].relayout);
  m.set_hidpi_enabled(false);
  EXPECT_FLOAT_EQ(m.text_scale, 1.0f);
  m.set_dpi_scale(NAN);
  EXPECT_FLOAT_EQ(m.dpi_scale, 1.0f);
}

TEST(TextManager, DumpLines) {
  TextManager m;
  m.set_buff_size(2, 64, 32);
  m.items[2].content =
      std::string(50, 'a') + "\n" +
      "漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字";
  const auto lines = m.dump_text_slots();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0].rfind("slot=02 loaded=true dirty=true suspended=false pos=(0, 0) size=(64x32) font(name=-2, "
                     "text=-2) speed=0 reveal=0/0 text=\"aaaa",
                     0),
      0u);
  EXPECT_NE(lines[0].find("a 漢"), std::string::npos);
  EXPECT_NE(lines[0].find("...\""), std::string::npos);
}

}  // namespace
}  // namespace velk
