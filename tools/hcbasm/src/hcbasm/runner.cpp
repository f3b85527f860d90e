/*
 * Runs a script's first thread without the rest of the engine. run_headless builds the globals and
 * a context at the entry point, then passes them to the interpreter together with a PrintingHost,
 * which receives the syscalls and the end of the thread. The outcome is pieced together afterwards
 * from the remaining budget, the host's flag and the interpreter's error.
 */
#include "hcbasm/runner.hpp"

#include <fmt/format.h>

#include "script/context.hpp"
#include "script/globals.hpp"
#include "script/interpreter.hpp"
#include "script/opcode_table.hpp"

namespace hcbasm {

namespace {

// Prints each syscall and answers Nil; there is no thread manager, so no
// thread events are ever queued.
class PrintingHost final : public velk::SyscallHost {
 public:
  explicit PrintingHost(std::FILE* out) : out_(out) {}

  velk::Result<velk::Variant> dispatch_syscall(const velk::Context& caller, uint16_t, std::string_view name,
                                               std::vector<velk::Variant> args) override {
    fmt::print(out_, "t{} syscall {} {}\n", caller.id, name, velk::debug_list(args));
    return velk::Variant();
  }
  bool drain_thread_events(velk::Context&) override { return false; }
  void end_thread(velk::Context& current) override {
    ended = true;
    current.status = 0;
  }

  bool ended = false;

 private:
  std::FILE* out_;
};

}  // namespace

RunReport run_headless(const velk::Parser& parser, uint64_t max_steps, std::FILE* out, bool trace) {
  velk::Globals globals;
  globals.init(parser.non_volatile_global_count(), parser.volatile_global_count());
  velk::Context ctx = velk::Context::create(parser.entry_point(), 0);
  ctx.status = velk::thread_status::kRun;
  PrintingHost host(out);
  uint64_t budget = max_steps;
  velk::vm_runner::RunOptions options;
  // The interpreter works on this local through the pointer, so what is left after the run gives
  // the number of instructions: 1000 allowed and 988 left means 12.
  options.instruction_budget = &budget;
  if (trace) {
    options.on_instruction = [&](const velk::Context& c, uint64_t offset) {
      auto d = velk::decode_instruction(parser, offset);
      fmt::print(out, "  {:#06x} [sp {}] {}\n", offset, c.stack_pos,
                 d ? velk::format_instruction(*d) : std::string("<operand out of bounds>"));
    };
  }
  RunReport report;
  auto result = velk::vm_runner::run_context(ctx, parser, host, globals, options);
  report.instructions = max_steps - budget;
  // If `ended` is false and no error is set, the step budget ran out.
  report.ended = host.ended;
  if (!result) report.error = result.error();
  return report;
}

}  // namespace hcbasm
