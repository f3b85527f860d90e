#include "utils/file_kind.hpp"

#include <array>
#include <cstring>

namespace velk {

namespace {

struct Signature {
  std::size_t at;  // where the bytes stand
  std::string_view bytes;
  std::string_view kind;  // as a message names it
};

using namespace std::string_view_literals;

// Signatures of three bytes or more, so that a damaged file seldom matches one
// by chance. RIFF files are told apart by their form type at byte 8.
constexpr std::array kSignatures = {
    Signature{8, "WAVE"sv, "a WAV sound"sv},
    Signature{8, "AVI "sv, "an AVI movie"sv},
    Signature{8, "ACON"sv, "an animated cursor"sv},
    Signature{0, "OggS"sv, "an Ogg sound"sv},
    Signature{0, "fLaC"sv, "a FLAC sound"sv},
    Signature{0, "ID3\x03"sv, "an MP3 sound"sv},
    Signature{0, "ID3\x04"sv, "an MP3 sound"sv},
    Signature{0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv, "a WMV or WMA file (ASF)"sv},
    Signature{0, "\x00\x00\x01\xBA"sv, "an MPEG movie"sv},
    Signature{0, "\x00\x00\x01\xB3"sv, "an MPEG movie"sv},
    Signature{4, "ftyp"sv, "an MP4 movie"sv},
    Signature{0, "\x89PNG"sv, "a PNG image"sv},
    Signature{0, "\xFF\xD8\xFF"sv, "a JPEG image"sv},
    Signature{0, "GIF8"sv, "a GIF image"sv},
    Signature{0, "OTTO"sv, "a font"sv},
    Signature{0, "ttcf"sv, "a font"sv},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "a font"sv},
};

bool stands_at(std::span<const std::uint8_t> bytes, const Signature& signature) {
  return bytes.size() >= signature.at + signature.bytes.size() &&
         std::memcmp(bytes.data() + signature.at, signature.bytes.data(), signature.bytes.size()) == 0;
}

}  // namespace

std::optional<std::string_view> known_file_kind(std::span<const std::uint8_t> bytes) {
  for (const Signature& signature : kSignatures) {
    // The RIFF forms need the RIFF tag in front too.
    if (signature.at == 8 && !stands_at(bytes, Signature{0, "RIFF"sv, {}})) continue;
    if (stands_at(bytes, signature)) return signature.kind;
  }
  return std::nullopt;
}

}  // namespace velk
