// libFuzzer target for the text markup tokeniser: the first byte picks the
// three markup switches, the rest is the printed text.
// Replay one file: markup_fuzz FILE.
#include <cstddef>
#include <cstdint>
#include <string>

#include "text/markup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  const std::uint8_t switches = data[0];
  // Exact size: reads past the end are caught.
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto tokens = velk::tokenize_markup(text, switches & 1, (switches >> 1) % 4, (switches >> 3) % 4);
  // Never more tokens than characters.
  if (tokens.size() > text.size()) __builtin_trap();
  return 0;
}
