// How the scene areas sit in the registry, and the prim trace line of
// PrimExitGroup (this test program runs with the prim trace switch on).
#include <gtest/gtest.h>

#include <cstdlib>

#include "scene_syscall_fixtures.hpp"
#include "trace.hpp"

namespace velk::scene_syscalls_test {
namespace {

// The trace switches are read once, on first use: switch the prim trace on
// before any test runs.
class PrimTraceOn : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("VELK_TRACE_PRIM", "1", 1); }
};
[[maybe_unused]] ::testing::Environment* const kPrimTraceOn =
    ::testing::AddGlobalTestEnvironment(new PrimTraceOn);

TEST(SceneSyscallRegistration, GraphLoadAndGraphLoad2ShareOneHandler) {
  const SyscallRegistry& registry = SyscallRegistry::instance();
  ASSERT_NE(registry.find("GraphLoad"), nullptr);
  EXPECT_EQ(registry.find("GraphLoad"), registry.find("GraphLoad2"));
  for (std::string_view name : {"PrimSetSprt", "PrimSetClip", "GraphRGB", "PartsSelect", "ColorSet"}) {
    EXPECT_EQ(dynamic_cast<const UnimplementedSyscall*>(registry.find(name)), nullptr) << name;
  }
}

TEST(SceneSyscallRegistration, ExitGroupTracesEveryIntBeforeItsRangeCheck) {
  ASSERT_TRUE(trace_enabled(TraceKind::Prim));
  World world;
  LogRecorder log;
  call_ok(world, "PrimExitGroup", {I(-1)});
  call_ok(world, "PrimExitGroup", {I(12)});
  call_ok(world, "PrimExitGroup", {S("12")});
  EXPECT_EQ(log.messages("velk::trace"),
            (std::vector<std::string>{"prim_exit_group: id=-1", "prim_exit_group: id=12"}));
  EXPECT_EQ(world.motion_manager.prims.custom_root(), 12);
}

}  // namespace
}  // namespace velk::scene_syscalls_test
