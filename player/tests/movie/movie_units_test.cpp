// The pieces of the movie player that need no movie file: the frame channel,
// the frame queue's clock, the YUV conversion of the WMV path and the WAV clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "movie/movie_fixtures.hpp"
#include "subsystem/resources/videoplayer/channel_backend.hpp"
#include "subsystem/resources/videoplayer/frame_queue.hpp"
#include "subsystem/resources/videoplayer/movie_audio.hpp"
#include "subsystem/resources/videoplayer/mpeg_hold_witness.hpp"
#include "subsystem/resources/videoplayer/open_movie.hpp"
#include "subsystem/resources/videoplayer/pts_repair.hpp"
#include "subsystem/resources/videoplayer/wmv_decode_thread.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;
using Clock = FrameQueue::Clock;

MovieFrame frame_at(std::int64_t pts, std::uint8_t tag = 0) {
  return MovieFrame{{tag, 0, 0, 255}, pts, 1, 1};
}

// [SECTION] Frame channel

TEST(FrameChannel, HoldsCapacityThenDisconnectsAfterDrain) {
  auto [sender, receiver] = make_channel<MovieFrame>(2);
  std::optional<MovieFrame> out;
  EXPECT_EQ(receiver.try_recv(out), TryRecv::Empty);
  std::thread producer([s = std::move(sender)]() mutable {
    for (int i = 0; i < 5; ++i) s.send(frame_at(i));
  });
  std::vector<std::int64_t> seen;
  for (;;) {
    TryRecv r = receiver.try_recv(out);
    if (r == TryRecv::Disconnected) break;
    if (r == TryRecv::Value) seen.push_back(out->pts);
    std::this_thread::yield();
  }
  producer.join();
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
}

TEST(FrameChannel, DroppingTheReceiverReleasesABlockedSender) {
  auto [sender, receiver] = make_channel<MovieFrame>(2);
  bool last_send = true;
  std::thread producer([&, s = std::move(sender)]() mutable {
    for (int i = 0; i < 3; ++i) last_send = s.send(frame_at(i));  // the third blocks
  });
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(receiver); }
  producer.join();
  EXPECT_FALSE(last_send);
}

// A wait for a value ends with the value, with the sender's end, or at the
// deadline with nothing.
TEST(FrameChannel, AWaitEndsWithAValueTheSendersEndOrTheDeadline) {
  enum class Then { Send, Leave, Nothing };
  for (const Then then : {Then::Send, Then::Leave, Then::Nothing}) {
    auto [sender, receiver] = make_channel<MovieFrame>(2);
    std::thread decode;
    if (then != Then::Nothing) {
      decode = std::thread([s = std::move(sender), then]() mutable {
        std::this_thread::sleep_for(20ms);
        if (then == Then::Send) s.send(frame_at(7));
      });
    }
    const Clock::time_point deadline = Clock::now() + (then == Then::Nothing ? 50ms : 60s);
    std::optional<MovieFrame> out;
    const TryRecv got = receiver.recv_until(out, deadline);
    const TryRecv expected = then == Then::Send    ? TryRecv::Value
                             : then == Then::Leave ? TryRecv::Disconnected
                                                   : TryRecv::Empty;
    EXPECT_EQ(got, expected);
    if (then == Then::Send && out) {
      EXPECT_EQ(out->pts, 7);
    }
    if (then == Then::Nothing) {
      EXPECT_GE(Clock::now(), deadline);
    }
    if (decode.joinable()) decode.join();
  }
}

// Either side may be the last one out, on either thread: a decode thread that
// ends after its movie was closed frees the channel with its sender. (The lock
// of the channel lives in the shared state, so the side that lets go last must
// not still hold it then; ThreadSanitizer sees it, scripts/tsan.sh.)
TEST(FrameChannel, EitherSideMayLetGoLast) {
  for (int i = 0; i < 200; ++i) {
    auto [sender, receiver] = make_channel<MovieFrame>(1);
    const bool sender_last = i % 2 == 0;
    std::thread decode([s = std::move(sender), sender_last]() mutable {
      while (sender_last && s.send(frame_at(1))) {
      }
    });
    std::optional<MovieFrame> out;
    (void)receiver.try_recv(out);
    if (sender_last) {
      auto gone = std::move(receiver);
    }
    decode.join();
  }
}

