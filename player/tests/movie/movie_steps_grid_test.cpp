// The long forward steps of MPEG picture stamps over a generated grid: movies
// laid out as a muxer lays them out (pictures in coding order by their decode
// times, sound packets, a system clock), damaged or joined as files are, then
// timed as the decode thread times them (the repair asking the stream survey
// about each long step) and held to the time their making says they play.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "subsystem/resources/videoplayer/mpeg_hold_witness.hpp"
#include "subsystem/resources/videoplayer/pts_repair.hpp"

namespace velk {
namespace {

constexpr std::int64_t kPace = 40;  // 25 pictures per second
constexpr std::int64_t kLimit = kPtsJumpSeconds * 1000;
constexpr std::int64_t kCap = kHoldCapSeconds * 1000;
constexpr std::int64_t kHour = 3600 * 1000;
constexpr std::int64_t kWrapMs = (std::int64_t{1} << 33) * 1000 / 90000;

// [SECTION] Synthetic streams

enum class ClockKind {
  None,
  Riding,   // a PCR on every other picture's packet, its decode time less 0.7 s (a transport stream)
  Packs,    // a pack header before every packet, 0.5 s behind it, never going back (a program stream)
  Running,  // every 100 ms of the stream, through every gap (a constant rate)
};

struct Event {
  qo_mpeg2::MpegStamp::Kind kind;
  std::uint16_t stream;
  std::int64_t ms;
  std::int64_t mux;  // when the muxer sends it
  int picture = -1;  // display index of a picture
  int made = 0;
};

struct Movie {
  std::vector<std::int64_t> shown;  // the pictures' stamps in display order, as the decoder gives them out
  std::vector<Event> events;        // the stream, in order
  std::vector<std::size_t> at;      // each display picture's event
};

struct Layout {
  int b_pictures = 0;  // B pictures between references (0 or 2)
  ClockKind clock = ClockKind::Riding;
  std::vector<std::uint16_t> sounds;  // sound streams, each over [sound_from, sound_to)
  std::int64_t sound_from = 0, sound_to = 0;
  bool early = false;  // the first picture after a gap sent 10 s ahead, as ffmpeg's interleaving does
};

// Lays out pictures shown at `times` (display order, increasing) with
// `layout`'s sound and clock, in the order a muxer sends them.
Movie lay_out(const std::vector<std::int64_t>& times, const Layout& layout) {
  const int n = static_cast<int>(times.size());
  // Coding order: each reference, then the B pictures shown before it.
  std::vector<int> coding;
  const int group = layout.b_pictures + 1;
  coding.push_back(0);
  for (int ref = group; ref - group + 1 < n; ref += group) {
    const int r = std::min(ref, n - 1);
    coding.push_back(r);
    for (int b = ref - group + 1; b < r; ++b) coding.push_back(b);
  }
  std::vector<Event> events;
  std::int64_t last_mux = times.front() - 1000;
  for (std::size_t k = 0; k < coding.size(); ++k) {
    const int p = coding[k];
    // Decode times run one picture behind the display times when pictures
    // are reordered: a B picture is decoded when it is shown.
    const std::int64_t dts = layout.b_pictures == 0 ? times[k] : k == 0 ? times[0] - kPace : times[k - 1];
    std::int64_t mux = std::max(last_mux, dts);
    if (layout.early && p > 0 && times[p] - times[p - 1] > kLimit) mux = std::max(last_mux, dts - 10000);
    last_mux = mux;
    // A PCR rides in the packet that begins every other picture.
    if (layout.clock == ClockKind::Riding && k % 2 == 0)
      events.push_back({qo_mpeg2::MpegStamp::Kind::Clock, 0, dts - 700, mux, -2});
    events.push_back({qo_mpeg2::MpegStamp::Kind::Video, 0, times[p], mux, p});
  }
  for (std::uint16_t stream : layout.sounds)
    for (std::int64_t t = layout.sound_from; t < layout.sound_to; t += 24)
      events.push_back({qo_mpeg2::MpegStamp::Kind::Sound, stream, t, t, -1});
  if (layout.clock == ClockKind::Running)
    for (std::int64_t t = times.front() - 500; t <= times.back(); t += 100)
      events.push_back({qo_mpeg2::MpegStamp::Kind::Clock, 0, t - 300, t, -3});
  // By send time; at one time, in the order made.
  for (std::size_t i = 0; i < events.size(); ++i) events[i].made = static_cast<int>(i);
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.mux != b.mux ? a.mux < b.mux : a.made < b.made; });
  if (layout.clock == ClockKind::Packs) {
    std::vector<Event> with_packs;
    std::int64_t scr = events.front().mux - 500;
    for (const Event& e : events) {
      scr = std::max(scr, e.mux - 500);
      with_packs.push_back({qo_mpeg2::MpegStamp::Kind::Clock, 0, scr, e.mux, -2});
      with_packs.push_back(e);
    }
    events = std::move(with_packs);
  }
  Movie movie;
  movie.shown = times;
  movie.events = std::move(events);
  movie.at.assign(times.size(), 0);
  for (std::size_t i = 0; i < movie.events.size(); ++i)
    if (movie.events[i].kind == qo_mpeg2::MpegStamp::Kind::Video) movie.at[movie.events[i].picture] = i;
  return movie;
}

