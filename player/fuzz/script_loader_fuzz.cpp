// Fuzzes the script loader and the interpreter: arbitrary bytes are loaded as a
// compiled script and thread 0 runs a few thousand instructions from its entry
// point (resuming after failed instructions, as the scheduler would).
//
// Replay one input: script_loader_fuzz path/to/crash-file
#include <cstddef>
#include <cstdint>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  // An exact-size heap copy, so that any read past the end is caught.
  std::vector<uint8_t> bytes(data, data + size);
  velk::Nls nls = static_cast<velk::Nls>(size % 3);
  auto parser = velk::Parser::from_bytes(std::move(bytes), nls);
  if (!parser) return 0;
  velk::Globals globals;
  velk::Context ctx = velk::Context::create(parser->entry_point(), 0);
  FuzzHost host;
  uint64_t budget = kSteps;
  velk::vm_runner::RunOptions options;
  options.instruction_budget = &budget;
  options.exit_on_unknown_opcode = false;
  for (int runs = 0; runs < 64 && budget > 0 && !host.ended; ++runs) {
    auto result = velk::vm_runner::run_context(ctx, *parser, host, globals, options);
    if (!result && result.error().message() == "unknown opcode") break;
  }
  return 0;
}
