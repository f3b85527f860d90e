// Text markup: the printed text of a slot split into tokens. Three kinds of
// inline markup, each switched per slot:
//   [ruby|base]  a ruby group (ruby_mode 1 keeps the base, 2 both)
//   {digits}     a brace command: a wait of digits x 100 ms, or a click pause
//                ({} and {0}) (brace_mode 1 drops it, 2 makes it an event)
//   <code>       a gaiji tag (angle_tags 1)
// Markup that is cut short (no closing bracket) stays plain characters; the
// tokeniser never reads past the end of the text, and its time grows linearly
// with the text, unmatched openers included.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "text/text_token.hpp"

namespace velk {

std::vector<TextToken> tokenize_markup(std::string_view text, std::uint8_t angle_tags, std::uint8_t ruby_mode,
                                       std::uint8_t brace_mode);

}  // namespace velk
