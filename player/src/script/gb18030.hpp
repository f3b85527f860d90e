// The gb18030 decoder that `--nls gbk` reads script text with: the decoder
// that web browsers use for both "gbk" and "gb18030" labels (WHATWG Encoding
// Standard, section "gb18030 decoder"). Besides GBK's two-byte pairs it takes
// the four-byte sequences of GB18030 and decodes a lone 0x80 as the euro sign,
// as the GBK code page does.
//
// The two-byte index comes from the system's GB18030 converter (iconv), with
// the few pairs where the web index differs from it; the four-byte index for
// the Basic Multilingual Plane is derived from it (see gb18030.cpp). Both are
// built once, on first use.
#pragma once

#include <cstdint>
#include <string_view>

#include "script/nls.hpp"

namespace velk {

// Decodes `bytes` as gb18030; each malformed sequence becomes one U+FFFD (and
// sets `malformed`), with the bytes after it decoded afresh as the decoder
// prescribes. Never fails.
DecodedText decode_gb18030(std::string_view bytes);

// The code point of a two-byte pointer ((lead - 0x81) * 190 + trail index,
// below 23940), or 0 when it has none.
char32_t gb18030_index_code_point(uint32_t pointer);
// The code point of a four-byte pointer, or 0 when it has none.
char32_t gb18030_ranges_code_point(uint32_t pointer);

}  // namespace velk
