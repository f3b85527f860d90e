#include "subsystem/resources/videoplayer/mpeg_hold_witness.hpp"

#include <sys/types.h>

#include <limits>

#include "subsystem/resources/videoplayer/pts_math.hpp"
#include "subsystem/resources/videoplayer/pts_repair.hpp"

namespace velk {

namespace {

constexpr std::int64_t kLimitMs = kPtsJumpSeconds * 1000;
// Steps that nothing confirmed before the rest of a damaged file's long
// steps are taken as jumps without reading for them.
constexpr int kMaxUnconfirmed = 8;

std::int64_t in_ms(std::int64_t ticks) { return ticks * 1000 / 90000; }

}  // namespace

// [SECTION] Verdict

HoldVerdict::HoldVerdict(std::int64_t from, std::int64_t to, std::int64_t limit)
    : from_(from), to_(to), limit_(limit), sound_reached_(from), clock_reached_(from) {}

bool HoldVerdict::near(std::int64_t a, std::int64_t b) const {
  const std::int64_t d = saturating_sub(a, b);
  return d >= -limit_ && d <= limit_;
}

void HoldVerdict::video(std::int64_t ms) {
  // The stream's pictures went on long past the step, or a clip whose
  // stamps start again follows: what comes later is not about this step.
  if (ms > saturating_add(to_, 2 * limit_) || (found_to_ && ms < saturating_sub(from_, limit_)))
    passed_ = true;
  if (!found_to_) {
    found_to_ = ms == to_;
    return;
  }
  // Pictures shown before the step (reordered around the step's picture)
  // say nothing of it.
  if (ms <= from_ || ms == to_ || after_ >= kPicturesAfter) return;
  ++after_;
  // No picture of an intact stream falls between the two sides of a step:
  // one there goes on from the old time, past a damaged stamp.
  if (ms < to_ && saturating_sub(ms, from_) <= limit_) damaged_ = true;
  if (ms > to_ && near(ms, to_)) ++after_new_;
}

void HoldVerdict::audio(std::int64_t ms) {
  if (last_sound_ && saturating_sub(ms, *last_sound_) > limit_ && near(*last_sound_, from_) && near(ms, to_))
    sound_jumps_ = true;
  last_sound_ = ms;
  if (ms > sound_reached_ && saturating_sub(ms, sound_reached_) <= limit_) sound_reached_ = ms;
}

void HoldVerdict::clock(std::int64_t ms) {
  if (ms > clock_reached_ && saturating_sub(ms, clock_reached_) <= limit_) clock_reached_ = ms;
}

bool HoldVerdict::settled() const {
  if (damaged_ || passed_) return true;
  const bool heard = sound_reached_ >= saturating_sub(to_, limit_) || sound_jumps_ ||
                     clock_reached_ >= saturating_sub(to_, limit_);
  return after_ >= kPicturesAfter && heard;
}

bool HoldVerdict::still() const {
  if (damaged_) return false;
  if (sound_reached_ >= saturating_sub(to_, limit_)) return true;
  if (sound_jumps_) return false;
  if (clock_reached_ >= saturating_sub(to_, limit_)) return true;
  return after_ > 0 && after_new_ == after_;
}

// [SECTION] Anchor

void SurveyAnchor::picture(std::uint64_t chunk_at) {
  ring_[pictures_ % kAnchorPictures] = chunk_at;
  ++pictures_;
}

std::uint64_t SurveyAnchor::at() const {
  return pictures_ < kAnchorPictures ? 0 : ring_[pictures_ % kAnchorPictures];
}

// [SECTION] File

MpegFileStamps::MpegFileStamps(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "rb")) {
  const std::vector<std::uint8_t> head = read_at(0, qo_mpeg2::MpegDemuxer::kDetectBytes);
  container_ = qo_mpeg2::MpegDemuxer::survey_container(head);
}

std::vector<std::uint8_t> MpegFileStamps::read_at(std::uint64_t at, std::size_t size) {
  std::vector<std::uint8_t> out;
  if (!file_ || at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return out;
  if (::fseeko(file_.get(), static_cast<off_t>(at), SEEK_SET) != 0) return out;
  out.resize(size);
  out.resize(std::fread(out.data(), 1, out.size(), file_.get()));
  std::clearerr(file_.get());
  return out;
}

bool MpegFileStamps::confirms(std::int64_t from, std::int64_t to, std::uint64_t anchor) {
  if (unconfirmed_ >= kMaxUnconfirmed) return false;
  HoldVerdict verdict(from, to, kLimitMs);
  for (std::uint64_t at = anchor; !verdict.settled();) {
    const std::vector<std::uint8_t> piece = read_at(at, kSurveyPiece);
    const qo_mpeg2::MpegStamps stamps = qo_mpeg2::MpegDemuxer::survey_stamps(container_, piece);
    for (std::int64_t t : stamps.video) verdict.video(in_ms(t));
    for (std::int64_t t : stamps.audio) verdict.audio(in_ms(t));
    for (std::int64_t t : stamps.clock) verdict.clock(in_ms(t));
    // A short read is where the data ends now (the file's end, a file cut
    // since it was opened, a read error): each turn moves on or ends.
    if (piece.size() < kSurveyPiece || stamps.whole == 0) break;
    at += stamps.whole;
  }
  const bool still = verdict.still();
  if (!still) ++unconfirmed_;
  return still;
}

}  // namespace velk
