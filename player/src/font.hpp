// FontRegistry: the built-in, game and system fonts.
//
// FIXME-TEXT: only the system-font switch exists so far; the faces, the scan of
// the font folders and resolve_font come with the text subsystem.
#pragma once

namespace velk {

class FontRegistry {
 public:
  // Scan the system's CJK fonts as fallbacks (--system-font).
  bool system_font = false;
};

}  // namespace velk
