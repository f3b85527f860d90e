// How far a decode thread got: the pictures it gave out and the movie time
// they span, for the warning about a movie file whose data ends early.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velk {

class DecodeProgress {
 public:
  // One picture given out, with its time in milliseconds.
  void picture(std::int64_t pts_ms);
  std::uint64_t pictures() const { return pictures_; }
  // Milliseconds from the first picture to the last one given out.
  std::int64_t movie_ms() const;

  // Logs at warning level "{decoder} decode: {file} is cut
  // short: its data ends after picture {n} ({t} s into the movie)".
  void warn_cut_short(std::string_view decoder, const std::filesystem::path& file) const;

 private:
  std::uint64_t pictures_ = 0;
  std::optional<std::int64_t> first_ms_;
  std::int64_t last_ms_ = 0;
};

}  // namespace velk
