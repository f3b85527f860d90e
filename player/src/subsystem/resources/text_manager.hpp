// Text records kept in the World.
//
// FIXME-TEXT: the 32 text slots (TextManager) join the scene container with the
// text subsystem; the World already keeps the history records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velk {

// One text-history record.
struct HistoryEntry {
  std::optional<std::string> name;
  std::optional<std::string> content;
  std::optional<std::int32_t> voice;

  bool operator==(const HistoryEntry&) const = default;
};

}  // namespace velk
