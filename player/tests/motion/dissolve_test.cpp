// The screen dissolves: the per-frame steps of both dissolves, the Dissolve and
// DissolveWait syscalls and the end detection of the frame loop.
#include "subsystem/resources/motion_manager/dissolve.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "host_api/native_fs.hpp"
#include "hzc1_writer.hpp"
#include "motion_fixtures.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/resources/motion_manager/motion_steps.hpp"
#include "subsystem/world.hpp"

namespace velk::motion_test {
namespace {

// The log target under which the refusal messages below are expected.
constexpr const char* kTarget = "velk::subsystem::components::syscalls::other_anm";

Variant I(std::int32_t v) { return Variant::from_int(v); }
Variant Nil() { return Variant(); }
Variant T() { return Variant::truth(); }

// Progress is the strength of the cover: a fade-out raises it with time and a fade-in lowers it,
// so 250 of 1000 ms gives 0.25 or 0.75. At its end a coloured fade-out turns into the static kind
// and keeps the colour at 1.0, whereas the mask fades and the coloured fade-in end with no
// dissolve at 0.0.
TEST(Dissolve, StepsOfEachType) {
  struct Case {
    std::uint8_t type;
    std::uint32_t duration, elapsed;
    std::int64_t ms;
    std::uint8_t want_type;
    float want_progress;
  };
  // In the row near the u32 limit, 4294967000 + 1000 would wrap to 704 and read as a fade still at
  // 0.704. Because elapsed is held at the limit, the fade ends as it should.
  const Case cases[] = {
      {kDissolveColoredFadeOut, 1000, 0, 250, kDissolveColoredFadeOut, 0.25f},
      {kDissolveColoredFadeOut, 1000, 900, 100, kDissolveStatic, 1.0f},
      {kDissolveColoredFadeIn, 1000, 0, 250, kDissolveColoredFadeIn, 0.75f},
      {kDissolveColoredFadeIn, 1000, 999, 5, kDissolveNone, 0.0f},
      {kDissolveTypeMaskFadeIn, 400, 0, 100, kDissolveTypeMaskFadeIn, 0.75f},
      {kDissolveTypeMaskFadeInOut, 400, 0, -1, kDissolveNone, 0.0f},  // skip mode
      {kDissolveTypeMaskFadeOut, 400, 0, 100, kDissolveTypeMaskFadeOut, 0.25f},
      {kDissolveTypeMaskFadeOut, 400, 0, 400, kDissolveNone, 0.0f},
      {kDissolveColoredFadeOut, 0, 0, 1, kDissolveStatic, 1.0f},                  // duration 0 counts as 1
      {kDissolveColoredFadeOut, 1000, 4294967000u, 1000, kDissolveStatic, 1.0f},  // held at the u32 range
      {kDissolveStatic, 1000, 0, 10, kDissolveStatic, 1.0f},
      {kDissolveNone, 1000, 0, 10, kDissolveNone, 0.0f},
  };
  for (const Case& c : cases) {
    DissolveState d;
    d.kind = c.type;
    d.duration = c.duration;
    d.elapsed = c.elapsed;
    tick_dissolve(d, c.ms);
    EXPECT_EQ(d.kind, c.want_type) << int(c.type) << " " << c.ms;
    EXPECT_FLOAT_EQ(d.progress, c.want_progress) << int(c.type) << " " << c.ms;
  }
}

TEST(Dissolve, SecondDissolveFadesInAndBack) {
  Dissolve2State d;
  start_dissolve2(d);
  // Half strength after 300 ms means that a fade takes 600 ms. Mode 3 is the fade in and mode 2
  // the fade back.
  tick_dissolve2(d, 300);
  EXPECT_EQ(d.mode, 3);
  EXPECT_FLOAT_EQ(d.alpha, 0.5f);
  tick_dissolve2(d, 300);
  EXPECT_EQ(d.mode, 2);  // the fade back starts in the next frame
  EXPECT_FLOAT_EQ(d.alpha, 1.0f);
  // The fade back counts from zero, so the 150 ms of the next step give 1 - 150/600 = 0.75.
  EXPECT_EQ(d.elapsed, 0u);
  tick_dissolve2(d, 150);
  EXPECT_FLOAT_EQ(d.alpha, 0.75f);
  tick_dissolve2(d, -1);  // skip mode ends the current fade
  EXPECT_EQ(d.mode, 0);
  EXPECT_FLOAT_EQ(d.alpha, 0.0f);
  // Unchained: held at full strength; an unknown mode switches off.
  start_dissolve2(d);
  // Without chaining, the end of the fade in leads to mode 1, which stays at full strength,
  // instead of mode 2.
  d.chained = 0;
  tick_dissolve2(d, -1);
  EXPECT_EQ(d.mode, 1);
  tick_dissolve2(d, 10);
  EXPECT_FLOAT_EQ(d.alpha, 1.0f);
  d.mode = 9;
  tick_dissolve2(d, 10);
  EXPECT_EQ(d.mode, 0);
  EXPECT_FLOAT_EQ(d.alpha, 0.0f);
}

// The two prev variables carry the state of one call over to the next, so an end is reported once,
// at the change, and the same pair has to be passed each time. A coloured fade-out that becomes
// static counts as ended although its colour is still on screen.
TEST(Dissolve, EndDetection) {
  auto scene = std::make_unique<MotionManager>();
  std::uint32_t prev_type = 0;
  bool prev_fading = false;
  EXPECT_FALSE(dissolve_just_ended(*scene, prev_type, prev_fading));
  scene->dissolve.kind = kDissolveColoredFadeOut;
  EXPECT_FALSE(dissolve_just_ended(*scene, prev_type, prev_fading));
  scene->dissolve.kind = kDissolveStatic;
  EXPECT_TRUE(dissolve_just_ended(*scene, prev_type, prev_fading));
  EXPECT_FALSE(dissolve_just_ended(*scene, prev_type, prev_fading));
  start_dissolve2(scene->dissolve2);
  EXPECT_FALSE(dissolve_just_ended(*scene, prev_type, prev_fading));
  scene->dissolve2.mode = 2;
  // Going from mode 3 to mode 2 is the turn in the middle of the second dissolve and not its end.
  EXPECT_FALSE(dissolve_just_ended(*scene, prev_type, prev_fading));
  scene->dissolve2.mode = 0;
  EXPECT_TRUE(dissolve_just_ended(*scene, prev_type, prev_fading));
}

class DissolveSyscalls : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<World>();
    // At a scale of 2.0 the window of 1280 x 960 is 640 x 480 in logical units, which is the
    // rectangle a dissolve gets when none is given.
    world_->window_size = {1280, 960};
    world_->scale_factor = 2.0;
  }
  // The Result is passed on unopened, because bad arguments give a Nil value while a failed image
  // load gives an error, and the tests tell the two apart.
  Result<Variant> call(std::string_view name, std::vector<Variant> args) {
    return dispatch_syscall(*world_, name, std::move(args));
  }
  DissolveState& d() { return world_->motion_manager.dissolve; }
  std::unique_ptr<World> world_;
};

