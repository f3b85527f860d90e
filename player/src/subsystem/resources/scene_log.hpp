// The scene model's one door to the log, so that its error lines keep their
// targets whichever logger is installed.
#pragma once

#include <string_view>

namespace velk {

void scene_log_error(std::string_view target, std::string_view message);

}  // namespace velk
