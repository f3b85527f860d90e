// The library's diagnostics. The library keeps no logger of its own: its user
// hands each decoder a sink, and records go nowhere without one.
//
// Records written today: the debug-level warning, under "wmv_decoder::api",
// that an ASF key-frame flag disagrees with a VC-1 picture type.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace wmv {

enum class WmvLogLevel : uint8_t { Warn, Info, Debug };

struct WmvLogRecord {
  WmvLogLevel level;
  std::string_view target;
  std::string_view message;
};

using WmvLogSink = std::function<void(const WmvLogRecord&)>;

inline constexpr std::string_view kWmvApiLogTarget = "wmv_decoder::api";

}  // namespace wmv
