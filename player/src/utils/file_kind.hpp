// What a file whose own format check failed is instead, from the first bytes
// of the formats a game folder holds (sounds, movies, images, fonts): so that
// a sound loaded as an image is reported as the wrong kind of file rather than
// as a damaged one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velk {

// "a WAV sound", "an Ogg sound", "a PNG image", ... or nothing when the bytes
// begin as none of the formats known here.
std::optional<std::string_view> known_file_kind(std::span<const std::uint8_t> bytes);

}  // namespace velk
