// UTF-8 text as characters, for the layout and the markup tokeniser.
#pragma once

#include <string>
#include <string_view>

namespace velk {

// Malformed or truncated sequences, overlong forms and surrogates become U+FFFD.
std::u32string decode_utf8(std::string_view text);

}  // namespace velk