// [SECTION] Frame queue and clock

TEST(FrameQueue, NoFrameNoClock) {
  FrameQueue queue(PtsClock::MpegMillis);
  bool started = true;
  EXPECT_FALSE(queue.poll(Clock::now(), &started));
  EXPECT_FALSE(started);
  EXPECT_FALSE(queue.clock_started());
}

// Early, due and late frames: the clock starts at the first frame's pts; a
// poll shows the newest due frame and drops the older due ones.
TEST(FrameQueue, EarlyDueAndLateFrames) {
  struct Case {
    const char* name;
    PtsClock kind;
    std::vector<std::int64_t> pts;
    std::vector<std::chrono::milliseconds> polls;  // after the start
    std::vector<std::optional<std::int64_t>> shown;
  };
  const Case cases[] = {
      {"first frame at 5000 shows at once",
       PtsClock::WmvMillis,
       {5000, 5040},
       {0ms, 39ms, 40ms},
       {5000, {}, 5040}},
      {"early frame waits", PtsClock::MpegMillis, {0, 40, 80}, {0ms, 20ms, 41ms}, {0, {}, 40}},
      {"a stall shows only the newest due frame",
       PtsClock::MpegMillis,
       {0, 40, 80, 120},
       {0ms, 500ms},
       {0, 120}},
      {"a repeated pts is dropped", PtsClock::MpegMillis, {0, 0, 0}, {0ms, 10ms, 20ms}, {0, {}, {}}},
      {"negative pts are ordinary MPEG times", PtsClock::MpegMillis, {-80, -40}, {0ms, 40ms}, {-80, -40}},
      {"MP4 counts microseconds", PtsClock::Mp4Micros, {0, 40000}, {0ms, 39ms, 40ms}, {0, {}, 40000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameQueue queue(c.kind);
    for (std::int64_t pts : c.pts) queue.push(frame_at(pts));
    Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < c.polls.size(); ++i) {
      std::optional<MovieFrame> frame = queue.poll(start + c.polls[i]);
      std::optional<std::int64_t> pts = frame ? std::optional(frame->pts) : std::nullopt;
      EXPECT_EQ(pts, c.shown[i]) << "poll " << i;
    }
  }
}

// The frames a poll passes over come back through `dropped` (their buffers
// are reused), the shown one does not.
TEST(FrameQueue, PassedOverFramesAreHandedBack) {
  FrameQueue queue(PtsClock::MpegMillis);
  for (std::int64_t pts : {0, 40, 80, 120}) queue.push(frame_at(pts, static_cast<std::uint8_t>(pts)));
  const Clock::time_point start = Clock::now();
  std::vector<MovieFrame> dropped;
  ASSERT_TRUE(queue.poll(start, nullptr, &dropped));
  EXPECT_TRUE(dropped.empty());
  std::optional<MovieFrame> shown = queue.poll(start + 90ms, nullptr, &dropped);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->pts, 80);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].pts, 40);
  EXPECT_EQ(dropped[0].rgba[0], 40);
}

// [SECTION] Picture times that jump

