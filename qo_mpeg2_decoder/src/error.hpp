// Error values of the MPEG-1/2 library.
//
// `MpegDecodeError` is the video decoder's error (its variant order is its index);
// `MpegError` is the front end's, wrapping the video error or an audio failure.
// Both are plain values: display() gives the user-facing text, debug() the variant names.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qo_mpeg2 {

class MpegDecodeError {
 public:
  enum class Kind : std::uint8_t { InvalidData = 0, Overread = 1, Unsupported = 2, Internal = 3 };

  static MpegDecodeError invalid_data(const char* what) { return {Kind::InvalidData, what}; }
  static MpegDecodeError overread() { return {Kind::Overread, ""}; }
  static MpegDecodeError unsupported(const char* what) { return {Kind::Unsupported, what}; }
  static MpegDecodeError internal(const char* what) { return {Kind::Internal, what}; }

  Kind kind() const { return kind_; }
  // The fixed word naming the element that failed ("" for Overread).
  std::string_view what() const { return what_; }

  // "invalid data: {}", "bitstream overread", "unsupported: {}", "internal: {}".
  std::string display() const;
  // Variant name and text, e.g. `InvalidData("qscale==0")`.
  std::string debug() const;

  friend bool operator==(const MpegDecodeError& a, const MpegDecodeError& b) {
    return a.kind_ == b.kind_ && a.what() == b.what();
  }

 private:
  MpegDecodeError(Kind kind, const char* what) : kind_(kind), what_(what) {}
  Kind kind_;
  const char* what_;
};

template <typename T>
using DecodeResult = std::expected<T, MpegDecodeError>;

class MpegError {
 public:
  enum class Kind : std::uint8_t { Video, Audio, AudioCodec };

  static MpegError video(MpegDecodeError e) { return MpegError(Kind::Video, e, {}); }
  static MpegError audio(std::string text) { return MpegError(Kind::Audio, std::nullopt, std::move(text)); }
  // An error of the audio decoding library (libavcodec), with that library's text.
  static MpegError audio_codec(std::string text) {
    return MpegError(Kind::AudioCodec, std::nullopt, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The video error; only meaningful for Kind::Video.
  const MpegDecodeError& video_error() const { return *video_; }
  const std::string& text() const { return text_; }

  // "video decode error: {}", "audio decode error: {}", "libavcodec audio error: {}".
  std::string display() const;
  std::string debug() const;

 private:
  MpegError(Kind kind, std::optional<MpegDecodeError> video, std::string text)
      : kind_(kind), video_(video), text_(std::move(text)) {}
  Kind kind_;
  std::optional<MpegDecodeError> video_;
  std::string text_;
};

template <typename T>
using MpegResult = std::expected<T, MpegError>;

}  // namespace qo_mpeg2
