#include "subsystem/resources/videoplayer/pts_repair.hpp"

#include <limits>
#include <utility>

#include "subsystem/resources/videoplayer/pts_math.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::resources::videoplayer::threaded";
// How far from the timeline a jump left a stamp that returns to it may lie,
// in pictures of the stream's pace.
constexpr std::int64_t kReturnSlackPictures = 5;

std::int64_t magnitude(std::int64_t v) {
  return v == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                       : (v < 0 ? -v : v);
}

}  // namespace

std::int64_t pts_wrap(PtsClock kind) {
  switch (kind) {
    case PtsClock::WmvMillis:
      return kWmvPtsMax + 1;
    case PtsClock::MpegMillis:
      return (std::int64_t{1} << 33) * 1000 / 90000;
    case PtsClock::Mp4Micros:
      break;
  }
  return 0;
}

PtsRepair::PtsRepair(PtsClock kind, std::optional<std::int64_t> end)
    : units_per_second_(kind == PtsClock::Mp4Micros ? 1'000'000 : 1000),
      limit_(kPtsJumpSeconds * units_per_second_),
      wrap_(pts_wrap(kind)),
      end_(end),
      step_(units_per_second_ / 25) {}  // until two pictures show it: 25 per second

PtsRepair::PtsRepair(PtsClock kind, HoldWitness witness) : PtsRepair(kind) { witness_ = std::move(witness); }

std::int64_t PtsRepair::step_between(std::int64_t last, std::int64_t pts, bool* wrapped) const {
  const std::int64_t delta = saturating_sub(pts, last);
  *wrapped = false;
  if (wrap_ == 0 || magnitude(delta) <= limit_) return delta;
  // Only a step that is ordinary once the wrap is undone is a wrap: a stamp
  // far off the last one in both readings is a jump.
  const std::int64_t across = delta < 0 ? saturating_add(delta, wrap_) : saturating_sub(delta, wrap_);
  if (magnitude(across) > limit_) return delta;
  *wrapped = true;
  return across;
}

bool PtsRepair::past_end(std::int64_t pts) const {
  if (!end_) return true;
  std::int64_t beyond = saturating_sub(pts, *end_);
  if (wrap_ != 0) {
    // Stamps that wrap are compared on their circle: the shorter way round.
    beyond %= wrap_;
    if (beyond > wrap_ / 2) beyond -= wrap_;
    if (beyond < -wrap_ / 2) beyond += wrap_;
  }
  return beyond > limit_;
}

bool PtsRepair::on_timeline(std::pair<std::int64_t, std::int64_t> left, std::int64_t pts) const {
  const auto [left_in, left_out] = left;
  const std::int64_t since = saturating_sub(saturating_add(last_out_, step_), left_out);
  if (since > limit_) return false;
  // Where the pictures before the jump would be by the next picture, give or
  // take a few pictures.
  const std::int64_t off = saturating_sub(pts, saturating_add(left_in, since));
  const std::int64_t slack = kReturnSlackPictures * step_;
  return off >= -slack && off <= slack;
}

bool PtsRepair::returns_or_inside_refused(std::int64_t step) const {
  if (refused_ && saturating_sub(last_out_, refused_->second) <= limit_) return true;
  return back_from_ && on_timeline(*back_from_, saturating_add(in_, step));
}

bool PtsRepair::is_jump(std::int64_t step, std::int64_t pts) {
  if (step < -limit_) {
    // A run of refused stamps ends where the stamps step back to the
    // timeline it left.
    if (refused_ && on_timeline(*refused_, saturating_add(in_, step))) refused_.reset();
    back_from_ = std::pair{in_, last_out_};
    return true;
  }
  if (step <= limit_) return false;
  if (witness_) {
    if (returns_or_inside_refused(step)) return true;
    if (witness_(*last_in_, pts)) return false;
    refused_ = std::pair{in_, last_out_};
    return true;
  }
  return past_end(pts);
}

std::int64_t PtsRepair::next(std::int64_t pts) {
  jumped_ = false;
  if (!last_in_) {
    in_ = run_in_ = run_out_ = pts;
  } else {
    bool wrapped = false;
    const std::int64_t step = step_between(*last_in_, pts, &wrapped);
    if (is_jump(step, pts)) {
      jumped_ = true;
      ++jumps_;
      jump_from_ = *last_in_;
      jump_to_ = pts;
      in_ = run_in_ = pts;
      run_out_ = saturating_add(last_out_, step_);
    } else {
      if (wrapped) ++wraps_;
      in_ = saturating_add(in_, step);
      if (step > 0 && step <= units_per_second_) step_ = step;
    }
  }
  last_in_ = pts;
  last_out_ = saturating_add(run_out_, saturating_sub(in_, run_in_));
  return last_out_;
}

void PtsRepair::log_first_jump(std::string_view decoder, const std::filesystem::path& file) const {
  if (!jumped_ || jumps_ != 1) return;
  const std::int64_t per_ms = units_per_second_ / 1000;
  VELK_INFO(kTarget,
            "{} decode: the picture times of {} jump from {} ms to {} ms; the pictures keep the movie's pace",
            decoder, file.string(), jump_from_ / per_ms, jump_to_ / per_ms);
}

}  // namespace velk
