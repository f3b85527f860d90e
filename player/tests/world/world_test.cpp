/*
 * Checks the state a new World starts in, how its window size is scaled down, and the sharing and
 * locking done by SharedWorld. The first two tests build Worlds of their own, one per scale factor
 * in the second, so no case sees fields set by another. The SharedWorld tests hand a
 * heap-allocated World to a handle and reach it only through read, write and with_write. One of
 * them runs two threads against it and joins both before it reads the total.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "world_support.hpp"

namespace velk {
namespace {

TEST(World, StartState) {
  World w;
  EXPECT_TRUE(w.thread_events.empty());
  EXPECT_TRUE(w.history.empty());
  EXPECT_EQ(w.pending_history, HistoryEntry{});
  EXPECT_TRUE(w.flags.empty());
  EXPECT_EQ(w.window_mode_request.pending, 0u);
  EXPECT_EQ(w.window_mode_request.mode, 0u);
  EXPECT_EQ(w.window_mode, 0);
  EXPECT_FALSE(w.exclusive_available);
  EXPECT_TRUE(w.window_flag);
  EXPECT_TRUE(w.close_immediately);
  EXPECT_FALSE(w.close_requested);
  EXPECT_FALSE(w.exit_on_thread_end);
  EXPECT_EQ(w.exit_watch_thread, 0u);
  EXPECT_FALSE(w.exit_thread_ended);
  EXPECT_FALSE(w.vm_halted);
  EXPECT_EQ(w.nls, Nls::ShiftJIS);
  EXPECT_EQ(w.window_size, (WindowSize{0, 0}));
  EXPECT_EQ(w.scale_factor, 0.0);
  EXPECT_EQ(w.frame_counter, 0u);
  EXPECT_EQ(w.cursor_visible_request, 2);
  EXPECT_EQ(w.cursor_icon_request, 0xFF);
  EXPECT_EQ(w.cursor_warp_request.pending, 0u);
  EXPECT_EQ(w.current_cursor_id, 0u);
  EXPECT_EQ(w.current_thread_id, 0u);
  EXPECT_FALSE(w.pending_scene);
  EXPECT_TRUE(w.ani_cursors.empty());
  EXPECT_TRUE(w.hud_thread_view.entries.empty());
  EXPECT_EQ(w.hud_thread_view.generation, 0u);
  EXPECT_EQ(w.vfs.pack_count(), 0u);
  EXPECT_FALSE(w.timer_manager.suspended());
  EXPECT_EQ(w.save_manager.current_slot, SaveManager::kNoSlot);
  EXPECT_EQ(w.save_manager.headers.size(), 1000u);
  EXPECT_FALSE(w.video_player_manager.playing());
  // The two players share the World's audio backend.
  ASSERT_TRUE(w.audio);
  EXPECT_EQ(w.se_player.backend, w.audio);
  EXPECT_EQ(w.bgm_player.backend, w.audio);
  EXPECT_EQ(w.se_player.slot_count(), 256u);
  // Both players use one backend, and their ids differ: slot 0 here maps to 4096, while BGM slot 3
  // maps to plain 3.
  EXPECT_EQ(w.se_player.slot_to_id(0), 4096u);
  EXPECT_EQ(w.bgm_player.label, "BGM");
  EXPECT_EQ(w.bgm_player.slot_to_id(3), 3u);
  for (const ChannelSlot& s : w.bgm_player.slots) EXPECT_EQ(s.pan, 0.5);
  for (float v : w.bgm_player.type_volume) EXPECT_EQ(v, 1.0f);
}

// The factor counts as a whole divisor: 1.5 still divides by 1, and 2.75 divides by 2, so
// 1920x1080 becomes 960x540. At 1e300 the quotient is far below one pixel, hence 0x0.
TEST(World, ScaledWindowSize) {
  struct Case {
    double scale;
    WindowSize expected;
  };
  // Factors below 1 (and NaN) count as 1 instead of dividing by zero.
  const Case cases[] = {
      {1.0, {1920, 1080}},  {1.5, {1920, 1080}},          {2.0, {960, 540}},
      {2.75, {960, 540}},   {0.0, {1920, 1080}},          {0.5, {1920, 1080}},
      {-3.0, {1920, 1080}}, {std::nan(""), {1920, 1080}}, {1e300, {0, 0}},
  };
  for (const Case& c : cases) {
    World w;
    w.window_size = {1920, 1080};
    w.scale_factor = c.scale;
    EXPECT_EQ(scaled_window_size(w), c.expected) << "scale " << c.scale;
  }
}

TEST(SharedWorld, CopiesShareOneWorldAndWritesExclude) {
  SharedWorld a(std::make_unique<World>());
  SharedWorld b = a;
  a.write()->frame_counter = 7;
  EXPECT_EQ(b.read()->frame_counter, 7u);

  // Two threads incrementing under the write lock never lose an update.
  auto bump = [&](const SharedWorld& s) {
    // The lock from write() lasts to the end of the statement, so the read and the store of +=
    // share one lock. The 7 set above plus 2 * 10000 gives 20007.
    for (int i = 0; i < 10000; ++i) s.write()->frame_counter += 1;
  };
  // std::thread copies its arguments, so each thread works through its own handle.
  std::thread t1(bump, a), t2(bump, b);
  t1.join();
  t2.join();
  EXPECT_EQ(a.with_write([](World& w) { return w.frame_counter; }), 20007u);
}

TEST(SharedWorld, UsableAfterAHolderThrew) {
  SharedWorld s(std::make_unique<World>());
  try {
    s.with_write([](World& w) {
      w.vm_halted = true;
      throw std::runtime_error("handler failed");
    });
  } catch (const std::runtime_error&) {
  }
  // The lock was released while unwinding; the World is used as it was left.
  EXPECT_TRUE(s.write()->vm_halted);
}

}  // namespace
}  // namespace velk
