#include "subsystem/resources/videoplayer/pts_repair.hpp"

#include <algorithm>
#include <limits>

#include "subsystem/resources/videoplayer/pts_math.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::resources::videoplayer::threaded";

}  // namespace

PtsRepair::PtsRepair(PtsClock kind, std::optional<std::int64_t> declared_end)
    : kind_(kind),
      declared_end_(declared_end),
      units_per_second_(kind == PtsClock::Mp4Micros ? 1'000'000 : 1000),
      step_(units_per_second_ / 25) {}  // until two pictures show it: 25 per second

std::int64_t PtsRepair::in_range(std::int64_t value) const {
  return kind_ == PtsClock::WmvMillis ? std::clamp<std::int64_t>(value, 0, kWmvPtsMax) : value;
}

bool PtsRepair::is_jump(std::int64_t last, std::int64_t pts) const {
  const std::int64_t limit = kPtsJumpSeconds * units_per_second_;
  const std::int64_t delta = saturating_sub(pts, last);
  if (delta < -limit) return true;
  if (delta <= limit) return false;
  return !declared_end_ || pts > saturating_add(*declared_end_, limit);
}

std::int64_t PtsRepair::next(std::int64_t pts) {
  jumped_ = false;
  if (!last_in_) {
    run_in_ = pts;
    run_out_ = in_range(pts);
  } else if (is_jump(*last_in_, pts)) {
    jumped_ = true;
    ++jumps_;
    jump_from_ = *last_in_;
    jump_to_ = pts;
    run_in_ = pts;
    run_out_ = in_range(saturating_add(last_out_, step_));
  } else {
    const std::int64_t delta = saturating_sub(pts, *last_in_);
    if (delta > 0 && delta <= units_per_second_) step_ = delta;
  }
  last_in_ = pts;
  last_out_ = in_range(saturating_add(run_out_, saturating_sub(pts, run_in_)));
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
