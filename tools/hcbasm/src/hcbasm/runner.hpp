// The headless runner behind `hcbasm --run`: thread 0 from the entry point,
// every syscall printed with its arguments and answered with Nil.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "script/parser.hpp"
#include "utils/error.hpp"

namespace hcbasm {

struct RunReport {
  uint64_t instructions = 0;
  bool ended = false;                // the outermost function returned
  std::optional<velk::Error> error;  // the instruction failure that stopped it
};

// Runs until thread 0 ends, an instruction fails or `max_steps` instructions
// ran. Syscalls are printed to `out` as "syscall Name [args]"; with `trace`
// every instruction is printed before it runs.
RunReport run_headless(const velk::Parser& parser, uint64_t max_steps, std::FILE* out, bool trace);

}  // namespace hcbasm
