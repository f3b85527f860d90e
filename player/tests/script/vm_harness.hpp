// Test harness for the interpreter: a SyscallHost double that records calls and
// a runner over assembler sources.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "hcbasm/assembler.hpp"
#include "script/interpreter.hpp"
#include "script/live_budget.hpp"

namespace velk::testing {

struct SyscallCall {
  uint32_t thread;
  uint16_t index;
  std::string name;
  std::string args;  // debug form of the list
};

class RecordingHost : public SyscallHost {
 public:
  Result<Variant> dispatch_syscall(const Context& caller, uint16_t index, std::string_view name,
                                   std::vector<Variant> args) override {
    calls.push_back({caller.id, index, std::string(name), debug_list(args)});
    auto it = results.find(std::string(name));
    if (it != results.end()) return it->second(args);
    return Variant();
  }
  bool drain_thread_events(Context& current) override {
    ++drains;
    bool brk = false;
    while (!events.empty()) {
      auto event = std::move(events.front());
      events.pop_front();
      brk |= event(current);
    }
    return brk;
  }
  void end_thread(Context& current) override {
    ended.push_back(current.id);
    uint32_t id = current.id;
    current = Context::create(0, id);
    current.should_break = true;
  }

  std::vector<SyscallCall> calls;
  std::map<std::string, std::function<Result<Variant>(const std::vector<Variant>&)>> results;
  // Queued thread events: each returns whether it breaks the current run.
  std::deque<std::function<bool(Context&)>> events;
  std::vector<uint32_t> ended;
  int drains = 0;
};

struct RunResult {
  Context ctx = Context::create(0, 0);
  Result<void> result;
  uint64_t instructions = 0;
};

inline Parser load(std::string_view source) {
  auto parser = hcbasm::assemble_parser(source);
  if (!parser) {
    ADD_FAILURE() << parser.error().message();
    return *hcbasm::assemble_parser("ret\n");
  }
  return std::move(*parser);
}

// Runs thread 0 of `parser` from its entry point (at most `budget` instructions).
// `instructions` is meaningful only with a budget.
inline constexpr uint64_t kUnlimited = UINT64_MAX;

// The interpreter's two loops: the player's register loop (with or without a
// step limit) and the instrumented loop, which serves an instruction observer
// and the profiler. They must behave alike.
enum class Loop { Player, Instrumented };
inline const char* loop_name(Loop loop) { return loop == Loop::Player ? "player loop" : "instrumented loop"; }

inline RunResult run(const Parser& parser, RecordingHost& host, Globals& globals,
                     uint64_t budget = kUnlimited, Loop loop = Loop::Player) {
  RunResult r;
  r.ctx = Context::create(parser.entry_point(), 0);
  uint64_t left = budget;
  vm_runner::RunOptions options;
  if (budget != kUnlimited) options.instruction_budget = &left;
  if (loop == Loop::Instrumented) options.on_instruction = [](const Context&, uint64_t) {};
  r.result = vm_runner::run_context(r.ctx, parser, host, globals, options);
  r.instructions = budget - left;
  return r;
}

// The stack of the current frame, bottom first, in debug form.
inline std::vector<std::string> frame_values(const Context& c) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < c.stack_pos; ++i) out.push_back(c.stack[c.stack_base + i].debug());
  return out;
}

// [budget tests] The values a script can see: the frame's slots below
// `slots`, one line each, and the four globals.
inline std::vector<std::string> visible(const Context& c, const Globals& globals, uint64_t slots) {
  std::vector<std::string> out;
  for (uint16_t i = 0; i < 4; ++i) out.push_back(fmt::format("g{} {}", i, globals.get(i).debug()));
  out.push_back(fmt::format("base={}", c.stack_base));
  for (uint64_t i = 0; i < slots; ++i)
    out.push_back(fmt::format("[{}] {}", i, c.stack[c.stack_base + i].debug()));
  return out;
}

struct BudgetOutcome {
  std::string error;
  std::vector<std::string> state;  // after the run, every slot and global
  // Instrumented loop only: before the last instruction started.
  uint64_t pos_before = 0;
  uint64_t live_before = 0;
  std::vector<std::string> visible_before;
};

// Runs `source`, whose `syscall Lower` leaves `budget` room for two more; in
// the instrumented loop the last instruction must give back all it took
// (`left_behind` names the failure).
inline BudgetOutcome run_past_budget(const std::string& source, Loop loop, Globals& globals, Context& ctx,
                                     LiveBudget& budget, const std::string& left_behind) {
  Parser parser = load(source);
  RecordingHost host;
  std::unique_ptr<LiveBudget::ScopedLimitForTesting> limit;
  host.results["Lower"] = [&](const std::vector<Variant>&) -> Result<Variant> {
    limit = std::make_unique<LiveBudget::ScopedLimitForTesting>(budget, budget.live() + 2);
    return Variant();
  };
  globals.init(4, 0);
  ctx = Context::create(parser.entry_point(), 0);
  BudgetOutcome out;
  vm_runner::RunOptions options;
  if (loop == Loop::Instrumented) {
    options.on_instruction = [&](const Context& now, uint64_t) {
      out.pos_before = now.stack_pos;
      out.live_before = budget.live();
      out.visible_before = visible(now, globals, now.stack_pos);
    };
  }
  auto r = vm_runner::run_context(ctx, parser, host, globals, options);
  out.error = r ? "ok" : r.error().message();
  out.state = visible(ctx, globals, Context::kStackSize - ctx.stack_base);
  out.state.push_back(ctx.return_value.debug());
  if (loop == Loop::Instrumented) {
    EXPECT_EQ(budget.live(), out.live_before) << left_behind;
  }
  return out;
}

}  // namespace velk::testing