// Moves the stamps of `count` pictures from the `first` in stream order by
// `amounts` (one after another, in turn), as damage to the file's bytes does:
// the stream's order, its clock and sound stay.
void damage(Movie& movie, std::size_t first, std::size_t count, const std::vector<std::int64_t>& amounts) {
  std::size_t seen = 0, moved = 0;
  for (Event& e : movie.events) {
    if (e.kind != qo_mpeg2::MpegStamp::Kind::Video) continue;
    if (seen++ < first || moved >= count) continue;
    e.ms += amounts[moved % amounts.size()];
    movie.shown[static_cast<std::size_t>(e.picture)] = e.ms;
    ++moved;
  }
}

// Two movies end to end (the second's pictures after the first's).
Movie join(const Movie& a, const Movie& b) {
  Movie out = a;
  const int offset = static_cast<int>(a.shown.size());
  out.shown.insert(out.shown.end(), b.shown.begin(), b.shown.end());
  for (Event e : b.events) {
    if (e.picture >= 0) e.picture += offset;
    out.events.push_back(e);
  }
  out.at.clear();
  out.at.assign(out.shown.size(), 0);
  for (std::size_t i = 0; i < out.events.size(); ++i)
    if (out.events[i].kind == qo_mpeg2::MpegStamp::Kind::Video) out.at[out.events[i].picture] = i;
  return out;
}

std::vector<std::int64_t> pictures(std::int64_t start, int count, std::int64_t pace = kPace) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < count; ++i) out.push_back(start + i * pace);
  return out;
}

// `count` pictures from `start`, the ones from index `at` on `hold` later.
std::vector<std::int64_t> with_still(std::int64_t start, int count, int at, std::int64_t hold) {
  std::vector<std::int64_t> out = pictures(start, count);
  for (std::size_t i = static_cast<std::size_t>(at); i < out.size(); ++i) out[i] += hold;
  return out;
}

struct Played {
  std::int64_t span = 0;  // from the first picture's time to the last one's
  std::uint64_t jumps = 0;
  std::size_t asked = 0;
};

