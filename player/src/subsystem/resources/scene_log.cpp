/*
 * Forwards a scene error to the logger only when errors are enabled for its target.
 */
#include "subsystem/resources/scene_log.hpp"

#include "utils/logger.hpp"

namespace velk {

void scene_log_error(std::string_view target, std::string_view message) {
  if (log_enabled(LogLevel::Error, target)) log_write(LogLevel::Error, target, message);
}

}  // namespace velk
