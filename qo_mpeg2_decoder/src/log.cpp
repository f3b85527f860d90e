/*
 * Supplies a stderr sink that passes explicit lengths to fprintf, since string views need no
 * terminating nul.
 */
#include "log.hpp"

#include <cstdio>

namespace qo_mpeg2 {

LogSink stderr_log_sink() {
  return [](std::string_view target, std::string_view message) {
    std::fprintf(stderr, "[WARN %.*s] %.*s\n", static_cast<int>(target.size()), target.data(),
                 static_cast<int>(message.size()), message.data());
  };
}

}  // namespace qo_mpeg2