// Times the movie as the decode thread does: each picture's stamp through
// the repair, whose witness feeds the stream to a verdict from 16 pictures
// back until it settles or the stream ends.
Played play(const Movie& movie) {
  Played out;
  std::size_t shown = 0;
  if (std::getenv("GRID_DUMP")) {
    for (const Event& e : movie.events)
      if (e.ms > 1000 && e.ms < 12000 && e.kind != qo_mpeg2::MpegStamp::Kind::Sound)
        std::printf("%c%lld ", e.kind == qo_mpeg2::MpegStamp::Kind::Video ? 'V' : 'C', (long long)e.ms);
    std::printf("\n");
  }
  PtsRepair repair(PtsClock::MpegMillis, [&](std::int64_t from, std::int64_t to) {
    ++out.asked;
    HoldVerdict verdict(from, to, kLimit, kCap);
    const std::size_t back =
        shown >= SurveyAnchor::kAnchorPictures ? shown - SurveyAnchor::kAnchorPictures : 0;
    std::size_t i = shown >= SurveyAnchor::kAnchorPictures ? movie.at[back] : 0;
    for (; i < movie.events.size() && !verdict.settled(); ++i) {
      const Event& e = movie.events[i];
      switch (e.kind) {
        case qo_mpeg2::MpegStamp::Kind::Video:
          verdict.video(e.ms);
          break;
        case qo_mpeg2::MpegStamp::Kind::Sound:
          verdict.sound(e.stream, e.ms);
          break;
        case qo_mpeg2::MpegStamp::Kind::Clock:
          verdict.clock(e.ms);
          break;
      }
    }
    if (i == movie.events.size()) verdict.data_ended();
    if (std::getenv("GRID_DUMP"))
      std::printf("asked %lld -> %lld: %d\n", (long long)from, (long long)to, verdict.still());
    return verdict.still();
  });
  std::int64_t first = 0, last = 0;
  for (; shown < movie.shown.size(); ++shown) {
    const std::int64_t t = repair.next(movie.shown[shown]);
    if (shown == 0) first = t;
    last = t;
  }
  out.span = last - first;
  out.jumps = repair.jumps();
  return out;
}

struct Cell {
  std::string name;
  Movie movie;
  std::int64_t expected;  // ms the movie plays
  bool jump;              // a jump must be said
};

void expect_cells(const std::vector<Cell>& cells) {
  int failed = 0;
  for (const Cell& c : cells) {
    const Played p = play(c.movie);
    const bool ok = std::abs(p.span - c.expected) * 10 <= c.expected && (!c.jump || p.jumps > 0);
    if (!ok && ++failed <= 40)
      ADD_FAILURE() << c.name << ": played " << p.span << " ms, expected " << c.expected << " ms, " << p.jumps
                    << " jumps";
  }
  std::printf("%zu cells, %d off\n", cells.size(), failed);
  EXPECT_EQ(failed, 0);
}

Layout layout_of(int b, ClockKind clock, bool sound, std::int64_t from, std::int64_t to, bool early = false) {
  Layout l;
  l.b_pictures = b;
  l.clock = clock;
  if (sound) l.sounds = {0xC0};
  l.sound_from = from;
  l.sound_to = to;
  l.early = early;
  return l;
}

const char* clock_name(ClockKind k) {
  switch (k) {
    case ClockKind::None:
      return "no clock";
    case ClockKind::Riding:
      return "PCR";
    case ClockKind::Packs:
      return "SCR";
    case ClockKind::Running:
      return "constant rate";
  }
  return "";
}

// [SECTION] Grid

// Runs of 1 to 10 stamps moved by 23.3 s (a bit of the stamp), 100 s, 10
// hours, back 6 s or by unequal amounts, at the start, middle and end of a
// 20 s movie with sound, with and without B pictures, under a transport
// stream's or a program stream's clock: each plays as the intact movie, with
// a jump said.
TEST(MovieStepsGrid, DamagedRunsPlayAsTheIntactMovie) {
  const std::vector<std::pair<const char*, std::vector<std::int64_t>>> shifts = {
      {"+23.3 s", {23301}},
      {"+100 s", {100000}},
      {"+10 h", {10 * kHour}},
      {"-6 s", {-6000}},
      {"unequal", {23301, 100000, 10 * kHour, 50000, -6000}},
  };
  std::vector<Cell> cells;
  for (int b : {0, 2})
    for (ClockKind clock : {ClockKind::Riding, ClockKind::Packs})
      for (int run : {1, 2, 3, 4, 5, 7, 10})
        for (const char* where : {"start", "middle", "end"})
          for (const auto& [shift, amounts] : shifts) {
            Movie m = lay_out(pictures(1400, 500), layout_of(b, clock, true, 1400, 21400));
            const std::size_t first = where[0] == 's' ? 0 : where[0] == 'm' ? 250 : 500 - run;
            damage(m, first, static_cast<std::size_t>(run), amounts);
            cells.push_back({std::string("damage ") + shift + ", run " + std::to_string(run) + " at the " +
                                 where + ", B " + std::to_string(b) + ", " + clock_name(clock),
                             std::move(m), 499 * kPace, true});
          }
  expect_cells(cells);
}

