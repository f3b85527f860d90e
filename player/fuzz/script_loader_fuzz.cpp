// Fuzzes the script loader and the interpreter: arbitrary bytes are loaded as a
// compiled script and thread 0 runs a few thousand instructions from its entry
// point (resuming after failed instructions, as the scheduler would).
//
// The same runs go through both interpreter loops, the player's register loop
// (with its step limit) and the instrumented loop, and after every run the two
// must leave exactly the same state: every stack slot, the registers, the
// return value, the result and the globals. A difference aborts.
//
// Replay one input: script_loader_fuzz path/to/crash-file
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "script/interpreter.hpp"
#include "script/parser.hpp"

namespace {

constexpr size_t kMaxInput = 1 << 20;
constexpr uint64_t kSteps = 4000;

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
    options.exit_on_unknown_opcode = false;
    if (instrumented) options.on_instruction = [](const velk::Context&, uint64_t) {};
    auto result = velk::vm_runner::run_context(ctx, parser, host, globals, options);
    return result ? std::string() : result.error().message();
  }

  // The registers after a run (cheap, compared after every run).
  std::vector<uint64_t> registers() const {
    return {ctx.cursor, ctx.stack_pos, ctx.stack_base, budget, uint64_t{ctx.should_break}, uint64_t{ctx.should_exit},
            uint64_t{host.ended}};
  }
  // Everything a run can change, in the save encoding of values (compared at
  // the end: tables can grow large).
  std::vector<uint8_t> state() const {
    std::vector<uint8_t> out;
    for (const velk::Variant& slot : ctx.stack) slot.serialize(out);
    ctx.return_value.serialize(out);
    for (uint64_t v : {ctx.cursor, ctx.stack_pos, ctx.stack_base, budget, uint64_t{ctx.should_break},
                       uint64_t{ctx.should_exit}, uint64_t{host.ended}}) {
      velk::put_u64(out, v);
    }
    for (uint32_t i = 0; i < 256; ++i) globals.get(static_cast<uint16_t>(i)).serialize(out);
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  // An exact-size heap copy, so that any read past the end is caught.
  std::vector<uint8_t> bytes(data, data + size);
  velk::Nls nls = static_cast<velk::Nls>(size % 3);
  auto parser = velk::Parser::from_bytes(std::move(bytes), nls);
  if (!parser) return 0;
  Machine player, instrumented;
  instrumented.instrumented = true;
  for (Machine* m : {&player, &instrumented}) m->ctx = velk::Context::create(parser->entry_point(), 0);
  for (int runs = 0; runs < 64 && player.budget > 0 && !player.host.ended; ++runs) {
    std::string a = player.run(*parser);
    std::string b = instrumented.run(*parser);
    if (a != b || player.registers() != instrumented.registers()) {
      std::fprintf(stderr, "the interpreter loops differ after run %d: \"%s\" vs \"%s\"\n", runs, a.c_str(), b.c_str());
      std::abort();
    }
    if (a == "unknown opcode") break;
  }
  if (player.state() != instrumented.state()) {
    std::fprintf(stderr, "the interpreter loops leave different values behind\n");
    std::abort();
  }
  return 0;
}
