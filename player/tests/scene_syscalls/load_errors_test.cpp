// An image a syscall cannot take, run by a script on the VM worker: the log
// line names the pack and the entry and then says why the image was refused,
// so a game's author can tell which file to fix and how.
#include <gtest/gtest.h>

#include <string>

#include "hcbasm/assembler.hpp"
#include "perf.hpp"
#include "scene_syscall_fixtures.hpp"
#include "vm_worker/headless_driver.hpp"

namespace velk::scene_syscalls_test {
namespace {

using hzc1tool::Kind;

std::uint64_t fixed_clock() { return 7; }

// PartsLoad reports a failed decode only as a diagnostics line, written while
// a perf clock is installed; the other loads hand their error to the
// interpreter, which logs it.
class PerfClockInstalled {
 public:
  PerfClockInstalled() { set_perf_clock(fixed_clock); }
  ~PerfClockInstalled() { set_perf_clock(nullptr); }
  PerfClockInstalled(const PerfClockInstalled&) = delete;
  PerfClockInstalled& operator=(const PerfClockInstalled&) = delete;
};

TEST(LoadErrors, WrongImageTypeIsNamedWithPackEntryAndReason) {
  struct Case {
    const char* what;
    const char* syscall;  // its .syscall line and the pushes of its arguments, the path last pushed
    const char* pushes;
    Kind kind;  // the image the pack holds, one the syscall does not take
    const char* type;
    const char* line_start;  // how the log line starts
  };
  const Case cases[] = {
      {"an image", ".syscall GraphLoad 2", "push_i8 1\n push_string \"cg/k8\"", Kind::Single8Bit,
       "Single8Bit", "syscall error: "},
      {"an image of many frames", ".syscall GraphLoad 2", "push_i8 1\n push_string \"cg/k8\"",
       Kind::Multi32Bit, "Multi32Bit", "syscall error: "},
      {"a one-bit image", ".syscall GraphLoad 2", "push_i8 1\n push_string \"cg/k8\"", Kind::Single1Bit,
       "Single1Bit", "syscall error: "},
      {"a rule image", ".syscall Dissolve 7",
       "push_i16 500\n push_string \"cg/k8\"\n push_nil\n push_nil\n push_nil\n push_nil\n push_nil",
       Kind::Single32Bit, "Single32Bit", "syscall error: "},
      {"a gaiji", ".syscall GaijiLoad 3", "push_string \"ab\"\n push_i8 24\n push_string \"cg/k8\"",
       Kind::Single8Bit, "Single8Bit", "syscall error: "},
      {"a parts image", ".syscall PartsLoad 2", "push_i8 1\n push_string \"cg/k8\"", Kind::Single32Bit,
       "Single32Bit", "[diag t=7us] parts load FAILED id=1 path=cg/k8: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("load_errors");
    const std::string name = std::string(c.syscall).substr(std::string_view(".syscall ").size());
    const std::string script = std::string(".nls utf8\n") + c.syscall + "\nmain:\n init_stack 0 0\n " +
                               c.pushes + "\n syscall " + name.substr(0, name.find(' ')) + "\n ret\n";
    ASSERT_TRUE(hcbasm::assemble_to_file(script, dir.path() / "game.hcb").has_value()) << script;
    write_pack(dir.path(), "cg", {{"k8", hzc1_image(c.kind, 4, 2, {rgba_pattern(4, 2, 9)})}});

    LogRecorder log;
    PerfClockInstalled clock;
    {
      auto vm = HeadlessVm::open(dir.path(), {.nls = Nls::UTF8});
      ASSERT_TRUE(vm.has_value()) << vm.error().message();
      ASSERT_TRUE((*vm)->tick(16));
    }
    const std::string expected = c.line_start + std::string("load image k8 from pack ") +
                                 (dir.path() / "cg.bin").string() + ": Unexpected texture type: " + c.type;
    std::vector<std::string> found;  // every line that names the pack or the refusal
    for (const LogLine& line : log.lines()) {
      const std::string& m = line.message;
      if (m.find("cg.bin") != std::string::npos || m.find("texture type") != std::string::npos)
        found.push_back(m);
    }
    EXPECT_EQ(found, std::vector<std::string>{expected});
  }
}

}  // namespace
}  // namespace velk::scene_syscalls_test
