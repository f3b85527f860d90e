// The interpreter: runs one script thread's instructions on its Context until
// the thread breaks (an applied thread event, a yield), ends (its outermost
// function returned) or an instruction fails.
//
// The thread manager's `vm_runner::run_thread` records the current thread id
// and calls `run_context` with a SyscallHost over the World (see
// script/syscall_host.hpp for the seam).
//
// Failures of an instruction are logged ("Error while executing the script:
// {:#?}") and returned; the thread keeps its state and resumes at its cursor
// later. An unknown opcode (0x28 or above) is the one fatal fault: it logs
// "unknown opcode: ...", the thread's backtrace, and fails the run with that
// text (`is_fatal_fault` tells it apart). The interpreter never ends the
// process itself: the VM worker records the fault in the World and the frame
// loop ends the program with it (status 1).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "script/context.hpp"
#include "script/globals.hpp"
#include "script/opcode_table.hpp"
#include "script/parser.hpp"
#include "script/syscall_host.hpp"
#include "utils/error.hpp"

namespace velk::vm_runner {

struct RunOptions {
  // When set, at most this many instructions run (the count is decremented);
  // at 0 the run returns normally as if the thread had yielded.
  uint64_t* instruction_budget = nullptr;
  // Called before each instruction with the context and the opcode's offset.
  std::function<void(const Context&, uint64_t offset)> on_instruction;
};

// Whether a run's error is the fault that ends the program (an unknown opcode).
bool is_fatal_fault(const Error& error);

Result<void> run_context(Context& ctx, const Parser& parser, SyscallHost& host,
                         Globals& globals = Globals::instance(), const RunOptions& options = {});

// The state an opcode handler works on.
struct Exec {
  Context& ctx;
  const Parser& parser;
  SyscallHost& host;
  Globals& globals;
  uint64_t op_offset = 0;         // offset of the opcode byte
  std::optional<Error> error;     // set by a failing handler
  const uint8_t* code = nullptr;  // the script file's bytes
  uint64_t code_size = 0;
};

}  // namespace velk::vm_runner
