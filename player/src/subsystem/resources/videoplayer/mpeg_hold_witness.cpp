#include "subsystem/resources/videoplayer/mpeg_hold_witness.hpp"

#include <sys/types.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "subsystem/resources/videoplayer/pts_math.hpp"
#include "subsystem/resources/videoplayer/pts_repair.hpp"

namespace velk {

namespace {

constexpr std::int64_t kLimitMs = kPtsJumpSeconds * 1000;
constexpr std::int64_t kCapMs = kHoldCapSeconds * 1000;
// The pace assumed until two pictures before the step show it: 25 per second.
constexpr std::int64_t kDefaultPaceMs = 40;
// How far from where the pictures before the step would have gone a picture
// that returns may lie, in pictures: a reference picture is sent ahead of
// the B pictures shown before it.
constexpr std::int64_t kReturnSlackPictures = 5;
// Sound streams followed one by one; more are counted for the step's sides
// only.
constexpr std::size_t kMaxSoundStreams = 16;

std::int64_t in_ms(std::int64_t ticks) { return ticks * 1000 / 90000; }

}  // namespace

// [SECTION] Verdict

HoldVerdict::HoldVerdict(std::int64_t from, std::int64_t to, std::int64_t limit, std::int64_t cap)
    : from_(from),
      to_(to),
      limit_(limit),
      cap_(cap),
      mid_(saturating_add(from, saturating_sub(to, from) / 2)),
      new_reached_(to),
      clock_reached_(from) {}

bool HoldVerdict::near(std::int64_t a, std::int64_t b) const {
  const std::int64_t d = saturating_sub(a, b);
  return d >= -limit_ && d <= limit_;
}

bool HoldVerdict::new_side(std::int64_t ms) const { return ms >= mid_ && ms <= saturating_add(to_, limit_); }

bool HoldVerdict::old_side(std::int64_t ms) const { return ms < mid_ && ms >= saturating_sub(from_, limit_); }

void HoldVerdict::video(std::int64_t ms) {
  if (ms == from_ && !found_from_) {
    // The stream's time at the old picture: the clock and sound just before it.
    found_from_ = true;
    clock_at_from_ = last_clock_;
    sound_ahead_ = last_sound_ && new_side(*last_sound_);
  }
  if (!found_to_) {
    if (ms == to_) {
      found_to_ = true;
      if (pace_ == 0) pace_ = kDefaultPaceMs;
      return;
    }
    if (last_picture_) {
      const std::int64_t d = saturating_sub(ms, *last_picture_);
      const std::int64_t step = d < 0 ? saturating_sub(0, d) : d;
      if (step > 0 && step <= limit_ && (pace_ == 0 || step < pace_)) pace_ = step;
    }
    last_picture_ = ms;
    return;
  }
  if (ms == to_ || ms == from_) return;
  ++after_;
  if (ms > from_ && ms < to_) {
    // Between the two sides no picture of a real step falls. One where the
    // pictures before the step would have gone on by now is their return
    // after damaged stamps; others (a stamp damaged elsewhere) say nothing.
    const std::int64_t expected = saturating_add(from_, saturating_add(after_, 1) * pace_);
    const std::int64_t off = saturating_sub(ms, expected), slack = kReturnSlackPictures * pace_;
    if (off >= -slack && off <= slack) returned_ = true;
    return;
  }
  const std::optional<std::int64_t> behind = std::exchange(far_behind_, std::nullopt);
  if (ms > to_) {
    // The pictures go on from the new time in short steps; one far past
    // where they have got to is a stamp damaged elsewhere and says nothing.
    if (ms > new_reached_ && saturating_sub(ms, new_reached_) <= limit_) {
      // The clock sent with it (a PCR in its packet) counts as after it.
      if (clock_since_to_)
        clock_after_new_ = std::max(clock_after_new_.value_or(*clock_since_to_), *clock_since_to_);
      followed_ = true;
      new_reached_ = ms;
      if (saturating_sub(ms, to_) >= limit_) horizon_ = true;
    }
    return;
  }
  // A picture shown before the step, sent after its picture, says nothing.
  // One far behind where the clock was at the old picture returns to the
  // stream's time (the old picture's stamp was off it too); two far behind
  // in a row (the second one on from the first) start the stamps again:
  // what follows is another clip's.
  if (ms >= saturating_sub(from_, limit_)) return;
  if (clock_at_from_ && near(ms, *clock_at_from_)) {
    returned_ = true;
  } else if (behind && ms > *behind && saturating_sub(ms, *behind) <= limit_) {
    horizon_ = true;
  } else {
    far_behind_ = ms;
  }
}

void HoldVerdict::sound(std::uint16_t stream, std::int64_t ms) {
  last_sound_ = ms;
  if (near(ms, from_)) sound_at_from_ = true;
  if (new_side(ms)) sound_new_side_ = true;
  auto it = std::ranges::find(sounds_, stream, &Sound::stream);
  if (it == sounds_.end()) {
    if (sounds_.size() >= kMaxSoundStreams) return;
    sounds_.push_back(Sound{stream, from_, std::nullopt, false});
    it = sounds_.end() - 1;
  }
  Sound& s = *it;
  if (s.last && saturating_sub(ms, *s.last) > limit_ && near(*s.last, from_) && near(ms, to_))
    s.jumped = true;
  s.last = ms;
  if (ms > s.reached && saturating_sub(ms, s.reached) <= limit_) s.reached = ms;
}

void HoldVerdict::clock(std::int64_t ms) {
  last_clock_ = ms;
  if (ms > clock_reached_ && saturating_sub(ms, clock_reached_) <= limit_) clock_reached_ = ms;
  if (found_to_) {
    clock_since_to_ = ms;
    if (new_side(ms)) clock_new_side_ = true;
  }
  if (followed_) clock_after_new_ = std::max(clock_after_new_.value_or(ms), ms);
}

bool HoldVerdict::damaged() const {
  if (returned_ || sound_ahead_) return true;
  if (clock_at_from_ && new_side(*clock_at_from_)) return true;
  // The clock ran with the pictures up to the step and went on behind while
  // pictures on the new side followed (a clock that stands still says nothing).
  if (clock_at_from_ && near(*clock_at_from_, from_) && followed_ && clock_after_new_ &&
      *clock_after_new_ > *clock_at_from_ && old_side(*clock_after_new_))
    return true;
  // The data ended with nothing but the pictures on the new side: the sound
  // that ran at the old picture never reached it, nor did the clock.
  return data_ended_ && found_to_ && sound_at_from_ && !sound_new_side_ && !clock_new_side_;
}

bool HoldVerdict::through() const {
  const std::int64_t reach = saturating_sub(to_, limit_);
  if (clock_reached_ >= reach) return true;
  return std::ranges::any_of(sounds_, [reach](const Sound& s) { return s.reached >= reach; });
}

bool HoldVerdict::sound_jumped() const {
  return std::ranges::any_of(sounds_, [](const Sound& s) { return s.jumped; });
}

bool HoldVerdict::settled() const {
  if (returned_ || sound_ahead_ || (clock_at_from_ && new_side(*clock_at_from_))) return true;
  return found_to_ && horizon_;
}

bool HoldVerdict::still() const {
  if (damaged()) return false;
  if (through()) return true;
  if (sound_jumped()) return false;
  return saturating_sub(to_, from_) <= cap_;
}

bool HoldVerdict::witnessed() const { return damaged() || through() || sound_jumped(); }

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
  using Kind = qo_mpeg2::MpegStamp::Kind;
  HoldVerdict verdict(from, to, kLimitMs, kCapMs);
  last_bytes_ = 0;
  if (undecided_ >= kMaxUndecided) return verdict.still();
  for (std::uint64_t at = anchor; !verdict.settled();) {
    // The bytes read count, a packet cut at a piece's end read again with the next.
    const std::uint64_t left = kSurveyBytes - last_bytes_;
    if (left == 0) {
      ++undecided_;
      break;
    }
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kSurveyPiece, left));
    const std::vector<std::uint8_t> piece = read_at(at, size);
    last_bytes_ += piece.size();
    const qo_mpeg2::MpegStamps stamps = qo_mpeg2::MpegDemuxer::survey_stamps(container_, piece);
    for (const qo_mpeg2::MpegStamp& s : stamps.stamps) {
      if (verdict.settled()) break;
      switch (s.kind) {
        case Kind::Video:
          verdict.video(in_ms(s.pts));
          break;
        case Kind::Sound:
          verdict.sound(s.stream, in_ms(s.pts));
          break;
        case Kind::Clock:
          verdict.clock(in_ms(s.pts));
          break;
      }
    }
    // A short read is where the data ends now (the file's end, a file cut
    // since it was opened, a read error): the step is judged on what was read.
    if (piece.size() < size) {
      verdict.data_ended();
      break;
    }
    if (stamps.whole == 0) {
      ++undecided_;
      break;
    }
    at += stamps.whole;
  }
  total_bytes_ += last_bytes_;
  return verdict.still();
}

}  // namespace velk
