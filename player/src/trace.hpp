// Tracing switches: per-area trace categories and the numbers that pace the
// per-frame dumps, read once from the environment.
//
//   VELK_TRACE                words: vm, sc|syscall, prim, tree|prim_tree, motion, render, all
//                             (separated by ",", ";" or white space; case ignored)
//   VELK_TRACE_VM, _SYSCALL, _PRIM, _PRIM_TREE, _MOTION, _RENDER   on/off switches
//   VELK_TRACE_PRIM_TREE_EVERY (60), VELK_TRACE_MOTION_EVERY (30),
//   VELK_TRACE_PRIM_TREE_MAX_NODES (256), VELK_TRACE_PRIM_TREE_MAX_DEPTH (32),
//   VELK_TRACE_MOTION_MAX (16)
//
// Trace output is an Info record with target "velk::trace".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

enum class TraceKind : uint8_t { Vm = 0, Syscall = 1, Prim = 2, PrimTree = 3, Motion = 4, Render = 5 };

// A kind from its number; values outside 0..5 are treated as Syscall.
TraceKind trace_kind_from_value(uint32_t value);

struct TraceConfig {
  uint8_t flags = 0;  // bit (1 << kind)
  uint64_t prim_tree_every = 60;
  uint64_t motion_every = 30;
  uint64_t prim_tree_max_nodes = 256;
  uint64_t prim_tree_max_depth = 32;
  uint64_t motion_max = 16;
  // The words of VELK_TRACE that name no area, as written (trimmed).
  std::vector<std::string> unknown_words;

  bool enabled(TraceKind kind) const { return (flags >> static_cast<uint8_t>(kind)) & 1u; }

  // Reads the variables through `getenv` (none when absent).
  using EnvReader = std::function<std::optional<std::string>(const char* name)>;
  static TraceConfig from_env(const EnvReader& getenv);
};

// The process's configuration, built from the environment on first use.
const TraceConfig& trace_config();

// The words VELK_TRACE takes, as a warning lists them.
inline constexpr std::string_view kTraceWords =
    "vm, sc or syscall, prim, tree or prim_tree, motion, render, all";

bool trace_enabled(TraceKind kind);
// One Info record under velk::trace, when the kind is on and Info passes.
void trace_line(TraceKind kind, std::string_view message);
// "=== {title} ===\n{body}\n=== /{title} ===" as one record.
void trace_section(TraceKind kind, std::string_view title, std::string_view body);

// Off for absent, empty, "0", "no", "off", "false" (trimmed, case ignored); on otherwise.
bool env_flag_value(std::optional<std::string> value);
// Decimal digits with an optional leading "+"; anything else gives the default.
uint64_t env_number_value(std::optional<std::string> value, uint64_t fallback);

}  // namespace velk
