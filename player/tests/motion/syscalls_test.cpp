// The Motion and V3D syscalls through the registry: what they start, stop and
// answer, and their refusals (the message, Nil, nothing changed).
#include <gtest/gtest.h>

#include <memory>

#include "motion_fixtures.hpp"
#include "subsystem/components/syscalls/pending_syscalls.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/world.hpp"

namespace velk::motion_test {
namespace {

// Starts, stops, tests and pauses motions by syscall name, then checks the answer, the records in
// the MotionManager pools and the lines logged under this target. Calls go through
// dispatch_syscall into a World made new for each test, so a test reads slots[0] as the first
// motion it started itself. A refused call still returns a successful Result holding Nil, so the
// log line and the unchanged records are what tell it from a start that worked. The full alpha
// pool is different: there the Result itself is an error. The last test needs no World and looks
// only at the registry and the list of pending syscalls.
constexpr const char* kTarget = "velk::subsystem::components::syscalls::motion";

// The Variant type matters as much as the value: F(10) is refused as a duration where I(10) is
// taken, and T() does not count as the Int 1.
Variant I(std::int32_t v) { return Variant::from_int(v); }
Variant Nil() { return Variant(); }
Variant T() { return Variant::truth(); }
Variant F(float v) { return Variant::from_float(v); }

class MotionSyscalls : public ::testing::Test {
 protected:
  // Each pool case gets a prim of its own, and 4095 is the largest id the syscalls accept, so the
  // upper bound is exercised on a prim that is there.
  void SetUp() override {
    world_ = std::make_unique<World>();
    for (std::int32_t id = 1; id <= 4; ++id) hang(scene(), id);
    hang(scene(), 4095);
  }
  MotionManager& scene() { return world_->motion_manager; }
  Result<Variant> call(std::string_view name, std::vector<Variant> args) {
    return dispatch_syscall(*world_, name, std::move(args));
  }
  // Flattens both outcomes into text, so a failed dispatch can never compare equal to "Nil" and
  // its message shows up in the test output.
  std::string debug(std::string_view name, std::vector<Variant> args) {
    auto r = call(name, std::move(args));
    return r ? r->debug() : "<error " + r.error().message() + ">";
  }
  std::unique_ptr<World> world_;
};

TEST_F(MotionSyscalls, StartStopAndTestEveryPool) {
  // args[0] must be the prim id, because the loop reuses it for the stop and test calls.
  struct Case {
    const char* start;
    std::vector<Variant> args;
    const char* stop;
    const char* test;
  };
  const Case cases[] = {
      {"MotionAlpha", {I(1), I(0), I(255), I(100), Nil(), Nil()}, "MotionAlphaStop", "MotionAlphaTest"},
      {"MotionMove",
       {I(2), I(0), I(0), I(10), I(10), I(100), I(1), Nil()},
       "MotionMoveStop",
       "MotionMoveTest"},
      {"MotionMoveR", {I(3), I(0), I(900), I(100), I(2), Nil()}, "MotionMoveRStop", "MotionMoveRTest"},
      {"MotionMoveS2",
       {I(4), I(100), I(2000), I(100), I(2000), I(100), I(3), Nil()},
       "MotionMoveS2Stop",
       "MotionMoveS2Test"},
      {"MotionMoveZ", {I(4095), I(0), I(-50), I(100), I(5), T()}, "MotionMoveZStop", "MotionMoveZTest"},
  };
  for (const Case& c : cases) {
    const std::int32_t prim = c.args[0].as_int();
    // Asked before the start too, so the True that follows can only come from this start.
    EXPECT_EQ(debug(c.test, {I(prim)}), "Nil") << c.start;
    EXPECT_EQ(debug(c.start, c.args), "Nil") << c.start;
    EXPECT_EQ(debug(c.test, {I(prim)}), "True") << c.start;
    // For prim 4095 this passes 69631, and 69631 - 65536 is 4095 again.
    EXPECT_EQ(debug(c.test, {I(prim + 65536)}), "True") << c.start << ": the low 16 bits";
    EXPECT_EQ(debug(c.stop, {I(prim)}), "Nil") << c.stop;
    EXPECT_EQ(debug(c.test, {I(prim)}), "Nil") << c.stop;
  }
}

// The prims get distinctive values first, so a field that falls back to the prim's current state
// is recognisable in the record.
TEST_F(MotionSyscalls, ArgumentsFillTheRecords) {
  scene().prims.get_mut(1)->alpha = 77;
  scene().prims.get_mut(2)->x = 11;
  scene().prims.get_mut(2)->y = 22;
  // Only the x factor is set; the y factor keeps 1000, which the scale checks at the end of this
  // test rely on.
  scene().prims.get_mut(4)->factor_x = 500;
  call("MotionAlpha", {I(1), I(300), I(-1), I(300000), T(), I(0)});
  const AlphaMotion& a = scene().alpha_motions.slots[0];
  EXPECT_EQ(a.src, 77);  // out of 0..255: the current alpha
  EXPECT_EQ(a.dst, 77);
  EXPECT_EQ(a.type, 0);  // True is not the Int 1: Linear
  // The Int 0 passed as the last argument still sets the flag, so its value does not count as
  // "false" here.
  EXPECT_EQ(a.reverse, 1);
  EXPECT_EQ(a.duration, 300000);
  // A second start on prim 1 shows up in slot 0 again: it replaces the running motion instead of
  // taking another slot.
  call("MotionAlpha", {I(1), I(5), I(6), I(10), I(1)});
  EXPECT_EQ(scene().alpha_motions.slots[0].type, 1);

  // 65538 is cut to prim 2, Nil and the Float fall back to the current x of 11, and 70000 becomes
  // 4464.
  call("MotionMove", {I(65538), Nil(), I(70000), F(3), I(-1), I(10), I(1)});
  const NormalMoveMotion& m = scene().normal_moves.slots[0];
  EXPECT_EQ(m.prim_id, 2);
  EXPECT_EQ(m.src_x, 11);
  EXPECT_EQ(m.src_y, 70000 - 65536);  // cut to 16 bits
  EXPECT_EQ(m.dst_x, 11);
  EXPECT_EQ(m.dst_y, -1);
  EXPECT_EQ(m.reverse, 0);

  // The arguments go source x, target x, source y, target y. 50, 99 and 10001 are out of range and
  // give way to the current factors 500 and 1000, while 10000 is still accepted.
  call("MotionMoveS2", {I(4), I(50), I(10000), I(99), I(10001), I(10), I(1)});
  const S2MoveMotion& s = scene().s2_moves.slots[0];
  EXPECT_EQ(s.src_x, 500);
  EXPECT_EQ(s.dst_x, 10000);
  EXPECT_EQ(s.src_y, 1000);
  EXPECT_EQ(s.dst_y, 1000);
}

TEST_F(MotionSyscalls, RefusalsLogAndChangeNothing) {
  struct Case {
    const char* name;
    std::vector<Variant> args;
    const char* message;  // nullptr: ignored without a message
  };
  // MotionAlpha checks the whole id, so 65537 is refused although its low 16 bits are 1;
  // MotionMove and the test calls cut the id first. Type numbers outside a syscall's range are
  // ignored silently, whereas bad ids and durations log a message.
  const Case cases[] = {
      {"MotionAlpha", {Nil(), I(0), I(1), I(10)}, "Invalid alpha motion id"},
      {"MotionAlpha", {I(0), I(0), I(1), I(10)}, "prim_id must be between 1 and 4095"},
      {"MotionAlpha", {I(65537), I(0), I(1), I(10)}, "prim_id must be between 1 and 4095"},
      {"MotionAlpha", {I(1), I(0), I(1), I(0)}, "Duration must be between 1 and 300000"},
      {"MotionAlpha", {I(1), I(0), I(1), I(300001)}, "Duration must be between 1 and 300000"},
      {"MotionAlpha", {I(1), I(0), I(1), F(10)}, "Invalid duration"},
      {"MotionAlphaStop", {T()}, "Invalid alpha motion id"},
      {"MotionAlphaTest", {I(4096)}, "prim_id must be between 1 and 4095"},
      {"MotionAlphaTest", {Nil()}, "Invalid id"},
      {"MotionMove", {I(4096), I(0), I(0), I(1), I(1), I(10), I(1)}, "prim_id must be between 1 and 4095"},
      {"MotionMove", {I(2), I(0), I(0), I(1), I(1), Nil(), I(1)}, "Invalid duration"},
      {"MotionMove", {I(2), I(0), I(0), I(1), I(1), I(10), I(6)}, nullptr},
      {"MotionMoveR", {F(1), I(0), I(1), I(10), I(1)}, "Invalid id"},
      {"MotionMoveR", {I(3), I(0), I(1), I(10), I(0)}, nullptr},
      {"MotionMoveS2", {I(4), I(0), I(1), I(1), I(1), I(-5), I(1)}, "Duration must be between 1 and 300000"},
      {"MotionMoveZ", {I(4095), I(0), I(1), I(10), I(0)}, nullptr},
      {"MotionMoveZ", {I(4095), I(0), I(1), I(10), Nil()}, nullptr},
      {"MotionMoveZStop", {I(0)}, "prim_id must be between 1 and 4095"},
      {"MotionPause", {Nil()}, "Invalid id"},
      {"MotionPause", {I(-1), I(1)}, "prim_id must be between 0 and 4095"},
      {"MotionPause", {I(4096), I(1)}, "prim_id must be between 0 and 4095"},
      {"MotionPause", {I(1), F(1)}, "Invalid pause value"},
      {"MotionPause", {I(1), I(2)}, nullptr},
      {"V3DMotion", {F(1), I(0), I(0), I(10), I(1)}, "Invalid dest_x"},
      {"V3DMotion", {I(0), T(), I(0), I(10), I(1)}, "Invalid dest_y"},
      {"V3DMotion", {I(0), I(0), F(2), I(10), I(1)}, "Invalid dest_z"},
      {"V3DMotion", {I(0), I(0), I(0), I(0), I(1)}, "Duration must be between 1 and 300000"},
      {"V3DMotion", {I(9), I(9), I(9), I(10), I(0)}, nullptr},
      {"V3DMotionPause", {T()}, "Invalid pause value"},
      {"V3DMotionPause", {I(3)}, nullptr},
  };
  // A running z move and camera motion that an ignored start must leave alone.
  call("MotionMoveZ", {I(4095), I(0), I(100), I(1000), I(1)});
  // The ignored V3DMotion case asks for 9, 9, 9, so a target x other than 100 afterwards would
  // show that it got through.
  call("V3DMotion", {I(100), I(0), I(0), I(1000), I(1)});
  for (const Case& c : cases) {
    // These are copies, not references, since a reference would follow the change and the
    // comparison below would always pass.
    const Prim before1 = prim(scene(), 1);
    const ZMotion z_before = scene().z_motions.slots[0];
    const V3dMotion cam_before = scene().v3d;
    const std::uint64_t alpha_count = scene().alpha_motions.count, move_count = scene().normal_moves.count;
    // Made anew for each case and after the two starts above, so it holds the lines of this one
    // call.
    TargetLog log(kTarget);
    auto r = call(c.name, c.args);
    ASSERT_TRUE(r) << c.name;
    EXPECT_TRUE(r->is_nil()) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.message}) << c.name;
    } else {
      EXPECT_TRUE(log.lines().empty()) << c.name;
    }
    // Catches the refused MotionPause calls on prim 1, whose pause value is a Float or 2.
    EXPECT_EQ(prim(scene(), 1), before1) << c.name;
    EXPECT_EQ(scene().alpha_motions.count, alpha_count) << c.name;
    EXPECT_EQ(scene().normal_moves.count, move_count) << c.name;
    // Nothing in this test starts a rotation or scale motion successfully, so these pools are
    // compared with zero rather than with a saved count.
    EXPECT_EQ(scene().rotation_moves.count, 0u) << c.name;
    EXPECT_EQ(scene().s2_moves.count, 0u) << c.name;
    EXPECT_EQ(scene().z_motions.slots[0].dst_z, z_before.dst_z) << c.name;
    // The 1 comes from the z motion started before the loop; the ignored starts carry type 0 or
    // Nil.
    EXPECT_EQ(scene().z_motions.slots[0].type, 1) << c.name;
    EXPECT_EQ(scene().v3d.dst_x, cam_before.dst_x) << c.name;
    EXPECT_EQ(scene().v3d.paused, cam_before.paused) << c.name;
  }
}

