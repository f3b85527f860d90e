// Text records kept in the World: the text history. The 32 text slots
// themselves (TextManager, text/text_manager.hpp) live in the scene container.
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
