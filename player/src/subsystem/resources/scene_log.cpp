#include "subsystem/resources/scene_log.hpp"

#include <cstdio>

#include <fmt/core.h>

namespace velk {

// FIXME-LOG: hand the line to utils/logger (VELK_ERROR) once it is in the tree;
// until then error lines go to standard error in the logger's two-line form.
void scene_log_error(std::string_view target, std::string_view message) {
  fmt::print(stderr, "[ERROR][{}] : \n    -> {}\n", target, message);
}

}  // namespace velk