// Ids 1 to 256 fill the pool, and they must differ because a repeated id would reuse its slot.
// Most of these prims were never hung, and their starts succeed all the same.
TEST_F(MotionSyscalls, AFullAlphaPoolIsTheHandlersError) {
  for (std::int32_t id = 1; id <= 256; ++id) {
    ASSERT_TRUE(call("MotionAlpha", {I(id), I(0), I(255), I(1000)}));
  }
  auto r = call("MotionAlpha", {I(257), I(0), I(255), I(1000)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to allocate new motion");
  EXPECT_FALSE(scene().alpha_motions.test(257));
}

// With one argument the call reads the flag, with two it writes it. Id 0 is valid here, while the
// other motion calls begin at 1.
TEST_F(MotionSyscalls, PauseReadsAndWrites) {
  EXPECT_EQ(debug("MotionPause", {I(0)}), "Int(0)");
  EXPECT_EQ(debug("MotionPause", {I(0), I(1)}), "Nil");
  EXPECT_EQ(debug("MotionPause", {I(0)}), "Int(1)");
  EXPECT_EQ(prim(scene(), 0).paused, 1);
  // SetUp did not hang prim 5, yet its flag can be written and read.
  EXPECT_EQ(debug("MotionPause", {I(5), I(0)}), "Nil");
  EXPECT_EQ(debug("MotionPause", {I(5)}), "Int(0)");
}

TEST_F(MotionSyscalls, CameraSyscalls) {
  EXPECT_EQ(debug("V3DSet", {I(10), Nil(), I(5)}), "Nil");
  EXPECT_EQ(scene().v3d.x, 10);
  EXPECT_EQ(scene().v3d.z, 5);
  // An axis given as anything but an Int keeps its value, so only y changes.
  EXPECT_EQ(debug("V3DSet", {F(1), I(7), T()}), "Nil");
  EXPECT_EQ(scene().v3d.x, 10);
  EXPECT_EQ(scene().v3d.y, 7);
  EXPECT_EQ(debug("V3DMotionTest", {}), "Nil");
  EXPECT_EQ(debug("V3DMotion", {I(100), Nil(), Nil(), I(1000), I(1), Nil()}), "Nil");
  // The Nil target took the camera's current y, which is 7.
  EXPECT_EQ(scene().v3d.dst_y, 7);
  EXPECT_EQ(debug("V3DMotionPause", {I(1)}), "Nil");
  EXPECT_EQ(debug("V3DMotionPause", {}), "Int(1)");
  EXPECT_EQ(debug("V3DMotionTest", {}), "True");  // paused still runs
  EXPECT_EQ(debug("V3DMotionStop", {}), "Nil");
  // Stopping puts the camera at the target of the motion, x = 100, instead of leaving it where it
  // was.
  EXPECT_EQ(scene().v3d.x, 100);
  EXPECT_EQ(debug("V3DMotionTest", {}), "Nil");
  // Stopping with no motion running is no error.
  EXPECT_EQ(debug("V3DMotionStop", {}), "Nil");
}

TEST(MotionRegistry, MotionSyscallsAreRegisteredAndNoLongerPending) {
  const SyscallRegistry& registry = SyscallRegistry::instance();
  for (const char* name : {"MotionAlpha", "MotionMoveS2Test", "MotionPause", "V3DMotion", "V3DSet"}) {
    ASSERT_NE(registry.find(name), nullptr) << name;
    // Being found is not enough, as a placeholder could be registered under the name; the cast
    // gives null only when the handler is not one.
    EXPECT_EQ(dynamic_cast<const UnimplementedSyscall*>(registry.find(name)), nullptr) << name;
  }
  for (const PendingSyscall& p : pending_syscalls()) {
    const std::string_view name = p.name;
    // The prefixes also cover the Stop and Test forms, which the short list above mostly leaves
    // out.
    EXPECT_FALSE(name.starts_with("MotionMove") || name.starts_with("V3D") ||
                 name.starts_with("MotionAlpha") || name == "MotionPause")
        << name;
  }
}

}  // namespace
}  // namespace velk::motion_test
