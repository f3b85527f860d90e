// Text from outside velk (an X server's reply, an environment variable) made
// fit for one line of a message: its printable characters as they are, every
// other byte (control characters, escape sequences, bytes that are not UTF-8)
// as \xNN, and no longer than a few hundred characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velk {

// How many characters of outside text a message shows at most.
inline constexpr std::size_t kPrintableChars = 200;

// `text` as printable UTF-8. When it needs more than `max_chars` characters
// (an escaped byte counts as its four), the first ones are kept and
// "... (N bytes in all)" follows.
std::string printable_text(std::string_view text, std::size_t max_chars = kPrintableChars);

}  // namespace velk
