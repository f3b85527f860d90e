// The process's one fontconfig configuration: the built-in faces' stand-ins
// and the system-font scan all look fonts up through it.
#pragma once

#include <fontconfig/fontconfig.h>

namespace velk {

// Loaded on first use and kept for the process; null when fontconfig cannot
// load its configuration.
FcConfig* shared_fontconfig();

}  // namespace velk
