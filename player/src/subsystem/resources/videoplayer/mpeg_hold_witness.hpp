// What an MPEG file's stream says about a long forward step between two of
// its pictures (from stamp `from` to `to`, more than kPtsJumpSeconds on): a
// held still, or a stamp that jumps. One model judges every such step. Time
// that passes (a still, a gap between clips, a slideshow) never comes back,
// and the rest of the stream passes it too:
//
// - Damage. The step is a jump when the stream says its time did not pass:
//   a later picture in the read returns to the old timeline (it falls
//   between the two sides, where the pictures before the step would have
//   gone on: every picture read counts, not a first few); or the stream's
//   clock or sound was already at the new time at the old picture (stamps
//   moved back before a step that returns); or the clock, which ran with
//   the pictures before the step, never leaves the old side while pictures
//   on the new side follow (a run of stamps moved on to the stream's end);
//   or nothing follows the step's picture while the sound that ran at the
//   old one never reaches the new side.
// - A still. Otherwise the step is a still when a sound stream (any: MPEG
//   audio, AC-3, LPCM, played or not) or the clock runs through it in short
//   steps.
// - A gap between clips. Otherwise a sound stream that jumps with the
//   pictures says the time did not pass for the movie: a jump.
// - No witness. Otherwise the step is held when it is at most kHoldCapSeconds
//   (a silent still or slideshow, a still on the last picture), a jump past
//   it (two silent clips an hour apart).
//
// The stream is read in stream order from a little before the step for as
// long as the rules above can still change their answer: until the pictures
// after the step have gone kPtsJumpSeconds past its new time (a damaged run
// returns before that), a picture starts the stamps again, the data ends or
// kSurveyBytes are read. What comes later is not looked at, so the answer is
// the same however the file is cut into reads.
//
// A step back is never asked about (the repair shows its picture at its
// place in the pace), nor the step forward that returns to the timeline a
// step back left, nor a step inside a run of stamps that was just refused.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "demux/mod.hpp"

namespace velk {

// The longest step that is held without a witness, in seconds: a minute's
// silent still is, an hour between two clips is not.
inline constexpr std::int64_t kHoldCapSeconds = 180;

// The stamps of the stream around one forward step from picture stamp `from`
// to `to` (milliseconds), fed in stream order from before the step on, and
// what they say of it.
class HoldVerdict {
 public:
  // `limit`: kPtsJumpSeconds in ms; `cap`: kHoldCapSeconds in ms.
  HoldVerdict(std::int64_t from, std::int64_t to, std::int64_t limit, std::int64_t cap);

  void video(std::int64_t ms);
  void sound(std::uint16_t stream, std::int64_t ms);
  void clock(std::int64_t ms);
  // The data ended after what was fed: nothing follows it.
  void data_ended() { data_ended_ = true; }

  // Whether more of the stream could no longer change the verdict (nothing
  // more need be fed).
  bool settled() const;
  // Whether the step is a held still, on what has been fed.
  bool still() const;
  // Whether something in what was fed spoke for or against the step (when
  // not, only the cap decides).
  bool witnessed() const;

 private:
  struct Sound {
    std::uint16_t stream;
    std::int64_t reached;              // how far it runs on from `from` in short steps
    std::optional<std::int64_t> last;  // its last stamp
    bool jumped = false;               // it jumped from the step's old time to its new one
  };
  bool near(std::int64_t a, std::int64_t b) const;
  bool new_side(std::int64_t ms) const;
  bool old_side(std::int64_t ms) const;
  bool damaged() const;
  bool through() const;
  bool sound_jumped() const;

  std::int64_t from_, to_, limit_, cap_;
  std::int64_t mid_;  // halfway between the sides
  // The pictures.
  std::optional<std::int64_t> last_picture_;  // before the step's picture, to learn the pace
  std::int64_t pace_ = 0;                     // the shortest step between pictures before it
  bool found_from_ = false, found_to_ = false;
  int after_ = 0;                           // pictures after the step's picture
  bool followed_ = false;                   // one of them on the new side
  std::int64_t new_reached_;                // how far they run on from `to` in short steps
  bool returned_ = false;                   // one of them back on the old timeline
  bool horizon_ = false;                    // the pictures went on far past the step, or started again
  std::optional<std::int64_t> far_behind_;  // the last picture, when it lay far behind the step
  // The clock.
  std::optional<std::int64_t> last_clock_;
  std::optional<std::int64_t> clock_at_from_;
  std::optional<std::int64_t> clock_since_to_;   // the last after the step's picture
  bool clock_new_side_ = false;                  // one after it on the new side
  std::optional<std::int64_t> clock_after_new_;  // the highest with or after the new-side pictures
  std::int64_t clock_reached_;
  // The sound.
  std::vector<Sound> sounds_;
  std::optional<std::int64_t> last_sound_;
  bool sound_ahead_ = false;     // at the old picture the sound was already at the new time
  bool sound_at_from_ = false;   // a sound stamp near the old time
  bool sound_new_side_ = false;  // a sound stamp on the new side
  bool data_ended_ = false;
};

// Where the survey of a step begins: the file position of the chunk that the
// decoding pushed when it gave out the picture kAnchorPictures pictures back,
// before the packets of the step's pictures and their sound (0 before so many).
class SurveyAnchor {
 public:
  static constexpr std::size_t kAnchorPictures = 16;
  void picture(std::uint64_t chunk_at);
  std::uint64_t at() const;

 private:
  std::array<std::uint64_t, kAnchorPictures> ring_{};
  std::uint64_t pictures_ = 0;
};

// The MPEG stream in an open file, read for the steps of its pictures' times.
class MpegFileStamps {
 public:
  // Piece of the file read at a time while a step is judged.
  static constexpr std::size_t kSurveyPiece = 256 * 1024;
  // The most read for one step, from where its survey begins on: a minute's
  // still holds a minute of its sound before the picture after it (1 MiB of
  // MPEG audio at 128 kbit/s, 5 MiB of AC-3 at 640, 11 of DVD LPCM).
  static constexpr std::uint64_t kSurveyBytes = 16 * 1024 * 1024;
  // Surveys that reached kSurveyBytes undecided before the file's later long
  // steps are judged by the cap alone, unread.
  static constexpr int kMaxUndecided = 8;

  // Reads the file's head for its container; the file is not moved.
  explicit MpegFileStamps(const std::filesystem::path& path);

  // Whether the time from picture stamp `from` to `to` (milliseconds, more
  // than kPtsJumpSeconds on) passed in the stream, read from `anchor` on.
  bool confirms(std::int64_t from, std::int64_t to, std::uint64_t anchor);

  // What the last survey read (for measurements).
  std::uint64_t last_bytes() const { return last_bytes_; }
  std::uint64_t total_bytes() const { return total_bytes_; }

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::vector<std::uint8_t> read_at(std::uint64_t at, std::size_t size);

  std::unique_ptr<std::FILE, FileCloser> file_;
  qo_mpeg2::MpegDemuxer::Container container_ = qo_mpeg2::MpegDemuxer::Container::Unknown;
  int undecided_ = 0;
  std::uint64_t last_bytes_ = 0, total_bytes_ = 0;
};

}  // namespace velk
