/*
 * Turns error values into text in two forms, a readable message and a dump that names the variant.
 * A front-end error that holds a video error asks that inner error for its text and wraps it, so
 * both forms nest, while audio errors use their stored string.
 */
#include "error.hpp"

namespace qo_mpeg2 {

std::string MpegDecodeError::display() const {
  switch (kind_) {
    case Kind::InvalidData:
      return std::string("invalid data: ") + what_;
    case Kind::Overread:
      return "bitstream overread";
    case Kind::Unsupported:
      return std::string("unsupported: ") + what_;
    case Kind::Internal:
      return std::string("internal: ") + what_;
  }
  return "internal: unknown error";
}

std::string MpegDecodeError::debug() const {
  switch (kind_) {
    case Kind::InvalidData:
      return std::string("InvalidData(\"") + what_ + "\")";
    case Kind::Overread:
      return "Overread";
    case Kind::Unsupported:
      return std::string("Unsupported(\"") + what_ + "\")";
    case Kind::Internal:
      return std::string("Internal(\"") + what_ + "\")";
  }
  return "Internal";
}

std::string MpegError::display() const {
  switch (kind_) {
    case Kind::Video:
      // Only video() builds this kind and it fills video_, so the dereference holds; an inner
      // "qscale==0" reads "video decode error: invalid data: qscale==0".
      return "video decode error: " + video_->display();
    case Kind::Audio:
      return "audio decode error: " + text_;
    case Kind::AudioCodec:
      return "libavcodec audio error: " + text_;
  }
  return {};
}

std::string MpegError::debug() const {
  switch (kind_) {
    case Kind::Video:
      return "Video(" + video_->debug() + ")";
    case Kind::Audio:
      return "Audio(\"" + text_ + "\")";
    case Kind::AudioCodec:
      return "AudioCodec(\"" + text_ + "\")";
  }
  return {};
}

}  // namespace qo_mpeg2
