// PtsRepair: keeps a movie's picture times on one timeline when a time stamp
// jumps. Decode threads pass each picture's stamp through it, in display order,
// before they send the picture; the frame queue's clock then never waits on a
// damaged stamp.
//
// A stamp that lies more than kPtsJumpSeconds away from the one before it (and,
// when the stream declares how long it is, past that end as well) starts a new
// run: the stream is taken as restarted there, its picture follows the last
// one by the stream's pace, and the later stamps keep their steps from it. A
// single damaged stamp is thus two jumps, out and back; in a stream of regular
// pace its pictures keep the times the intact stamps give. A stream without
// such a jump keeps its stamps unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "subsystem/resources/videoplayer/frame_queue.hpp"

namespace velk {

// Steps between two pictures larger than this, forwards or backwards, are jumps.
inline constexpr std::int64_t kPtsJumpSeconds = 5;

class PtsRepair {
 public:
  // `declared_end`: the stream's declared duration in the kind's units, when
  // it has one; a forward step that stays within it is the stream's own
  // timing (a held picture of a variable-rate stream), not a jump.
  explicit PtsRepair(PtsClock kind, std::optional<std::int64_t> declared_end = std::nullopt);

  // The time to show the next picture at, in the kind's units, for its stamp.
  std::int64_t next(std::int64_t pts);

  // Whether the last stamp given to next() started a new run.
  bool jumped() const { return jumped_; }
  std::uint64_t jumps() const { return jumps_; }
  // After the first jump: logs once, at info level, "{decoder} decode: the
  // picture times of {file} jump from {a} ms to {b} ms; the pictures keep the
  // movie's pace".
  void log_first_jump(std::string_view decoder, const std::filesystem::path& file) const;

 private:
  bool is_jump(std::int64_t last, std::int64_t pts) const;
  std::int64_t in_range(std::int64_t value) const;

  PtsClock kind_;
  std::optional<std::int64_t> declared_end_;
  std::int64_t units_per_second_;
  std::int64_t step_;  // the last ordinary step between two pictures: the stream's pace
  std::optional<std::int64_t> last_in_;
  std::int64_t last_out_ = 0;
  std::int64_t run_in_ = 0;   // stamp of the run's first picture
  std::int64_t run_out_ = 0;  // and the time it is shown at
  bool jumped_ = false;
  std::uint64_t jumps_ = 0;
  std::int64_t jump_from_ = 0;
  std::int64_t jump_to_ = 0;
};

}  // namespace velk
