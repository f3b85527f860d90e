/*
 * Checks how trace and perf settings are read and what the two facilities then log or count. The
 * parsing tests pass in a map in place of the environment, so they don't affect each other. The
 * Trace and Perf tests work on process-wide state: a configuration that must not have been built
 * before VELK_TRACE is set, a replaceable clock and shared counters. They therefore set that state
 * first, and the Perf tests leave the clock null at the end.
 */
#include <gtest/gtest.h>

#include <map>

#include "perf.hpp"
#include "trace.hpp"
#include "utils/logger.hpp"

namespace velk {
namespace {

// A name missing from the map gives no value, which is distinct from a variable set to empty text.
TraceConfig config_from(std::map<std::string, std::string> env) {
  return TraceConfig::from_env([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// The enum value is the bit position: PrimTree is 3, so its flag is 1 << 3 = 8.
uint8_t bit(TraceKind kind) { return static_cast<uint8_t>(1u << static_cast<uint8_t>(kind)); }

// Words may be separated by semicolons, commas, spaces, tabs or the wide space U+3000 (E3 80 80),
// and case is ignored. "sc" is short for syscall, but "prim-tree" with a hyphen matches nothing.
// "ALL" sets bits 0 to 5, which is 0x3F. One invalid byte discards the whole text, including the
// valid word after it.
TEST(TraceConfig, WordList) {
  struct {
    const char* words;
    uint8_t flags;
  } cases[] = {
      {"vm;render motion",
       static_cast<uint8_t>(bit(TraceKind::Vm) | bit(TraceKind::Render) | bit(TraceKind::Motion))},
      {"ALL", 0x3F},
      {"prim-tree", 0},
      {"VM, Motion", static_cast<uint8_t>(bit(TraceKind::Vm) | bit(TraceKind::Motion))},
      {"sc", bit(TraceKind::Syscall)},
      {"syscall\ttree", static_cast<uint8_t>(bit(TraceKind::Syscall) | bit(TraceKind::PrimTree))},
      {"prim_tree\xE3\x80\x80prim", static_cast<uint8_t>(bit(TraceKind::PrimTree) | bit(TraceKind::Prim))},
      {"", 0},
      {"\xFF"
       "vm",
       0},  // not valid text
  };
  for (auto c : cases) EXPECT_EQ(config_from({{"VELK_TRACE", c.words}}).flags, c.flags) << c.words;
}

TEST(TraceConfig, SwitchesAddToTheWords) {
  TraceConfig c = config_from({{"VELK_TRACE", "vm"}, {"VELK_TRACE_VM", "off"}, {"VELK_TRACE_PRIM", "yes"}});
  // The switches are or-ed onto the word list, so "off" for VM does not clear the bit that the
  // word "vm" has set.
  EXPECT_EQ(c.flags, bit(TraceKind::Vm) | bit(TraceKind::Prim));
}

// After trimming and ignoring case, a small set of words means off, as do empty and absent values.
// Other text means on, even "nope".
TEST(TraceConfig, EnvFlag) {
  struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, false}, {"  OFF  ", false}, {"False", false}, {"0", false},  {"no", false},
               {"", false},           {"nope", true},     {"1", true},      {"yes", true}, {"true", true}};
  for (auto c : cases) EXPECT_EQ(env_flag_value(c.value), c.on) << c.value.value_or("<absent>");
}

// Blanks around the number and one leading plus are allowed, then decimal digits only. Anything
// else gives the fallback, here 60. A value of 2^64 - 1 still fits; one more falls back instead of
// being clamped or wrapped. "0" is a valid number and not a request for the default.
TEST(TraceConfig, EnvNumber) {
  struct {
    std::optional<std::string> value;
    uint64_t expected;
  } cases[] = {{"+10", 10},
               {"-1", 60},
               {"1e3", 60},
               {"0x10", 60},
               {"", 60},
               {"+", 60},
               {"0", 0},
               {" 42 ", 42},
               {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", 60},
               {std::nullopt, 60}};
  for (auto c : cases) EXPECT_EQ(env_number_value(c.value, 60), c.expected) << c.value.value_or("<absent>");
  TraceConfig d = config_from({});
  EXPECT_EQ(d.prim_tree_every, 60u);
  EXPECT_EQ(d.motion_every, 30u);
  EXPECT_EQ(d.prim_tree_max_nodes, 256u);
  EXPECT_EQ(d.prim_tree_max_depth, 32u);
  EXPECT_EQ(d.motion_max, 16u);
  EXPECT_EQ(config_from({{"VELK_TRACE_MOTION_MAX", "+7"}}).motion_max, 7u);
}

TEST(TraceKind, OutOfRangeIsSyscall) {
  EXPECT_EQ(trace_kind_from_value(3), TraceKind::PrimTree);
  // The kinds run from 0 to 5, so 6 is the first value outside the range.
  EXPECT_EQ(trace_kind_from_value(6), TraceKind::Syscall);
  EXPECT_EQ(trace_kind_from_value(UINT32_MAX), TraceKind::Syscall);
}

TEST(Trace, SectionIsOneRecord) {
  // Switch every category on for this process before the configuration is built.
  setenv("VELK_TRACE", "all", 1);
  // Stops here if the configuration already exists, as the setenv above would then come too late
  // to have an effect.
  ASSERT_TRUE(trace_enabled(TraceKind::PrimTree)) << "trace configuration was built before this test";
  std::vector<std::string> records;
  ScopedLogCapture capture([&](LogLevel level, std::string_view target, std::string_view message) {
    if (level == LogLevel::Info && target == "velk::trace") records.emplace_back(message);
  });
  trace_section(TraceKind::PrimTree, "prim_tree frame=60", "a\nb");
  trace_line(TraceKind::Syscall, "line");
  // The title frames the body at both ends inside a single message, so other records cannot land
  // between its lines; trace_line adds no frame.
  EXPECT_EQ(records, (std::vector<std::string>{
                         "=== prim_tree frame=60 ===\na\nb\n=== /prim_tree frame=60 ===", "line"}));
}

uint64_t g_now = 0;
uint64_t fake_clock() { return g_now; }
uint32_t g_ticks = 0;
uint32_t fake_op_clock() { return g_ticks += 5; }

TEST(Perf, InactiveWithoutClock) {
  set_perf_clock(nullptr);
  // The counters are shared by the process, so the check compares with the earlier value rather
  // than with zero.
  uint32_t before = perf_counters().regions[23].load();
  { PerfRegion region(23); }
  EXPECT_EQ(perf_counters().regions[23].load(), before);
  std::vector<std::string> records;
  ScopedLogCapture capture([&](LogLevel, std::string_view target, std::string_view message) {
    if (target == "velk::perf") records.emplace_back(message);
  });
  perf_diag("nothing");
  EXPECT_TRUE(records.empty());
}

TEST(Perf, ScopesAddElapsedTime) {
  set_perf_clock(fake_clock);
  PerfCounters& c = perf_counters();
  c.regions[5].store(0);
  g_now = 100;
  PerfScope s = perf_begin(5);
  g_now = 130;
  perf_end(s);
  // 130 - 100 = 30.
  EXPECT_EQ(c.regions[5].load(), 30u);
  // A clock that went backwards adds 0.
  s = perf_begin(5);
  g_now = 50;
  perf_end(s);
  EXPECT_EQ(c.regions[5].load(), 30u);
  // Wrapping addition, elapsed capped at 2^32-1.
  c.regions[6].store(UINT32_MAX - 1);
  g_now = 49;
  // A scope built by hand as region and start time: 49 - 40 = 9 is added to 2^32 - 2, which wraps
  // to 7.
  perf_end({6, 40});
  EXPECT_EQ(c.regions[6].load(), 7u);
  c.regions[7].store(0);
  g_now = uint64_t{1} << 40;
  // The elapsed 2^40 is cut to 2^32 - 1 before it is added; plain truncation to 32 bits would have
  // added 0.
  perf_end({7, 0});
  EXPECT_EQ(c.regions[7].load(), UINT32_MAX);
  std::vector<std::string> records;
  {
    ScopedLogCapture capture([&](LogLevel, std::string_view target, std::string_view message) {
      if (target == "velk::perf") records.emplace_back(message);
    });
    g_now = 77;
    perf_diag("vfs path=a bytes=1 us=10000");
  }
  EXPECT_EQ(records, std::vector<std::string>{"[diag t=77us] vfs path=a bytes=1 us=10000"});
  // The clock is process-wide, so it is switched off again for whatever runs next.
  set_perf_clock(nullptr);
}

TEST(Perf, OpcodeSlots) {
  EXPECT_EQ(perf_opcode_slot(0), 0u);
  EXPECT_EQ(perf_opcode_slot(39), 39u);
  // Opcodes 0 and 39 map to themselves; 40 is past the slots of their own and gives 255.
  EXPECT_EQ(perf_opcode_slot(40), 255u);
  (void)fake_op_clock;
}

}  // namespace
}  // namespace velk