TEST_F(DissolveSyscalls, ColourFadeOutThenBack) {
  // An Int as second argument is a colour and starts a fade-out; Nil, used further down, fades
  // back in from the colour of the last one.
  ASSERT_TRUE(call("Dissolve", {I(1000), I(1)}));
  EXPECT_EQ(d().kind, kDissolveColoredFadeOut);
  EXPECT_EQ(d().color_id, 1);
  EXPECT_EQ(d().serial, 1u);
  EXPECT_EQ((std::array<int, 4>{d().prim.x, d().prim.y, d().prim.w, d().prim.h}),
            (std::array<int, 4>{0, 0, 640, 480}));
  // The whole duration passes in one step, so the fade-out is complete and its colour is held.
  update_motions(*world_, SceneTime{1000, false});
  EXPECT_EQ(d().kind, kDissolveStatic);
  EXPECT_EQ(call("DissolveWait", {Nil()})->debug(), "True");  // a held colour counts
  ASSERT_TRUE(call("Dissolve", {I(500), Nil()}));
  EXPECT_EQ(d().kind, kDissolveColoredFadeIn);
  EXPECT_EQ(d().color_id, 1);  // the last colour
  update_motions(*world_, SceneTime{250, false});
  // 250 of 500 ms leaves 1 - 0.5 = 0.5.
  EXPECT_FLOAT_EQ(d().progress, 0.5f);
  update_motions(*world_, SceneTime{0, false});  // a frame of 0 ms leaves it alone
  EXPECT_FLOAT_EQ(d().progress, 0.5f);
  update_motions(*world_, SceneTime{0, true});  // skip mode ends it even at 0 ms
  EXPECT_EQ(d().kind, kDissolveNone);
  EXPECT_EQ(call("DissolveWait", {Nil()})->debug(), "Nil");
  // A rectangle of its own, cut to 16 bits.
  ASSERT_TRUE(call("Dissolve", {I(10), I(255), Nil(), I(5), I(6), I(65536 + 7), Nil()}));
  // 65536 + 7 keeps only its low 16 bits, 7. The height was Nil and falls back to the logical 480.
  EXPECT_EQ((std::array<int, 4>{d().prim.x, d().prim.y, d().prim.w, d().prim.h}),
            (std::array<int, 4>{5, 6, 7, 480}));
}

