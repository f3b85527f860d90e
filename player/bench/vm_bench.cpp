// The interpreter's hot loop against the same loop in Lua 5.4.
//
// Per iteration: integer arithmetic, a comparison, a conditional jump, a
// global write and a local-table write. The Lua side runs `lua5.4` as a
// subprocess and times its loop with os.clock() inside the script, so that
// start-up is not counted. After the benchmarks a side-by-side summary prints
// loop iterations and VM instructions per second and the velk/Lua time ratio.
// Both sides are timed in CPU time (Lua's os.clock(), the thread's CPU clock).
// Last, the heap bytes that a table entry takes in a few table shapes, and what
// the process-wide table budget (table_budget.hpp) bounds tables to with them.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "hcbasm/assembler.hpp"
#include "script/interpreter.hpp"
#include "script/table_budget.hpp"

namespace {

constexpr int32_t kIterations = 1000000;
// Script instructions per loop, as written: the interpreter may run several
// of them as one fused group, but they count here one by one.
constexpr int kInstructionsPerIteration = 22;

const char* kVelkLoop = R"(
.globals 2 0
main:
    init_stack 0 3          ; locals: i, x, t
    push_i8 0
    pop_stack 0
    push_i8 0
    pop_stack 1
loop:
    push_stack 0            ; while i < N
    push_i32 %N%
    lt
    jz done
    push_stack 1            ; x = x + i * 3
    push_stack 0
    push_i8 3
    mul
    add
    pop_stack 1
    push_stack 1            ; g = x
    pop_global 0
    push_stack 0            ; t[i % 64] = x
    push_i8 64
    mod
    push_stack 1
    pop_local_table 2
    push_stack 0            ; i = i + 1
    push_i8 1
    add
    pop_stack 0
    jmp loop
done:
    ret
)";

const char* kLuaLoop = R"(
local N = tonumber(arg[1])
local function run()
  local i, x, t = 0, 0, {}
  while i < N do
    x = x + i * 3
    g = x
    t[i % 64] = x
    i = i + 1
  end
  return x
end
local start = os.clock()
run()
io.write(string.format("%.9f\n", os.clock() - start))
)";

class NullHost final : public velk::SyscallHost {
 public:
  velk::Result<velk::Variant> dispatch_syscall(const velk::Context&, uint16_t, std::string_view,
                                               std::vector<velk::Variant>) override {
    return velk::Variant();
  }
  bool drain_thread_events(velk::Context&) override { return false; }
  void end_thread(velk::Context& current) override { current.should_break = true; }
};

velk::Parser velk_script() {
  std::string source = kVelkLoop;
  source.replace(source.find("%N%"), 3, std::to_string(kIterations));
  auto parser = hcbasm::assemble_parser(source);
  if (!parser) {
    fmt::print(stderr, "vm_bench: {}\n", parser.error().message());
    std::exit(1);
  }
  return std::move(*parser);
}

// Seconds for one run of the velk loop.
double run_velk_once(const velk::Parser& parser, velk::Globals& globals) {
  NullHost host;
  velk::Context ctx = velk::Context::create(parser.entry_point(), 0);
  // CPU time of this thread, like Lua's os.clock(), so a busy machine does
  // not count against either side.
  auto cpu_seconds = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
  };
  double start = cpu_seconds();
  auto result = velk::vm_runner::run_context(ctx, parser, host, globals);
  double end = cpu_seconds();
  if (!result) {
    fmt::print(stderr, "vm_bench: script failed: {}\n", result.error().message());
    std::exit(1);
  }
  return end - start;
}

std::filesystem::path lua_script_path() {
  auto path = std::filesystem::temp_directory_path() / "velk_vm_bench_loop.lua";
  std::ofstream(path) << kLuaLoop;
  return path;
}

// Seconds the Lua loop took by its own clock; none when lua5.4 cannot run.
std::optional<double> run_lua_once(const std::filesystem::path& script) {
  std::string command = fmt::format("lua5.4 '{}' {} 2>/dev/null", script.string(), kIterations);
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  double seconds = -1;
  int matched = std::fscanf(pipe, "%lf", &seconds);
  int status = pclose(pipe);
  if (matched != 1 || status != 0 || seconds < 0) return std::nullopt;
  return seconds;
}

void set_counters(benchmark::State& state) {
  double loops = static_cast<double>(state.iterations()) * kIterations;
  state.counters["loops/s"] = benchmark::Counter(loops, benchmark::Counter::kIsRate);
  state.counters["vm_instr/s"] =
      benchmark::Counter(loops * kInstructionsPerIteration, benchmark::Counter::kIsRate);
}

