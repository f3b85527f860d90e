#include "subsystem/resources/videoplayer/mpeg_hold_witness.hpp"

#include <algorithm>

#include "subsystem/resources/videoplayer/pts_math.hpp"
#include "subsystem/resources/videoplayer/pts_repair.hpp"

namespace velk {

namespace {

constexpr std::int64_t kLimitMs = kPtsJumpSeconds * 1000;
// A read-ahead goes this far back too: the sound muxed before the picture.
constexpr std::uint64_t kSurveyBack = 1024 * 1024;
constexpr std::size_t kSurveyStep = 1024 * 1024;
// Read-aheads that confirmed nothing before the rest of a damaged file's
// long steps are taken as jumps without one.
constexpr int kMaxUnconfirmed = 8;

std::vector<std::int64_t> in_ms(const std::vector<std::int64_t>& ticks) {
  std::vector<std::int64_t> out;
  out.reserve(ticks.size());
  for (std::int64_t t : ticks) out.push_back(t * 1000 / 90000);
  return out;
}

}  // namespace

std::optional<std::int64_t> agreed_last_stamp(std::span<const std::int64_t> stamps, std::int64_t limit) {
  const auto agree = [limit](std::int64_t a, std::int64_t b) {
    const std::int64_t step = saturating_sub(a, b);
    return step >= -limit && step <= limit;
  };
  for (std::size_t i = stamps.size(); i-- > 1;) {
    if (agree(stamps[i], stamps[i - 1]) || (i >= 2 && agree(stamps[i], stamps[i - 2]))) return stamps[i];
  }
  return std::nullopt;
}

bool stamps_run_through(std::vector<std::int64_t> stamps, std::int64_t from, std::int64_t to,
                        std::int64_t limit) {
  std::sort(stamps.begin(), stamps.end());
  std::int64_t reached = from;
  for (std::int64_t s : stamps) {
    if (s <= reached) continue;
    if (saturating_sub(s, reached) > limit) break;
    reached = s;
  }
  return saturating_sub(to, reached) <= limit;
}

MpegFileStamps::MpegFileStamps(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "rb")) {
  if (!file_ || std::fseek(file_.get(), 0, SEEK_END) != 0) return;
  const long size = std::ftell(file_.get());
  if (size <= 0) return;
  size_ = static_cast<std::uint64_t>(size);
  using qo_mpeg2::MpegDemuxer;
  const std::vector<std::uint8_t> head = read_at(0, kSurveyStep);
  container_ =
      MpegDemuxer::survey_container(std::span(head).first(std::min(head.size(), MpegDemuxer::kDetectBytes)));
  const qo_mpeg2::MpegStamps start = MpegDemuxer::survey_stamps(container_, head);
  mux_rate_ = start.mux_rate;
  if (!start.video.empty()) first_ms_ = start.video.front() * 1000 / 90000;
  const std::uint64_t from = size_ > kMpegTailBytes ? size_ - kMpegTailBytes : 0;
  const qo_mpeg2::MpegStamps tail = MpegDemuxer::survey_stamps(container_, read_at(from, kMpegTailBytes));
  const std::optional<std::int64_t> video = agreed_last_stamp(in_ms(tail.video), kLimitMs);
  const std::optional<std::int64_t> audio = agreed_last_stamp(in_ms(tail.audio), kLimitMs);
  if (video && audio)
    end_ms_ = std::max(*video, *audio);
  else if (video || audio)
    end_ms_ = video ? video : audio;
}

std::vector<std::uint8_t> MpegFileStamps::read_at(std::uint64_t at, std::size_t size) {
  std::vector<std::uint8_t> out;
  if (!file_ || at >= size_) return out;
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - at)));
  if (std::fseek(file_.get(), static_cast<long>(at), SEEK_SET) != 0) return {};
  out.resize(std::fread(out.data(), 1, out.size(), file_.get()));
  std::clearerr(file_.get());
  return out;
}

bool MpegFileStamps::confirms(std::int64_t from, std::int64_t to, std::uint64_t read_to) {
  // A file whose stamps wrap before its end leaves its end below its start:
  // that end says nothing of a step before the wrap.
  if (end_ms_ && first_ms_ && *end_ms_ >= *first_ms_ && to > *end_ms_ + kLimitMs) return false;
  // The file at its mux rate lasts at least this long (a constant-rate file's whole length).
  if (mux_rate_ > 0 && first_ms_ && to >= *first_ms_ &&
      to - *first_ms_ <= static_cast<std::int64_t>(size_ * 1000 / mux_rate_) + kLimitMs)
    return true;
  if (unconfirmed_ >= kMaxUnconfirmed) return false;
  std::vector<std::int64_t> audio, clock;
  std::uint64_t at = read_to > kSurveyBack ? read_to - kSurveyBack : 0;
  const std::uint64_t stop = std::min(size_, read_to + kMpegSurveyBytes);
  while (at < stop) {
    // Each piece overlaps the one before by a little, for a packet header across the seam.
    const std::uint64_t begin = at >= 4096 ? at - 4096 : 0;
    const std::vector<std::uint8_t> piece =
        read_at(begin, static_cast<std::size_t>(at + kSurveyStep - begin));
    if (piece.empty()) break;
    at = begin + piece.size();
    const qo_mpeg2::MpegStamps stamps = qo_mpeg2::MpegDemuxer::survey_stamps(container_, piece);
    for (std::int64_t s : in_ms(stamps.audio)) audio.push_back(s);
    for (std::int64_t s : in_ms(stamps.clock)) clock.push_back(s);
    if (stamps_run_through(audio, from, to, kLimitMs) || stamps_run_through(clock, from, to, kLimitMs))
      return true;
    // The stamps found have all run past the step's end without filling it.
    const auto past = [to](const std::vector<std::int64_t>& v) {
      return v.empty() || *std::max_element(v.begin(), v.end()) > to + kLimitMs;
    };
    if (!(audio.empty() && clock.empty()) && past(audio) && past(clock)) break;
  }
  ++unconfirmed_;
  return false;
}

}  // namespace velk