TEST_F(DissolveSyscalls, RefusalsChangeNothing) {
  struct Case {
    std::vector<Variant> args;
    const char* message;
  };
  // A wrong duration is refused with a message, but the colours 0 and 256, just outside 1 to 255,
  // are refused without one; a null message stands for that.
  const Case cases[] = {
      {{Nil(), I(1)}, "dissolve: invalid duration type"},
      {{T(), I(1)}, "dissolve: invalid duration type"},
      {{I(0), I(1)}, "dissolve: duration should be in range 1..300000"},
      {{I(300001), I(1)}, "dissolve: duration should be in range 1..300000"},
      {{I(100), I(0)}, nullptr},
      {{I(100), I(256)}, nullptr},
  };
  ASSERT_TRUE(call("Dissolve", {I(1000), I(3)}));
  // A copy, not a reference, so that it keeps the values from before the refused calls.
  const DissolveState before = d();
  for (const Case& c : cases) {
    TargetLog log(kTarget);
    auto r = call("Dissolve", c.args);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_nil());
    if (c.message) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.message});
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(d().kind, before.kind);
    // An unchanged serial shows that no new dissolve was started, even one with the same kind and
    // colour.
    EXPECT_EQ(d().serial, before.serial);
    EXPECT_EQ(d().color_id, before.color_id);
  }
  // A rule image that is not there: the read error, the running fade untouched.
  auto missing = call("Dissolve", {I(100), Variant::string("rule/none")});
  EXPECT_FALSE(missing);
  EXPECT_EQ(d().kind, kDissolveColoredFadeOut);
  EXPECT_EQ(d().serial, before.serial);
  // No mask was stored either: the image has to load before the mask or the running fade is
  // touched.
  EXPECT_EQ(world_->motion_manager.dissolve_mask_graph.generation, 0u);
}

TEST_F(DissolveSyscalls, RuleImagesGiveANewMaskEachTimeAndOnlyEightBitImagesAreTaken) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(VELK_BINARY_DIR) / "motion_tmp" / "rule_images";
  // Clears what a run that stopped early may have left behind; a failed ASSERT skips the removal
  // at the end.
  fs::remove_all(dir);
  fs::create_directories(dir / "rule");
  auto write = [&](const char* name, hzc1tool::Kind kind) {
    std::vector<std::uint8_t> rgba;
    // One row of eight pixels whose alpha rises from 0 to 224 in steps of 32.
    for (int i = 0; i < 8; ++i) rgba.insert(rgba.end(), {0, 0, 0, static_cast<std::uint8_t>(i * 32)});
    const auto file = hzc1tool::write(hzc1tool::from_rgba_frames(kind, 8, 1, {rgba}));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the packs are loaded.
    std::ofstream(dir / "rule" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  };
  write("eight", hzc1tool::Kind::Single8Bit);
  write("colour", hzc1tool::Kind::Single32Bit);
  auto vfs = Vfs::load_packs(std::make_shared<NativeFs>(dir), Nls::UTF8);
  ASSERT_TRUE(vfs) << vfs.error().message();
  world_->vfs = std::move(*vfs);
  MotionManager& scene = world_->motion_manager;

  ASSERT_TRUE(call("Dissolve", {I(400), Variant::string("rule/eight"), I(1)}));
  // Only True as third argument selects the in-out kind.
  EXPECT_EQ(d().kind, kDissolveTypeMaskFadeIn);  // the Int 1 is not True
  // A mask fade-in starts fully covered, before any step has run.
  EXPECT_FLOAT_EQ(d().progress, 1.0f);
  EXPECT_EQ(scene.dissolve_mask_graph.generation, 1u);
  ASSERT_TRUE(call("Dissolve", {I(400), Variant::string("rule/eight"), T()}));
  EXPECT_EQ(d().kind, kDissolveTypeMaskFadeInOut);
  // The same path still counts as a new mask, so a user of the mask that compares generations sees
  // each start.
  EXPECT_EQ(scene.dissolve_mask_graph.generation, 2u);
  EXPECT_EQ(d().serial, 2u);
  update_motions(*world_, SceneTime{100, false});
  EXPECT_FLOAT_EQ(d().progress, 0.75f);

  // The 32-bit image exists and can be read, but its kind is refused with an error, and the mask
  // and serial stay at 2.
  auto refused = call("Dissolve", {I(400), Variant::string("rule/colour")});
  EXPECT_FALSE(refused);
  EXPECT_EQ(d().kind, kDissolveTypeMaskFadeInOut);  // the running one goes on
  EXPECT_EQ(scene.dissolve_mask_graph.generation, 2u);
  EXPECT_EQ(d().serial, 2u);
  fs::remove_all(dir);
}

TEST_F(DissolveSyscalls, WaitQueuesOnlyWhileADissolveIsShown) {
  // With an Int the call waits instead of answering: it returns Nil in both cases, and the
  // difference lies in whether an event is queued.
  EXPECT_TRUE(call("DissolveWait", {I(1)})->is_nil());
  EXPECT_TRUE(world_->thread_events.empty());
  ASSERT_TRUE(call("Dissolve", {I(100), Nil()}));
  EXPECT_TRUE(call("DissolveWait", {I(1)})->is_nil());
  // Guards front(), which must not be called on an empty queue.
  ASSERT_EQ(world_->thread_events.size(), 1u);
  EXPECT_EQ(world_->thread_events.front().kind, ThreadEventKind::WaitDissolve);
}

}  // namespace
}  // namespace velk::motion_test
