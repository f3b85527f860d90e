// Warnings of the MPEG library go through a sink owned by each decoder: the embedding
// program routes them into its own log; the default writes "[WARN target] message" to stderr.
#pragma once

#include <functional>
#include <string_view>

namespace qo_mpeg2 {

inline constexpr std::string_view kVideoLogTarget = "qo_mpeg2_decoder::video::decoder";

// (target, message). An empty function drops the messages.
using LogSink = std::function<void(std::string_view target, std::string_view message)>;

LogSink stderr_log_sink();

}  // namespace qo_mpeg2
