/*
 * Keeps the time of the first picture and the highest time since, so that the warning can say how
 * many pictures came out and how much movie time they cover.
 */
#include "subsystem/resources/videoplayer/decode_progress.hpp"

#include <algorithm>

#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {
constexpr const char* kTarget = "velk::subsystem::resources::videoplayer::threaded";
}

void DecodeProgress::picture(std::int64_t pts_ms) {
  ++pictures_;
  // A picture given out of order cannot shorten the span: times 40, 120, 80 leave last_ms_ at 120,
  // and movie_ms() gives 80.
  last_ms_ = first_ms_ ? std::max(last_ms_, pts_ms) : pts_ms;
  if (!first_ms_) first_ms_ = pts_ms;
}

std::int64_t DecodeProgress::movie_ms() const {
  return first_ms_ ? std::max<std::int64_t>(0, last_ms_ - *first_ms_) : 0;
}

void DecodeProgress::warn_cut_short(std::string_view decoder, const std::filesystem::path& file) const {
  VELK_WARN_REPEATED(kTarget,
                     "{} decode: {} is cut short: its data ends after picture {} ({:.2f} s into the movie)",
                     decoder, file.string(), pictures_, static_cast<double>(movie_ms()) / 1000.0);
}

}  // namespace velk
