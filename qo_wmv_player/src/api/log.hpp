// The library's diagnostics. The library keeps no logger of its own: its user
// hands each decoder a sink, and records go nowhere without one.
//
// Records written today, under "wmv_decoder::api": the debug-level note that
// an ASF key-frame flag disagrees with a VC-1 picture type, and the warning
// that a VC-1 picture of a truncated media object ends where its data does.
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