void BM_VelkLoop(benchmark::State& state) {
  velk::Parser parser = velk_script();
  velk::Globals globals;
  globals.init(2, 0);
  for (auto _ : state) state.SetIterationTime(run_velk_once(parser, globals));
  set_counters(state);
}
BENCHMARK(BM_VelkLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_LuaLoop(benchmark::State& state) {
  auto script = lua_script_path();
  for (auto _ : state) {
    auto seconds = run_lua_once(script);
    if (!seconds) {
      state.SkipWithError("lua5.4 is not available");
      break;
    }
    state.SetIterationTime(*seconds);
  }
  set_counters(state);
}
BENCHMARK(BM_LuaLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Best of a few runs each, printed side by side.
void print_summary() {
  velk::Parser parser = velk_script();
  velk::Globals globals;
  globals.init(2, 0);
  auto script = lua_script_path();
  double velk_best = 1e9, lua_best = 1e9;
  bool have_lua = true;
  for (int i = 0; i < 7; ++i) {
    velk_best = std::min(velk_best, run_velk_once(parser, globals));
    auto lua = run_lua_once(script);
    if (!lua) {
      have_lua = false;
    } else {
      lua_best = std::min(lua_best, *lua);
    }
  }
  auto line = [](const char* name, double seconds) {
    fmt::print("{:<6} {:8.2f} ms per {} loops  {:7.1f} M loops/s  {:7.1f} M VM instructions/s\n", name,
               seconds * 1e3, kIterations, kIterations / seconds / 1e6,
               kIterations * double(kInstructionsPerIteration) / seconds / 1e6);
  };
  fmt::print("\nside by side (best of 7):\n");
  line("velk", velk_best);
  if (!have_lua) {
    fmt::print("lua    not available (install lua5.4)\n");
    return;
  }
  line("lua", lua_best);
  fmt::print("ratio  velk time / lua time = {:.2f} ({} than Lua)\n", velk_best / lua_best,
             velk_best <= lua_best ? "no slower" : "slower");
}

// Heap bytes per table entry (mallinfo2: what the allocator handed out,
// including its per-block overhead) for tables built as scripts build them.
double bytes_per_entry(int shape) {
  constexpr int32_t kEntries = 1 << 16;
  size_t before = mallinfo2().uordblks;
  velk::Table table;
  if (shape == 0) {  // an array: keys 0, 1, 2, ...
    for (int32_t i = 0; i < kEntries; ++i) table.insert(i, velk::Variant::from_int(i));
  } else if (shape == 1) {  // scattered keys
    for (int32_t i = 0; i < kEntries; ++i) table.insert(i * 7919 + 100000, velk::Variant::from_int(i));
  } else if (shape == 2) {  // small nested tables of two entries each
    for (int32_t i = 0; i < kEntries / 3; ++i) {
      velk::Table inner;
      inner.insert(0, velk::Variant::from_int(i));
      inner.insert(1, velk::Variant::from_int(i));
      table.insert(i, velk::Variant::table(std::move(inner)));
    }
  } else {  // empty nested tables: the most memory per counted entry
    for (int32_t i = 0; i < kEntries; ++i) table.insert(i, velk::Variant::table(velk::Table{}));
  }
  size_t after = mallinfo2().uordblks;
  return double(after - before) / double(table.nodes());
}

void print_table_memory() {
  const char* shapes[] = {"array", "scattered keys", "nested pairs", "nested empty"};
  double worst = 0;
  fmt::print("\ntable memory:\n");
  for (int shape = 0; shape < 4; ++shape) {
    double bytes = bytes_per_entry(shape);
    worst = std::max(worst, bytes);
    fmt::print("{:<16} {:6.1f} bytes per entry\n", shapes[shape], bytes);
  }
  double entries = double(velk::table_budget::kMaxLiveEntries);
  fmt::print("budget {} live entries x {:.1f} bytes = {:.0f} MB at most\n",
             velk::table_budget::kMaxLiveEntries, worst, entries * worst / (1 << 20));
}

}  // namespace

int main(int argc, char** argv) {
  // `vm_bench --velk-once`: one run of the velk loop and nothing else, for
  // instruction counters (valgrind --tool=callgrind vm_bench --velk-once).
  if (argc == 2 && std::string_view(argv[1]) == "--velk-once") {
    velk::Parser parser = velk_script();
    velk::Globals globals;
    globals.init(2, 0);
    fmt::print("velk {:.2f} ms per {} loops\n", run_velk_once(parser, globals) * 1e3, kIterations);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  print_table_memory();
  return 0;
}
