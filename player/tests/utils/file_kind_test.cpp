// known_file_kind: the formats a game folder holds, told by their first bytes;
// bytes that begin as none of them (an image with a damaged header, a RIFF of
// another form, a file too short) are no known kind.
#include "utils/file_kind.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {
namespace {

std::optional<std::string_view> kind_of(const std::string& bytes) {
  const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());  // exact size: no read past the end
  return known_file_kind(copy);
}

TEST(FileKind, FirstBytesNameTheFormat) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::optional<std::string_view> kind;
  };
  const Case cases[] = {
      {"RIFF\x24\0\0\0WAVEfmt "s, "a WAV sound"},
      {"RIFF\x24\0\0\0ACONanih"s, "an animated cursor"},
      {"RIFF\x24\0\0\0XYZW"s, std::nullopt},
      {"OggS\0\x02"s, "an Ogg sound"},
      {"ID3\x04\0\0"s, "an MP3 sound"},
      {"\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9"s, "a WMV or WMA file (ASF)"},
      {"\0\0\x01\xBA\x44"s, "an MPEG movie"},
      {"\0\0\0\x20"
       "ftypisom"s,
       "an MP4 movie"},
      {"\x89PNG\r\n\x1A\n"s, "a PNG image"},
      {"\0\x01\0\0\0\x10"s, "a font"},
      {"hzd1\0\0\0\0"s, std::nullopt},  // an HZC1 header with a flipped bit
      {"RIF"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(kind_of(c.bytes), c.kind);
  }
}

}  // namespace
}  // namespace velk
