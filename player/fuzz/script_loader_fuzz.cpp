// Fuzzes the script loader and the interpreter: arbitrary bytes are loaded as a
// compiled script and thread 0 runs a few thousand instructions from its entry
// point (resuming after failed instructions, as the scheduler would).
//
// The same runs go through both interpreter loops, the player's register loop
// (with its step limit) and the instrumented loop, and after every run the two
// must leave exactly the same state: every stack slot, the registers, the
// return value, the result and the globals. A difference aborts.
//
// The live table entries and text bytes are held to budgets far below the
// player's: copies of large tables and texts are what made units slow, and the
// budgets' failures are part of what the loops must agree on. Every input
// starts and ends with no table or text alive, so both loops see the same
// headroom.
//
// Replay one input: script_loader_fuzz path/to/crash-file
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "script/interpreter.hpp"
#include "script/parser.hpp"
#include "script/table_budget.hpp"
#include "script/text_budget.hpp"

namespace {

constexpr size_t kMaxInput = 1 << 20;
constexpr uint64_t kSteps = 4000;
constexpr uint64_t kTableEntries = uint64_t{1} << 12;
constexpr uint64_t kTextBytes = uint64_t{1} << 20;

class FuzzHost final : public velk::SyscallHost {
 public:
  velk::Result<velk::Variant> dispatch_syscall(const velk::Context&, uint16_t index, std::string_view,
                                               std::vector<velk::Variant> args) override {
    // Hand a value back so that return values flow through the script.
    if (index % 3 == 0 && !args.empty()) return std::move(args.front());
    if (index % 3 == 1) return velk::fail("syscall failed");
    return velk::Variant();
  }
  bool drain_thread_events(velk::Context&) override { return false; }
  void end_thread(velk::Context& current) override {
    ended = true;
    current = velk::Context::create(0, current.id);
    current.should_break = true;
  }
  bool ended = false;
};

// One thread's run through one of the loops.
struct Machine {
  velk::Globals globals;
  velk::Context ctx;
  FuzzHost host;
  uint64_t budget = kSteps;
  bool instrumented = false;

  std::string run(const velk::Parser& parser) {
    velk::vm_runner::RunOptions options;
    options.instruction_budget = &budget;
    if (instrumented) options.on_instruction = [](const velk::Context&, uint64_t) {};
    auto result = velk::vm_runner::run_context(ctx, parser, host, globals, options);
    return result ? std::string() : result.error().message();
  }

  // The registers after a run and a digest of everything a run can change
  // (every slot, the return value, the globals, in the save encoding of values),
  // taken slot by slot: tables can be large.
  std::vector<uint64_t> registers() const {
    return {ctx.cursor,
            ctx.stack_pos,
            ctx.stack_base,
            budget,
            uint64_t{ctx.should_break},
            uint64_t{ctx.should_exit},
            uint64_t{host.ended}};
  }
  uint64_t digest() const {
    uint64_t hash = 14695981039346656037ull;
    auto add = [&](const velk::Variant& v) {
      std::vector<uint8_t> bytes;
      v.serialize(bytes);
      for (uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
    };
    for (const velk::Variant& slot : ctx.stack) add(slot);
    add(ctx.return_value);
    for (uint32_t i = 0; i < 256; ++i) add(globals.get(static_cast<uint16_t>(i)));
    return hash;
  }
};

// What one loop did with the input: the result and registers of every run, and
// the digest of the state at the end.
struct Trace {
  std::vector<std::string> results;
  std::vector<std::vector<uint64_t>> registers;
  uint64_t digest = 0;
  bool operator==(const Trace&) const = default;
};

Trace run_all(const velk::Parser& parser, bool instrumented) {
  Machine m;
  m.instrumented = instrumented;
  m.ctx = velk::Context::create(parser.entry_point(), 0);
  Trace trace;
  for (int runs = 0; runs < 64 && m.budget > 0 && !m.host.ended; ++runs) {
    trace.results.push_back(m.run(parser));
    trace.registers.push_back(m.registers());
    if (trace.results.back().starts_with("unknown opcode")) break;
  }
  trace.digest = m.digest();
  return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  static velk::table_budget::ScopedLimitForTesting table_limit(kTableEntries);
  static velk::text_budget::ScopedLimitForTesting text_limit(kTextBytes);
  // An exact-size heap copy, so that any read past the end is caught.
  std::vector<uint8_t> bytes(data, data + size);
  velk::Nls nls = static_cast<velk::Nls>(size % 3);
  auto parser = velk::Parser::from_bytes(std::move(bytes), nls);
  if (!parser) return 0;
  // One loop after the other, so that only one machine's values are alive.
  Trace player = run_all(*parser, false);
  Trace instrumented = run_all(*parser, true);
  if (!(player == instrumented)) {
    std::fprintf(stderr, "the interpreter loops differ (%zu and %zu runs)\n", player.results.size(),
                 instrumented.results.size());
    std::abort();
  }
  return 0;
}