// Damage before a still: runs of 1 or 4 stamps moved 6 s (less than the
// still), 10 hours or back 6 s, 10 or 40 pictures before a 10 s still with
// its sound, or silent, and eight single stamps 10 hours on before it: the
// still keeps its time, the damage is said.
TEST(MovieStepsGrid, DamageBeforeAStillLeavesTheStill) {
  std::vector<Cell> cells;
  for (int b : {0, 2})
    for (ClockKind clock : {ClockKind::Riding, ClockKind::Packs})
      for (bool sound : {true, false})
        for (int run : {1, 4})
          for (int before : {10, 40})
            for (std::int64_t shift : {std::int64_t{6000}, 10 * kHour, std::int64_t{-6000}}) {
              const std::vector<std::int64_t> times = with_still(1000, 400, 250, 10000);
              Movie m = lay_out(times, layout_of(b, clock, sound, 1000, times.back() + kPace));
              damage(m, static_cast<std::size_t>(250 - before), static_cast<std::size_t>(run), {shift});
              cells.push_back({"run " + std::to_string(run) + " moved " + std::to_string(shift) + " ms, " +
                                   std::to_string(before) + " pictures before the still, " +
                                   (sound ? "sound" : "silent") + ", B " + std::to_string(b) + ", " +
                                   clock_name(clock),
                               std::move(m), times.back() - times.front(), true});
            }
  for (ClockKind clock : {ClockKind::Riding, ClockKind::Packs}) {
    const std::vector<std::int64_t> times = with_still(1000, 400, 250, 10000);
    Movie m = lay_out(times, layout_of(0, clock, true, 1000, times.back() + kPace));
    for (std::size_t k = 20; k < 240; k += 25) damage(m, k, 1, {10 * kHour});
    cells.push_back({std::string("nine single stamps 10 hours on before the still, ") + clock_name(clock),
                     std::move(m), times.back() - times.front(), true});
  }
  expect_cells(cells);
}

// Stills of 5.5, 10 and 60 s with their sound through them (MPEG audio, or
// AC-3 alone), silent, or silent under a constant-rate clock; in the middle
// of the movie, on its last picture or the one before; with and without B
// pictures, the picture after the still sent early or on time: each keeps
// its time.
TEST(MovieStepsGrid, StillsKeepTheirTime) {
  std::vector<Cell> cells;
  for (int b : {0, 2})
    for (ClockKind clock : {ClockKind::Riding, ClockKind::Packs, ClockKind::Running})
      for (std::int64_t hold : {5500, 10000, 60000})
        for (const char* sound : {"MPEG audio", "AC-3", "silent"})
          for (int at : {50, 99, 98})
            for (bool early : {false, true}) {
              const std::vector<std::int64_t> times = with_still(500, 100, at, hold - kPace);
              Layout l = layout_of(b, clock, sound[0] != 's', 500, times.back() + kPace, early);
              if (sound[0] == 'A') l.sounds = {0xBD80};
              cells.push_back({std::string("still ") + std::to_string(hold) + " ms at picture " +
                                   std::to_string(at) + ", " + sound + ", B " + std::to_string(b) + ", " +
                                   clock_name(clock) + (early ? ", sent early" : ""),
                               lay_out(times, l), times.back() - times.front(), false});
            }
  expect_cells(cells);
}

