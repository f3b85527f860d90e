// The VM step with 32 runnable threads, each running a short loop of syscalls
// per step (8 FlagGet calls, then ThreadNext). Reports the time per step and
// per syscall dispatched (time_per_syscall, CPU time; ThreadNext counted as a syscall).
// Also: one dispatch by name alone, and the lockstep round trip of an empty
// step through the velk-vm worker.
#include <benchmark/benchmark.h>

#include <string>

#include "hcbasm/assembler.hpp"
#include "script/globals.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/world.hpp"
#include "vm_runner.hpp"
#include "vm_worker/vm_worker.hpp"

namespace {

using namespace velk;

constexpr int kCallsPerRun = 8;

// The thread body sits first in the code area, at offset 4.
std::string step_script() {
  std::string s = ".syscall FlagGet 1\n.syscall ThreadNext 0\n.syscall ThreadStart 2\nbody:\n";
  for (int i = 0; i < kCallsPerRun; ++i) s += " push_i16 5\n syscall FlagGet\n";
  s += " syscall ThreadNext\n jmp body\nmain:\n";
  for (int id = 1; id < 32; ++id)
    s += " push_i8 " + std::to_string(id) + "\n push_i32 4\n syscall ThreadStart\n";
  s += " jmp body\n";
  return s;
}

void BM_VmStep32Threads(benchmark::State& state) {
  auto parser = hcbasm::assemble_parser(step_script());
  if (!parser) {
    state.SkipWithError(parser.error().message().c_str());
    return;
  }
  ThreadManager threads;
  threads.start_thread(0, parser->entry_point());
  auto world = std::make_unique<World>();
  (void)vm_runner::tick(threads, *world, *parser, 16);  // thread 0 starts the others
  (void)vm_runner::tick(threads, *world, *parser, 16);
  for (auto _ : state) {
    auto r = vm_runner::tick(threads, *world, *parser, 16);
    benchmark::DoNotOptimize(r);
  }
  const double syscalls_per_step = 32.0 * (kCallsPerRun + 1);
  state.counters["syscalls_per_step"] = syscalls_per_step;
  state.counters["time_per_syscall"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * syscalls_per_step,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);  // seconds per syscall (CPU time)
}
BENCHMARK(BM_VmStep32Threads);

void BM_DispatchByName(benchmark::State& state) {
  World world;
  std::vector<Variant> args{Variant::from_int(5)};
  for (auto _ : state) {
    auto r = dispatch_syscall(world, "FlagGet", args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DispatchByName);

void BM_WorkerLockstepRoundTrip(benchmark::State& state) {
  auto parser = hcbasm::assemble_parser(".syscall ThreadNext 0\nmain: syscall ThreadNext\n jmp main\n");
  if (!parser) {
    state.SkipWithError(parser.error().message().c_str());
    return;
  }
  ThreadManager threads;
  threads.start_thread(0, parser->entry_point());
  SharedWorld world(std::make_unique<World>());
  auto worker = spawn_vm_worker(world, std::move(*parser), std::move(threads));
  if (!worker) {
    state.SkipWithError(worker.error().message().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(worker->sender.tick_with_reply(16));
  std::shared_future<void> finished = worker->finished;
  worker.value() = VmWorker{VmCommandSender(std::make_shared<VmCommandChannel>()), {}};
  finished.wait();
}
BENCHMARK(BM_WorkerLockstepRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
