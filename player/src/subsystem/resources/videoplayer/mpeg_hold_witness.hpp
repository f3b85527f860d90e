// What an MPEG file's other stamps say about a long forward step between two
// of its pictures. A step of more than kPtsJumpSeconds is a held still only
// when something besides the picture's stamp says that the time passed: the
// movie's sound runs through it (its stamps fill the gap), the system clock of
// the packs (SCR or PCR) runs through it, or the file's size at its declared
// mux rate can hold it. And it never leads past the file's end, which is the
// last stamp of its tail that another stamp agrees with, the sound's when its
// pictures stop early. A step that nothing confirms is a jump.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "demux/mod.hpp"

namespace velk {

// The end of a movie file read for its last time stamps, at most.
inline constexpr std::size_t kMpegTailBytes = 512 * 1024;
// Read ahead of the decoding, at most, to confirm one still.
inline constexpr std::size_t kMpegSurveyBytes = 8 * 1024 * 1024;

// The last of `stamps` (in stream order) that one of the two stamps before it
// agrees with, within `limit`: a damaged last stamp does not count, nor does
// one damaged stamp before it hide the true last. None when no stamps agree.
std::optional<std::int64_t> agreed_last_stamp(std::span<const std::int64_t> stamps, std::int64_t limit);

// Whether `stamps` (in any order) run from `from` to within `limit` of `to`
// with no step between them longer than `limit`.
bool stamps_run_through(std::vector<std::int64_t> stamps, std::int64_t from, std::int64_t to,
                        std::int64_t limit);

// The stamps of the MPEG stream in an open file (90 kHz ticks as
// milliseconds, as the decoder gives picture times), for the witness below.
class MpegFileStamps {
 public:
  // Reads the file's head and its last kMpegTailBytes; the file is not moved.
  explicit MpegFileStamps(const std::filesystem::path& path);

  // The file's end: the latest agreed last stamp of its pictures and its
  // sound in the tail. None for an elementary stream or a tail without them.
  std::optional<std::int64_t> end_ms() const { return end_ms_; }

  // Whether the time from picture stamp `from` to `to` (milliseconds, more
  // than kPtsJumpSeconds on) passed in the stream; `read_to` is how far the
  // decoding has read the file, from where the sound and clock stamps are
  // read ahead.
  bool confirms(std::int64_t from, std::int64_t to, std::uint64_t read_to);

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::vector<std::uint8_t> read_at(std::uint64_t at, std::size_t size);

  std::unique_ptr<std::FILE, FileCloser> file_;
  qo_mpeg2::MpegDemuxer::Container container_ = qo_mpeg2::MpegDemuxer::Container::Unknown;
  std::uint64_t size_ = 0;
  std::uint64_t mux_rate_ = 0;            // bytes per second, 0 when unknown
  std::optional<std::int64_t> first_ms_;  // the head's first picture stamp
  std::optional<std::int64_t> end_ms_;
  int unconfirmed_ = 0;  // read-aheads that confirmed nothing
};

}  // namespace velk
