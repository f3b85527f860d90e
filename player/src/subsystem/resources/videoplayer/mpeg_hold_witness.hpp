// What an MPEG file's stream says about a long forward step between two of
// its pictures: a held still, or a stamp that jumps. The step is judged by
// the stamps around it, read from the file from before the step on for as
// far as it takes, with no window of a fixed size that a long still's own
// sound could overflow:
// - the pictures after it: going on from the old time, the step's stamp is
//   damaged, whatever else says so;
// - the movie's sound: running through the step, it is a still; jumping with
//   the pictures (two clips joined with a gap), it is a jump;
// - the system clock of the packs (SCR or PCR): running through the step, it
//   is a still (it says nothing when it jumps: in a transport stream it rides
//   on the pictures and jumps with a still too);
// - failing those, the pictures after it carrying on from its new time say
//   still, sound or none; nothing after it (the last picture) says jump.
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

// The stamps of the stream around one forward step from picture stamp `from`
// to `to` (milliseconds), fed kind by kind in stream order, from before the
// step on, and what they say of it.
class HoldVerdict {
 public:
  // Pictures after the step that are asked before the pictures' word counts.
  static constexpr int kPicturesAfter = 3;

  HoldVerdict(std::int64_t from, std::int64_t to, std::int64_t limit);

  void video(std::int64_t ms);
  void audio(std::int64_t ms);
  void clock(std::int64_t ms);

  // Whether more of the stream could no longer change the verdict.
  bool settled() const;
  // Whether the step is a held still, on what has been fed.
  bool still() const;

 private:
  bool near(std::int64_t a, std::int64_t b) const;

  std::int64_t from_, to_, limit_;
  // The pictures: the step's own picture found, and those after it.
  bool found_to_ = false;
  int after_ = 0;
  int after_new_ = 0;     // of them, at the step's new time
  bool damaged_ = false;  // one of them at the old time
  bool passed_ = false;   // the pictures went on well past the step, or started again
  // The sound, and the clock: how far they run on from `from` in short steps.
  std::int64_t sound_reached_, clock_reached_;
  std::optional<std::int64_t> last_sound_;
  bool sound_jumps_ = false;  // the sound jumped from the step's old time to its new one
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
  static constexpr std::size_t kSurveyPiece = 1024 * 1024;

  // Reads the file's head for its container; the file is not moved.
  explicit MpegFileStamps(const std::filesystem::path& path);

  // Whether the time from picture stamp `from` to `to` (milliseconds, more
  // than kPtsJumpSeconds on) passed in the stream, read from `anchor` on
  // until the verdict is settled or the data ends (the file's end, a short
  // read or a read error: the step is judged on what was read).
  bool confirms(std::int64_t from, std::int64_t to, std::uint64_t anchor);

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::vector<std::uint8_t> read_at(std::uint64_t at, std::size_t size);

  std::unique_ptr<std::FILE, FileCloser> file_;
  qo_mpeg2::MpegDemuxer::Container container_ = qo_mpeg2::MpegDemuxer::Container::Unknown;
  int unconfirmed_ = 0;  // steps nothing confirmed
};

}  // namespace velk
