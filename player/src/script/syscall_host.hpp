// The seam between the interpreter and the rest of the engine.
//
// The interpreter (script/interpreter.hpp) knows nothing of the World, the
// syscall registry or the thread manager. It talks to them through this one
// interface, which the engine implements on top of the World (the registry's
// dispatch_syscall and the thread manager's event rules) and tests implement
// with doubles that record calls.
//
// All three operations run on the VM thread, between two instructions of the
// context being run.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "script/context.hpp"
#include "script/variant.hpp"
#include "utils/error.hpp"

namespace velk {

class SyscallHost {
 public:
  virtual ~SyscallHost() = default;

  // The syscall instruction's hand-over: syscall table entry `index`, named
  // `name`, with its arguments in call order (first argument first; the list is
  // the callee's to keep). The result goes into the caller's return register.
  // An error is logged by the interpreter as "syscall error: {}" with its whole
  // cause chain (the file named, then why it failed) and replaced by Nil; it
  // does not fail the instruction. `caller` is the running context (its id is
  // the calling thread); implementations must not touch contexts here: thread
  // changes travel as queued thread events.
  virtual Result<Variant> dispatch_syscall(const Context& caller, uint16_t index, std::string_view name,
                                           std::vector<Variant> args) = 0;

  // Called after every syscall instruction that neither failed nor ended its
  // thread: apply every queued thread event, oldest first, with `current` as
  // the current thread. (Events are queued only by syscall handlers, and the
  // scene update's Resume events are applied by the scheduler before threads
  // run, so the queue is empty after every other instruction.) Return true when an event other than Start and
  // Resume was applied: the interpreter then sets current.should_break and returns. Events may replace
  // contexts in place (a Start naming the current thread restarts it); the interpreter keeps using `current`
  // afterwards.
  virtual bool drain_thread_events(Context& current) = 0;

  // The thread's outermost function returned (should_exit is set): drop its
  // queued Suspend/Resume events, release the text slots waiting for it and end
  // it exactly as an Exit event would. The interpreter returns right after.
  virtual void end_thread(Context& current) = 0;
};

}  // namespace velk