// Stamps in display order and the times the pictures are shown at. A stamp
// more than a few seconds behind the one before, or ahead of it and past the
// stream's end (any such step when the end is unknown), starts a new run one
// picture interval after the last picture; a step across the top of the
// stamp's width goes on past it; every other stamp keeps its step.
TEST(PtsRepair, JumpsForwardBackAndWrapsKeepThePace) {
  constexpr std::int64_t kHours10Ms = 10LL * 3600 * 1000;
  constexpr std::int64_t kMpegWrapMs = (std::int64_t{1} << 33) * 1000 / 90000;
  constexpr std::int64_t kU32 = 0xFFFFFFFF;
  struct Case {
    const char* name;
    PtsClock kind;
    std::optional<std::int64_t> end;
    std::vector<std::int64_t> stamps;
    std::vector<std::int64_t> shown;
    std::uint64_t jumps;
  };
  const Case cases[] = {
      {"MPEG: an intact stream keeps its stamps",
       PtsClock::MpegMillis,
       {},
       {540, 580, 620, 600, 640, 640, 680},
       {540, 580, 620, 600, 640, 640, 680},
       0},
      {"MPEG: a step of five seconds is the stream's own",
       PtsClock::MpegMillis,
       {},
       {0, 40, 5040},
       {0, 40, 5040},
       0},
      {"MPEG: a still held 10 s within the file's last stamp",
       PtsClock::MpegMillis,
       12000,
       {1460, 1500, 11540, 11580},
       {1460, 1500, 11540, 11580},
       0},
      {"MPEG: a still held 10 s in a file whose end is unknown",
       PtsClock::MpegMillis,
       {},
       {1460, 1500, 11540, 11580},
       {1460, 1500, 1540, 1580},
       1},
      {"MPEG: one stamp 10 hours on",
       PtsClock::MpegMillis,
       {},
       {0, 40, 80, kHours10Ms + 120, 160, 200},
       {0, 40, 80, 120, 160, 200},
       2},
      {"MPEG: one stamp 10 hours past the file's last stamp",
       PtsClock::MpegMillis,
       2000,
       {0, 40, 80, kHours10Ms + 120, 160, 200},
       {0, 40, 80, 120, 160, 200},
       2},
      {"MPEG: pictures timed from a stamp 10 hours on",
       PtsClock::MpegMillis,
       {},
       {0, 40, kHours10Ms + 80, kHours10Ms + 120, kHours10Ms + 160, 200, 240},
       {0, 40, 80, 120, 160, 200, 240},
       2},
      {"MPEG: the stream starts again hours back",
       PtsClock::MpegMillis,
       {},
       {7200000, 7200040, 0, 40, 80},
       {7200000, 7200040, 7200080, 7200120, 7200160},
       1},
      {"MPEG: the 33-bit stamp wraps",
       PtsClock::MpegMillis,
       {},
       {kMpegWrapMs - 80, kMpegWrapMs - 40, 0, 40},
       {kMpegWrapMs - 80, kMpegWrapMs - 40, kMpegWrapMs, kMpegWrapMs + 40},
       0},
      {"MPEG: pictures reordered across the wrap",
       PtsClock::MpegMillis,
       {},
       {kMpegWrapMs - 40, 40, 0, 120, 80},
       {kMpegWrapMs - 40, kMpegWrapMs + 40, kMpegWrapMs, kMpegWrapMs + 120, kMpegWrapMs + 80},
       0},
      {"MPEG: the first stamp is the damaged one",
       PtsClock::MpegMillis,
       {},
       {kHours10Ms, 40, 80},
       {kHours10Ms, kHours10Ms + 40, kHours10Ms + 80},
       1},
      {"WMV: one stamp 10 hours on",
       PtsClock::WmvMillis,
       2000,
       {0, 33, 66, kHours10Ms + 99, 132, 165},
       {0, 33, 66, 99, 132, 165},
       2},
      {"WMV: a held picture within the declared length",
       PtsClock::WmvMillis,
       60000,
       {0, 33, 20033, 20066},
       {0, 33, 20033, 20066},
       0},
      {"WMV: a gap past the declared length",
       PtsClock::WmvMillis,
       2000,
       {0, 33, 20033, 20066},
       {0, 33, 66, 99},
       1},
      {"WMV: the stream starts again a minute back",
       PtsClock::WmvMillis,
       120000,
       {60000, 60033, 0, 33},
       {60000, 60033, 60066, 60099},
       1},
      {"WMV: a stamp just below 0, read as the top of 32 bits",
       PtsClock::WmvMillis,
       2000,
       {0, 33, kU32 - 5, 99},
       {0, 33, -6, 99},
       0},
      {"WMV: the first stamp at the top, the rest from 0",
       PtsClock::WmvMillis,
       20000,
       {kU32 - 4999, 33, 66, 99},
       {kU32 - 4999, kU32 - 4959, kU32 - 4926, kU32 - 4893},
       1},
      {"WMV: the 32-bit time wraps and goes on past the top",
       PtsClock::WmvMillis,
       2000,
       {kU32 - 95, kU32 - 62, 10, 43},
       {kU32 - 95, kU32 - 62, kU32 + 11, kU32 + 44},
       0},
      {"WMV: after a jump from near the top the times run on",
       PtsClock::WmvMillis,
       2000,
       {kU32 - 66, kU32 - 33, 7200000, 7200033, 7200066},
       {kU32 - 66, kU32 - 33, kU32, kU32 + 33, kU32 + 66},
       1},
      {"MP4: one stamp 10 hours on, in microseconds",
       PtsClock::Mp4Micros,
       2000000,
       {0, 40000, kHours10Ms * 1000 + 80000, 120000},
       {0, 40000, 80000, 120000},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtsRepair repair(c.kind, c.end);
    std::vector<std::int64_t> shown;
    for (std::int64_t pts : c.stamps) shown.push_back(repair.next(pts));
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(repair.jumps(), c.jumps);
  }
}

// A forward step longer than a few seconds keeps its time only when the
// decode thread's witness says that time passed; it is asked about such steps
// alone (not a short one, a step back, or one across the top), with the
// stamps on either side.
TEST(PtsRepair, ALongStepIsAStillOnlyWhenAWitnessSaysSo) {
  constexpr std::int64_t kHours10Ms = 10LL * 3600 * 1000;
  constexpr std::int64_t kHourMs = 3600 * 1000;
  constexpr std::int64_t kMpegWrapMs = (std::int64_t{1} << 33) * 1000 / 90000;
  using Step = std::pair<std::int64_t, std::int64_t>;
  struct Case {
    const char* name;
    std::vector<Step> confirmed;  // stretches of time the witness vouches for
    std::vector<std::int64_t> stamps;
    std::vector<std::int64_t> shown;
    std::vector<Step> asked;
  };
  const Case cases[] = {
      {"a still held 10 s, its sound running through",
       {{0, 48000}},
       {1460, 1500, 11540, 11580},
       {1460, 1500, 11540, 11580},
       {{1500, 11540}}},
      {"the same still with nothing to say it",
       {},
       {1460, 1500, 11540, 11580},
       {1460, 1500, 1540, 1580},
       {{1500, 11540}}},
      {"the last stamp 10 hours on",
       {{0, 4000}},
       {3880, 3920, kHours10Ms + 3960},
       {3880, 3920, 3960},
       {{3920, kHours10Ms + 3960}}},
      {"the last stamp 100 s on", {{0, 4000}}, {3880, 3920, 103960}, {3880, 3920, 3960}, {{3920, 103960}}},
      {"the last and a middle stamp 10 hours on",
       {{0, 4000}},
       {0, 40, kHours10Ms + 80, 120, 160, kHours10Ms + 200},
       {0, 40, 80, 120, 160, 200},
       {{40, kHours10Ms + 80}}},
      {"a middle stamp 10 hours on, a still after it, the last stamp 10 hours on",
       {{0, 40000}},
       {0, 40, kHours10Ms + 80, 120, 160, 20000, 20040, kHours10Ms + 20080},
       {0, 40, 80, 120, 160, 20000, 20040, 20080},
       {{40, kHours10Ms + 80}, {160, 20000}, {20040, kHours10Ms + 20080}}},
      {"two clips joined, the second an hour later",
       {{0, 4000}, {kHourMs, kHourMs + 4000}},
       {3920, 3960, kHourMs + 500, kHourMs + 540},
       {3920, 3960, 4000, 4040},
       {{3960, kHourMs + 500}}},
      {"short steps forward and back ask nothing", {}, {0, 5000, 4960, 0, 40}, {0, 5000, 4960, 0, 40}, {}},
      {"a step across the top asks nothing",
       {},
       {kMpegWrapMs - 80, kMpegWrapMs - 40, 0, 40},
       {kMpegWrapMs - 80, kMpegWrapMs - 40, kMpegWrapMs, kMpegWrapMs + 40},
       {}},
      {"a step hours back asks nothing", {}, {7200000, 7200040, 0}, {7200000, 7200040, 7200080}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> asked;
    PtsRepair repair(PtsClock::MpegMillis, [&](std::int64_t from, std::int64_t to) {
      asked.emplace_back(from, to);
      for (const auto& [lo, hi] : c.confirmed)
        if (lo <= from && to <= hi) return true;
      return false;
    });
    std::vector<std::int64_t> shown;
    for (std::int64_t pts : c.stamps) shown.push_back(repair.next(pts));
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(asked, c.asked);
  }
}

// A wrap is no jump: the log says nothing of it; a real jump is said once.
TEST(PtsRepair, OnlyARealJumpIsLogged) {
  constexpr std::int64_t kMpegWrapMs = (std::int64_t{1} << 33) * 1000 / 90000;
  movie_test::LogRecorder log;
  PtsRepair repair(PtsClock::MpegMillis);
  for (std::int64_t pts : {kMpegWrapMs - 40, std::int64_t{0}, std::int64_t{40}}) {
    repair.next(pts);
    repair.log_first_jump("MPEG", "op.mpg");
  }
  EXPECT_EQ(repair.wraps(), 1u);
  EXPECT_FALSE(log.contains("jump"));
  for (std::int64_t pts : {std::int64_t{36000000}, std::int64_t{80}}) {
    repair.next(pts);
    repair.log_first_jump("MPEG", "op.mpg");
  }
  EXPECT_TRUE(log.contains("the picture times of op.mpg jump from 40 ms to 36000000 ms"));
  EXPECT_EQ(repair.jumps(), 2u);
}

// Stamps that would overflow a 64-bit subtraction are jumps like any other.
TEST(PtsRepair, ExtremeStampsDoNotOverflow) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  PtsRepair repair(PtsClock::Mp4Micros);
  EXPECT_EQ(repair.next(0), 0);
  EXPECT_EQ(repair.next(kMin), 40000);
  EXPECT_EQ(repair.next(kMax), 80000);
  EXPECT_EQ(repair.next(kMax - 40000), 40000);  // a small step back: kept
  EXPECT_EQ(repair.jumps(), 2u);
}

// The repaired times are what the frame queue waits on: a picture after the
// jump is shown one interval after the last, and the movie's last picture at
// its own time.
TEST(PtsRepair, TheFrameQueueNeverWaitsOnAJump) {
  PtsRepair repair(PtsClock::MpegMillis);
  FrameQueue queue(PtsClock::MpegMillis);
  for (std::int64_t pts : {0LL, 40LL, 36000080LL, 120LL}) queue.push(frame_at(repair.next(pts)));
  const Clock::time_point start = Clock::now();
  std::vector<std::int64_t> shown;
  for (auto at : {0ms, 40ms, 80ms, 120ms}) {
    std::optional<MovieFrame> frame = queue.poll(start + at);
    shown.push_back(frame ? frame->pts : -1);
  }
  EXPECT_EQ(shown, (std::vector<std::int64_t>{0, 40, 80, 120}));
}

// [SECTION] Picture pool

TEST(PicturePool, HandsBackBuffersOfTheAskedSizeOnly) {
  PicturePool pool;
  std::vector<std::uint8_t> a(16, 9);
  const std::uint8_t* a_data = a.data();
  pool.give(std::move(a));
  pool.give({});  // nothing to keep
  EXPECT_EQ(pool.kept(), 1u);
  // The same size: the kept buffer itself, its bytes as they were.
  std::vector<std::uint8_t> c = pool.take(16);
  EXPECT_EQ(c.data(), a_data);
  EXPECT_EQ(c, std::vector<std::uint8_t>(16, 9));
  EXPECT_EQ(pool.kept(), 0u);
  // Another size: a new zero-filled buffer, and the kept ones, none fitting, go.
  pool.give(std::move(c));
  std::vector<std::uint8_t> b = pool.take(8);
  EXPECT_EQ(b, std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(pool.kept(), 0u);
  // At most kKeptBuffers stay.
  for (std::size_t i = 0; i < PicturePool::kKeptBuffers + 3; ++i) pool.give(std::vector<std::uint8_t>(4));
  EXPECT_EQ(pool.kept(), PicturePool::kKeptBuffers);
}

// A buffer prepared for a size is the one the first take of that size gets,
// and the pool prepares one only while it keeps none.
TEST(PicturePool, APreparedBufferIsTheFirstPicturesOfItsSize) {
  PicturePool pool;
  pool.prepare(0);
  EXPECT_EQ(pool.kept(), 0u);
  pool.prepare(64);
  pool.prepare(64);
  pool.prepare(32);
  EXPECT_EQ(pool.kept(), 1u);
  const std::vector<std::uint8_t> first = pool.take(64);
  EXPECT_EQ(first, std::vector<std::uint8_t>(64, 0));
  EXPECT_EQ(pool.kept(), 0u);
}

// A movie closed before its end hands the buffers of the frames still waiting
// (in the ring and in the channel) to the pool; the shown picture stays out.
TEST(PicturePool, AClosedMovieHandsBackItsWaitingFrames) {
  auto pool = std::make_shared<PicturePool>();
  auto [sender, receiver] = make_channel<MovieFrame>(8);
  for (std::int64_t pts = 0; pts < 7; ++pts) ASSERT_TRUE(sender.send(frame_at(pts * 40)));
  WmvBackend backend(std::move(receiver), std::make_shared<DecodeControl>(), MovieSoundState{}, 1, 1, pool);
  // The first poll fills the ring with four frames and shows the first.
  std::optional<MoviePicture> shown = backend.poll_frame_at(Clock::now());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->pts, 0);
  EXPECT_EQ(pool->kept(), 0u);
  backend.close();
  EXPECT_EQ(pool->kept(), 6u);  // three in the ring, three in the channel
  EXPECT_EQ(pool->take(4).size(), 4u);
  EXPECT_EQ(pool->kept(), 5u);
}

// WMV times past the top of 32 bits (a wrap, or a run after a jump from near
// it) are shown at their time: the clock runs on past 2^32 and never pins.
TEST(FrameQueue, WmvClockRunsPastTheTopOf32Bits) {
  FrameQueue queue(PtsClock::WmvMillis);
  for (std::int64_t pts : {0xFFFFFFF0LL, 0xFFFFFFFFLL, 0x100000010LL, 0x100000020LL})
    queue.push(frame_at(pts));
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(queue.poll(start));
  EXPECT_EQ(queue.clock_value(start + 1000ms), 0xFFFFFFF0LL + 1000);
  std::vector<std::int64_t> shown;
  for (auto at : {15ms, 20ms, 32ms, 48ms}) {
    std::optional<MovieFrame> frame = queue.poll(start + at);
    shown.push_back(frame ? frame->pts : -1);
  }
  EXPECT_EQ(shown, (std::vector<std::int64_t>{0xFFFFFFFF, -1, 0x100000010, 0x100000020}));
}

TEST(FrameQueue, StartIsReportedOnce) {
  FrameQueue queue(PtsClock::MpegMillis);
  queue.push(frame_at(0));
  queue.push(frame_at(40));
  bool started = false;
  auto t = Clock::now();
  queue.poll(t, &started);
  EXPECT_TRUE(started);
  queue.poll(t + 50ms, &started);
  EXPECT_FALSE(started);
}

// [SECTION] YUV to RGBA

TEST(YuvToRgba, Bt601LimitedRangeColours) {
  struct Case {
    std::uint8_t y, u, v;
    std::array<std::uint8_t, 4> rgba;
  };
  const Case cases[] = {
      {16, 128, 128, {0, 0, 0, 255}},
      {235, 128, 128, {255, 255, 255, 255}},
      {81, 90, 240, {255, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    wmv::YuvFrame picture{{c.y, c.y, c.y, c.y}, {c.u}, {c.v}, 2, 2};
    std::vector<std::uint8_t> rgba = yuv_to_rgba(picture, 1, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + 4),
              std::vector<std::uint8_t>(c.rgba.begin(), c.rgba.end()));
  }
}

TEST(YuvToRgba, NearestScalingDoublesAndZeroTargetIsOnePixel) {
  wmv::YuvFrame picture = wmv::YuvFrame::make(4, 2);
  for (std::uint32_t i = 0; i < 8; ++i) picture.y[i] = static_cast<std::uint8_t>(16 + 20 * i);
  std::vector<std::uint8_t> doubled = yuv_to_rgba(picture, 8, 4);
  ASSERT_EQ(doubled.size(), 8u * 4 * 4);
  for (std::uint32_t ty = 0; ty < 4; ++ty) {
    for (std::uint32_t tx = 0; tx < 8; ++tx) {
      std::uint8_t expected = yuv_to_rgba(picture, 4, 2)[((ty / 2) * 4 + tx / 2) * 4];
      EXPECT_EQ(doubled[(ty * 8 + tx) * 4], expected) << tx << "," << ty;
    }
  }
  EXPECT_EQ(yuv_to_rgba(picture, 0, 0).size(), 4u);
}

// A reused buffer's old bytes never show: the conversion into it writes every
// byte, alpha included, for odd and scaled sizes alike.
TEST(YuvToRgba, IntoAReusedBufferWritesEveryByte) {
  wmv::YuvFrame picture = wmv::YuvFrame::make(6, 4);
  for (std::size_t i = 0; i < picture.y.size(); ++i) picture.y[i] = static_cast<std::uint8_t>(30 + 7 * i);
  for (auto [tw, th] : {std::pair{6u, 4u}, std::pair{5u, 3u}, std::pair{13u, 9u}}) {
    std::vector<std::uint8_t> reused(std::size_t{tw} * th * 4, 0xAA);
    yuv_to_rgba_into(picture, tw, th, reused.data());
    EXPECT_EQ(reused, yuv_to_rgba(picture, tw, th)) << tw << "x" << th;
  }
}

// [SECTION] Movie sound clips

TEST(MovieAudio, SampleConversion) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {{1.5f, 32767},   {-2.0f, -32767}, {0.5f, 16384},
                        {-0.5f, -16384}, {0.0f, 0},       {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const Case& c : cases) EXPECT_EQ(float_to_pcm16(c.in), c.out) << c.in;
  // Against the plain formula over a grid of every float's bit patterns
  // (infinities and NaNs among them) and the halfway points themselves.
  const auto reference = [](float x) {
    if (std::isnan(x)) return std::int16_t{0};
    return static_cast<std::int16_t>(std::round(static_cast<double>(std::clamp(x, -1.0f, 1.0f)) * 32767.0));
  };
  std::uint64_t wrong = 0;
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 4093) {
    const auto x = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (float_to_pcm16(x) != reference(x)) ++wrong;
  }
  for (int k = -32767; k < 32767; ++k) {
    const float half = static_cast<float>((k + 0.5) / 32767.0);
    for (const float x : {std::nextafter(half, -2.0f), half, std::nextafter(half, 2.0f)})
      if (float_to_pcm16(x) != reference(x)) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
}

// A clip written block by block is the clip of all its samples at once,
// whatever the blocks' sizes (empty ones too) and however much the buffer grew
// between them; floats are converted as float_to_pcm16 converts them.
TEST(MovieAudio, AClipWrittenByBlocksIsTheWholeClip) {
  std::vector<float> floats;
  for (int i = 0; i < 40000; ++i) floats.push_back(static_cast<float>(std::sin(i * 0.01) * 1.2));
  floats.push_back(std::numeric_limits<float>::quiet_NaN());
  std::vector<std::int16_t> whole;
  for (const float x : floats) whole.push_back(float_to_pcm16(x));
  const std::vector<std::uint8_t> expected = build_wav_clip(whole, 2, 44100);
  for (const std::size_t block :
       {std::size_t{1}, std::size_t{2}, std::size_t{1152}, std::size_t{4095}, std::size_t{40001}}) {
    for (const bool as_pcm16 : {false, true}) {
      SCOPED_TRACE(testing::Message() << "blocks of " << block << (as_pcm16 ? " pcm16" : " floats"));
      WavClipWriter writer;
      EXPECT_TRUE(writer.empty());
      for (std::size_t at = 0; at < floats.size(); at += block) {
        const std::size_t n = std::min(block, floats.size() - at);
        if (as_pcm16)
          writer.append(std::span<const std::int16_t>(whole).subspan(at, n));
        else
          writer.append(std::span<const float>(floats).subspan(at, n));
        writer.append(std::span<const float>());
      }
      EXPECT_FALSE(writer.empty());
      EXPECT_EQ(std::move(writer).finish(2, 44100), expected);
    }
  }
  WavClipWriter none;
  EXPECT_EQ(std::move(none).finish(1, 8000), build_wav_clip({}, 1, 8000));
}

TEST(MovieAudio, WavClipHeader) {
  std::vector<std::int16_t> samples = {1, -1, 2, -2, 3, -3};
  std::vector<std::uint8_t> wav = build_wav_clip(samples, 2, 22050);
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(wav[at]) | std::uint32_t(wav[at + 1]) << 8 | std::uint32_t(wav[at + 2]) << 16 |
           std::uint32_t(wav[at + 3]) << 24;
  };
  auto u16 = [&](std::size_t at) { return std::uint16_t(wav[at] | wav[at + 1] << 8); };
  ASSERT_EQ(wav.size(), 56u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(u32(4), 48u);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u16(20), 1);
  EXPECT_EQ(u16(22), 2);
  EXPECT_EQ(u32(24), 22050u);
  EXPECT_EQ(u32(28), 88200u);
  EXPECT_EQ(u16(32), 4);
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(u32(40), 12u);
  EXPECT_EQ(static_cast<std::int16_t>(u16(46)), -1);
}

// [SECTION] Containers

TEST(MovieContainer, ByExtension) {
  struct Case {
    const char* file;
    MovieContainer container;
  };
  const Case cases[] = {
      {"movie/OP.WMV", MovieContainer::Wmv}, {"a.asf", MovieContainer::Wmv},
      {"a.mpg", MovieContainer::Mpeg},       {"a.MPEG", MovieContainer::Mpeg},
      {"a.m2v", MovieContainer::Mpeg},       {"a.vob", MovieContainer::Mpeg},
      {"a.dat", MovieContainer::Mpeg},       {"a.ts", MovieContainer::Mpeg},
      {"a.ps", MovieContainer::Mpeg},        {"intro.mp4", MovieContainer::Mp4},
      {"intro", MovieContainer::Mp4},        {"a.b/intro", MovieContainer::Mp4},
      {".wmv", MovieContainer::Mp4},
  };
  for (const Case& c : cases) EXPECT_EQ(movie_container_for(c.file), c.container) << c.file;
}

}  // namespace
}  // namespace velk