// Two 4 s clips end to end, the second 10 s, 100 s or an hour after the
// first ends, with sound on both (a gap the sound jumps across is a jump),
// on the first only or on neither (no witness: held up to the cap, a jump
// past it); and slideshows of 21 pictures held 6 and 9 s in turn, silent or
// with sound throughout, which keep their time.
TEST(MovieStepsGrid, JoinedClipsAndSlideshows) {
  std::vector<Cell> cells;
  for (ClockKind clock : {ClockKind::Riding, ClockKind::Packs})
    for (int b : {0, 2})
      for (std::int64_t gap : {std::int64_t{10000}, std::int64_t{100000}, kHour})
        for (const char* sound : {"both", "first", "neither"}) {
          const std::int64_t second = 500 + 4000 + gap;
          const Movie a = lay_out(pictures(500, 100), layout_of(b, clock, sound[0] != 'n', 500, 4500));
          const Movie z =
              lay_out(pictures(second, 100), layout_of(b, clock, sound[0] == 'b', second, second + 4000));
          const bool held = sound[0] != 'b' && gap <= kCap;
          cells.push_back({std::string("joined, gap ") + std::to_string(gap) + " ms, sound on " + sound +
                               ", B " + std::to_string(b) + ", " + clock_name(clock),
                           join(a, z), 199 * kPace + (held ? gap + kPace : 0), !held});
        }
  for (ClockKind clock : {ClockKind::Riding, ClockKind::Packs, ClockKind::Running})
    for (bool sound : {false, true}) {
      std::vector<std::int64_t> times;
      for (int n = 0; n <= 20; ++n) times.push_back(1000 + n * 7500 - (n % 2) * 1500);
      cells.push_back({std::string("slideshow, ") + (sound ? "sound" : "silent") + ", " + clock_name(clock),
                       lay_out(times, layout_of(0, clock, sound, 1000, times.back() + 1000)), 150000, false});
    }
  expect_cells(cells);
}

// [SECTION] Steps back

// A picture stamped before the one shown never holds a picture: one stamp
// moved back 6 s, or runs of them, and the references left behind when the
// stamps of a silent stream (and its clock) are moved on in stream order to
// make two stills with B pictures, each shown at its place in the pace.
TEST(MovieStepsGrid, AStepBackNeverHoldsAPicture) {
  std::vector<Cell> cells;
  for (int run : {1, 2, 4}) {
    Movie m = lay_out(pictures(1400, 500), layout_of(2, ClockKind::Riding, true, 1400, 21400));
    damage(m, 250, static_cast<std::size_t>(run), {-6000});
    cells.push_back({"back 6 s, run " + std::to_string(run), std::move(m), 499 * kPace, true});
  }
  // 24 s of stamps: 600 pictures, everything from the 200th and the 400th
  // packet on moved on 8 s, clock and all.
  Movie m = lay_out(pictures(1000, 600), layout_of(2, ClockKind::Riding, false, 0, 0));
  std::size_t video = 0;
  for (Event& e : m.events) {
    if (e.kind == qo_mpeg2::MpegStamp::Kind::Video) ++video;
    const std::int64_t move = (video > 200 ? 8000 : 0) + (video > 400 ? 8000 : 0);
    e.ms += move;
    if (e.kind == qo_mpeg2::MpegStamp::Kind::Video) m.shown[static_cast<std::size_t>(e.picture)] = e.ms;
  }
  std::vector<std::int64_t> sorted = m.shown;
  std::sort(sorted.begin(), sorted.end());
  cells.push_back(
      {"two stills made in stream order, B pictures", std::move(m), sorted.back() - sorted.front(), false});
  expect_cells(cells);
}

// The repair never asks about a step back, nor about the step that returns
// to the timeline a step back left or one inside a refused run; a long step
// across the top of the 33-bit stamp is an ordinary step.
TEST(MovieStepsGrid, WhatTheRepairAsksAbout) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> stamps;
    std::size_t asked;
    std::vector<std::int64_t> shown;
  };
  const Case cases[] = {
      {"one stamp back 6 s", {1000, 1040, 1080 - 6000, 1120, 1160}, 0, {1000, 1040, 1080, 1120, 1160}},
      {"a run of two back 6 s",
       {1000, 1040, 1080 - 6000, 1120 - 6000, 1160},
       0,
       {1000, 1040, 1080, 1120, 1160}},
      {"a run of unequal steps on",
       {1000, 1040, 1080 + 23301, 1120 + 100000, 1160 + 50000, 1200},
       1,
       {1000, 1040, 1080, 1120, 1160, 1200}},
      {"across the top",
       {kWrapMs - 80, kWrapMs - 40, 0, 40},
       0,
       {kWrapMs - 80, kWrapMs - 40, kWrapMs, kWrapMs + 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t asked = 0;
    PtsRepair repair(PtsClock::MpegMillis, [&](std::int64_t, std::int64_t) {
      ++asked;
      return false;
    });
    std::vector<std::int64_t> shown;
    for (std::int64_t t : c.stamps) shown.push_back(repair.next(t));
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace velk
