// PtsRepair: keeps a movie's picture times on one timeline when a time stamp
// jumps. Decode threads pass each picture's stamp through it, in display order,
// before they send the picture; the frame queue's clock then never waits on a
// damaged stamp.
//
// A stamp that lies more than kPtsJumpSeconds behind the one before it, or
// more than that ahead of it and past the stream's end, starts a new run: the
// stream is taken as restarted there, its picture follows the last one by the
// stream's pace, and the later stamps keep their steps from it. A single
// damaged stamp is thus two jumps, out and back; in a stream of regular pace
// its pictures keep the times the intact stamps give. A longer forward step
// is the stream's own timing (a still held for a while) only when something
// besides that stamp says the time passed: a witness the decode thread gives
// (the stream around the step: the pictures after it, the movie's sound or
// system clock), or the stream's declared end; a stream without either has
// no such step. Two long forward steps are jumps without asking: one that
// returns to where the pictures before a jump back would be by now (the
// pictures stamped back are shown at their place in the pace, and the ones
// after them go on from there, so a step back never holds a picture), and
// one within kPtsJumpSeconds of a forward step the witness refused (a step
// inside a run of damaged stamps says nothing of time passing).
//
// Stamps as wide as the container codes them (MPEG: 33 bits of 90 kHz, WMV:
// 32 bits of milliseconds) wrap: a step across the top is an ordinary step,
// and the times go on past it. The times given out are 64-bit and never pin
// at a top. A stream without a jump keeps its stamps unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "subsystem/resources/videoplayer/frame_queue.hpp"

namespace velk {

// Steps between two pictures larger than this, forwards or backwards, are jumps.
inline constexpr std::int64_t kPtsJumpSeconds = 5;

// Where a kind's stamps wrap, in its units (0: they do not). MPEG's 33-bit
// 90 kHz stamp in whole milliseconds wraps at 2^33 / 90, rounded down.
std::int64_t pts_wrap(PtsClock kind);

class PtsRepair {
 public:
  // `end`: the stream's last time in the kind's units, when it is known (its
  // declared duration, or the file's last stamp); a forward step that stays
  // within it is the stream's own timing (a held picture), not a jump.
  explicit PtsRepair(PtsClock kind, std::optional<std::int64_t> end = std::nullopt);

  // Asked about each forward step longer than kPtsJumpSeconds (not across
  // the top), with the stamps before and after it: whether the stream's time
  // really passed between them.
  using HoldWitness = std::function<bool(std::int64_t from, std::int64_t to)>;
  PtsRepair(PtsClock kind, HoldWitness witness);

  // The time to show the next picture at, in the kind's units, for its stamp.
  std::int64_t next(std::int64_t pts);

  // Whether the last stamp given to next() started a new run.
  bool jumped() const { return jumped_; }
  std::uint64_t jumps() const { return jumps_; }
  // Steps across the top of the stamp's width so far.
  std::uint64_t wraps() const { return wraps_; }
  // After the first jump: logs once, at info level, "{decoder} decode: the
  // picture times of {file} jump from {a} ms to {b} ms; the pictures keep the
  // movie's pace".
  void log_first_jump(std::string_view decoder, const std::filesystem::path& file) const;

 private:
  // The step from stamp `last` to `pts`, across the top of the stamp's
  // width when that makes it an ordinary step.
  std::int64_t step_between(std::int64_t last, std::int64_t pts, bool* wrapped) const;
  bool is_jump(std::int64_t step, std::int64_t pts);
  // Whether a long forward step to `pts` goes back to a timeline left by a
  // recent jump back, or lies inside a run of refused stamps.
  bool returns_or_inside_refused(std::int64_t step) const;
  // Whether `pts` (wraps undone) lies where the pictures would be by the
  // next picture (give or take a few pictures) on the timeline `left`
  // ({stamp, time shown}) left, within kPtsJumpSeconds of leaving it.
  bool on_timeline(std::pair<std::int64_t, std::int64_t> left, std::int64_t pts) const;
  bool past_end(std::int64_t pts) const;

  std::int64_t units_per_second_;
  std::int64_t limit_;  // kPtsJumpSeconds in the kind's units
  std::int64_t wrap_;
  std::optional<std::int64_t> end_;
  HoldWitness witness_;
  std::int64_t step_;  // the last ordinary step between two pictures: the stream's pace
  std::optional<std::int64_t> last_in_;
  std::int64_t in_ = 0;  // the last stamp, with the wraps before it undone
  std::int64_t last_out_ = 0;
  std::int64_t run_in_ = 0;   // unwrapped stamp of the run's first picture
  std::int64_t run_out_ = 0;  // and the time it is shown at
  bool jumped_ = false;
  std::uint64_t jumps_ = 0;
  std::uint64_t wraps_ = 0;
  std::int64_t jump_from_ = 0;
  std::int64_t jump_to_ = 0;
  // The last jump back: the stamp before it (with its wraps undone) and the
  // time that picture was shown at.
  std::optional<std::pair<std::int64_t, std::int64_t>> back_from_;
  // The last refused forward step: the stamp before it (with its wraps
  // undone) and the time that picture was shown at; cleared when the stamps
  // return to the timeline it left.
  std::optional<std::pair<std::int64_t, std::int64_t>> refused_;
};

}  // namespace velk
