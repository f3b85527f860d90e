// Argument refusals of the prim, graph, parts and colour syscalls: each case
// gives Nil, logs exactly its message (or nothing) and leaves the scene as it was.
#include <gtest/gtest.h>

#include <tuple>

#include "scene_syscall_fixtures.hpp"

namespace velk::scene_syscalls_test {
namespace {

// Everything of the scene a syscall could change.
struct SceneState {
  PrimManagerSnapshotV1 prims;
  std::vector<ColorItem> colors;
  std::vector<GraphBuffSnapshotV1> graphs;
  std::vector<PartsItemSnapshotV1> parts;
  std::vector<PartsMotionSnapshotV1> parts_motions;
  // The snapshot does not carry this list, so it is read from the motion manager itself. A refused
  // call that let go of a graph would show up here even if the tables looked the same.
  std::vector<std::uint16_t> released;

  // Works on a captured snapshot, so the result holds its own copy of the tables and later
  // syscalls on the world do not alter it.
  static SceneState of(const World& world) {
    auto s = world.motion_manager.capture_snapshot_v1();
    // The values fill the members by position, so their order must follow the declarations above.
    // A new member needs an entry here and in operator==, or its changes go unnoticed.
    return {s.prim,        s.colors,        s.graphs,
            s.parts.items, s.parts.motions, world.motion_manager.released_graph_ids};
  }
  // std::tie compares references, so the tables are not copied again. The prim snapshot is
  // compared through its two members, the custom root and the prim list.
  bool operator==(const SceneState& o) const {
    return std::tie(prims.custom_root, prims.prims, colors, graphs, parts, parts_motions, released) ==
           std::tie(o.prims.custom_root, o.prims.prims, o.colors, o.graphs, o.parts, o.parts_motions,
                    o.released);
  }
};

// A scene with something in every table: prim 5 a sprite of graph 3 under the
// root, prim 6 a tile in group 7, graph 3 a 4 x 2 buffer, parts 1 assigned to
// graph 3 with a running switch, colour 3 set.
void build_scene(World& world) {
  // Graph 3 is still empty at this point. The sprite syscall checks only the range of the source
  // id, so the graph can be filled further down.
  call_ok(world, "PrimSetSprt", {I(5), I(3), I(10), I(20)});
  call_ok(world, "PrimGroupIn", {I(5), I(0)});
  call_ok(world, "PrimSetTile", {I(6), I(2), I(1), I(2), I(3), I(4)});
  // Prim 7 becomes a group by receiving the tile, and joins the root only in the next call.
  // Refused moves between 5, 6 and 7 thus have a real tree they could damage.
  call_ok(world, "PrimGroupIn", {I(6), I(7)});
  call_ok(world, "PrimGroupIn", {I(7), I(0)});
  // Filled from memory, so the scene needs no pack. A failed ASSERT leaves only this function and
  // not the calling test, which goes on with a half-built scene.
  ASSERT_TRUE(world.motion_manager.load_graph_from_buff(3, rgba_pattern(4, 2, 9), 4, 2).has_value());
  call_ok(world, "PartsAssign", {I(1), I(3)});
  // Nothing in the refusal test advances time, so this 500 ms switch stays active and its state
  // stays equal from row to row. It also gives the refused pause calls on parts 1 something they
  // could wrongly change.
  call_ok(world, "PartsMotion", {I(1), I(2), I(500)});
  call_ok(world, "ColorSet", {I(3), I(1), I(2), I(3), I(4)});
}

struct Refusal {
  const char* syscall;
  // May be shorter than the syscall's full list. A missing argument is treated as Nil, and a
  // message that prints it says Nil.
  std::vector<Variant> args;
  std::string_view target;  // where the message goes
  const char* message;      // "" when the refusal is silent
};

// The rows share one scene and run in order, which works only because each must leave it
// untouched. Many sit just past a limit: prim and graph ids stop before 4096, text ids before 32,
// parts ids before 64 and colour ids before 256. A switch lasting 0 or 300001 ms is refused, as is
// an entry of 256.
std::vector<Refusal> refusal_table() {
  // Silent rows carry a target too: it names the log where no line may appear.
  const std::string_view g = kGraphTarget;
  const std::string_view c = kColorTarget;
  // A message names the first bad argument: GraphRGB with just an id complains about r, though g
  // and b are missing as well. An Int that is out of range prints as a bare number, while a value
  // of another type prints in its debug form, such as String("x"). The path of GraphLoad takes no
  // Int at all, so 7 prints as Int(7). GraphLoad2 logs under the name graph_load.
  return {
      // Silent prim refusals.
      {"PrimExitGroup", {S("1")}, g, ""},
      {"PrimExitGroup", {I(-1)}, g, ""},
      {"PrimExitGroup", {I(4096)}, g, ""},
      {"PrimGroupIn", {I(0), I(7)}, g, ""},
      {"PrimGroupIn", {I(4096), I(7)}, g, ""},
      {"PrimGroupIn", {I(5), I(-1)}, g, ""},
      {"PrimGroupIn", {I(5), F(7.0f)}, g, ""},
      {"PrimGroupIn", {I(5)}, g, ""},
      {"PrimGroupMove", {I(5), I(0)}, g, ""},
      {"PrimGroupMove", {I(0), I(6)}, g, ""},
      {"PrimGroupOut", {I(0)}, g, ""},
      {"PrimGroupOut", {}, g, ""},
      {"PrimSetNull", {I(0)}, g, ""},
      {"PrimSetNull", {T()}, g, ""},
      {"PrimSetOP", {I(6), I(1), I(2)}, g, ""},  // a tile takes no origin
      {"PrimSetClip", {I(1024)}, g, ""},
      {"PrimSetClip", {I(0)}, g, ""},
      // Prim refusals with messages.
      {"PrimSetText", {I(0), I(1)}, g, "prim_set_text: invalid id : 0"},
      {"PrimSetText", {S("x"), I(1)}, g, "prim_set_text: invalid id : String(\"x\")"},
      {"PrimSetText", {I(5), I(32)}, g, "prim_set_text: invalid text_id : 32"},
      {"PrimSetText", {I(5)}, g, "prim_set_text: invalid text_id : Nil"},
      {"PrimSetTile", {I(4096), I(1)}, g, "prim_set_tile: invalid id : 4096"},
      {"PrimSetSprt", {I(0), I(1)}, g, "prim_set_sprt: invalid id : 0"},
      {"PrimSetSprt", {I(5), I(-3)}, g, "prim_set_sprt: invalid src_id : -3"},
      {"PrimSetSprt", {I(5), I(4096)}, g, "prim_set_sprt: invalid src_id : 4096"},
      {"PrimSetSnow", {F(1.5f), I(0)}, g, "prim_set_snow: invalid id : Float(1.5)"},
      {"PrimSetSnow", {I(5), I(2)}, g, "prim_set_snow: invalid mode : 2"},
      {"PrimSetUV", {I(5), Nil(), I(3)}, g, "prim_set_uv: invalid u : Nil"},
      {"PrimSetUV", {I(5), I(1), T()}, g, "prim_set_uv: invalid v : True"},
      {"PrimSetUV", {I(-1), I(1), I(1)}, g, "prim_set_uv: invalid id : -1"},
      {"PrimSetXY", {I(5), S("a"), I(20)}, g, "prim_set_xy: invalid x : String(\"a\")"},
      {"PrimSetXY", {I(5), I(1), F(1.5f)}, g, "prim_set_xy: invalid y : Float(1.5)"},
      {"PrimSetWH", {I(5), CS("w"), Nil()}, g, "prim_set_wh: invalid w : ConstString(\"w\", 12)"},
      {"PrimSetWH", {I(5), Nil(), T()}, g, "prim_set_wh: invalid h : True"},
      {"PrimSetZ", {I(0), I(500)}, g, "prim_set_z: invalid id : 0"},
      {"PrimHit", {I(4096)}, g, "prim_hit: invalid id : 4096"},
      {"PrimSetAlpha", {I(0), I(10)}, g, "prim_set_alpha: invalid id : 0"},
      {"PrimSetAlpha", {I(5), I(256)}, g, "prim_set_alpha: invalid alpha : 256"},
      {"PrimSetAlpha", {I(5), I(-1)}, g, "prim_set_alpha: invalid alpha : -1"},
      {"PrimSetBlend", {I(-1), I(1)}, g, "prim_set_blend: invalid id : -1"},
      {"PrimSetBlend", {I(0), I(2)}, g, "prim_set_blend: invalid blend : 2"},
      {"PrimSetDraw", {I(0), I(1)}, g, "prim_set_draw: invalid id : 0"},
      {"PrimSetDraw", {I(5), T()}, g, "prim_set_draw: invalid draw : True"},
      {"PrimSetOP", {I(0), I(1), I(1)}, g, "prim_set_op: invalid id : 0"},
      {"PrimSetRS", {I(4096), I(10)}, g, "prim_set_rs: invalid id : 4096"},
      {"PrimSetRS2", {}, g, "prim_set_rs2: invalid id : Nil"},
      // Graph refusals: ids out of range print as unsigned.
      {"GraphLoad", {I(-1), Nil()}, g, "graph_load: invalid id : 4294967295"},
      {"GraphLoad", {I(4096), Nil()}, g, "graph_load: invalid id : 4096"},
      {"GraphLoad", {S("3"), Nil()}, g, "graph_load: invalid id : String(\"3\")"},
      {"GraphLoad", {I(3), F(1.5f)}, g, "graph_load: invalid path : Float(1.5)"},
      {"GraphLoad", {I(3), I(7)}, g, "graph_load: invalid path : Int(7)"},
      {"GraphLoad2", {I(3), T()}, g, "graph_load: invalid path : True"},
      {"GraphRGB", {I(4096), I(1), I(1), I(1)}, g, "graph_rgb: invalid id : 4096"},
      {"GraphRGB", {I(3)}, g, "graph_rgb: invalid r : Nil"},
      {"GraphRGB", {I(3), I(1), F(1.5f), I(1)}, g, "graph_rgb: invalid g : Float(1.5)"},
      {"GraphRGB", {I(3), I(1), I(1)}, g, "graph_rgb: invalid b : Nil"},
      // Colour table: fixed texts.
      {"ColorSet", {S("a"), I(1)}, c, "Invalid color id"},
      {"ColorSet", {}, c, "Invalid color id"},
      {"ColorSet", {I(256), I(1)}, c, "id must be in range 0..256"},
      {"ColorSet", {I(-1), I(1)}, c, "id must be in range 0..256"},
      // Parts: always silent.
      {"PartsLoad", {I(64), Nil()}, g, ""},
      {"PartsLoad", {I(-1), Nil()}, g, ""},
      {"PartsAssign", {I(64), I(1)}, g, ""},
      {"PartsAssign", {S("1"), I(1)}, g, ""},
      {"PartsSelect", {I(64), I(0)}, g, ""},
      {"PartsMotion", {I(2), I(0), I(0)}, g, ""},
      {"PartsMotion", {I(2), I(0), I(300001)}, g, ""},
      {"PartsMotion", {I(2), I(256), I(10)}, g, ""},
      {"PartsMotion", {I(64), I(0), I(10)}, g, ""},
      {"PartsMotion", {I(2), I(0)}, g, ""},
      {"PartsMotionPause", {I(1), I(2)}, g, ""},
      {"PartsMotionPause", {I(1)}, g, ""},
      {"PartsMotionStop", {I(0)}, g, ""},
      {"PartsMotionStop", {I(64)}, g, ""},
      {"PartsMotionTest", {I(0)}, g, ""},
      {"PartsRGB", {I(64), I(1), I(1), I(1)}, g, ""},
  };
}

TEST(SceneSyscallRefusals, LogTheirMessageReturnNilAndChangeNothing) {
  World world;
  build_scene(world);
  // Shows that build_scene got as far as starting the switch, in slot 0. Without a running switch,
  // the parts rows could not show that a refusal leaves it alone.
  ASSERT_EQ(world.motion_manager.parts.borrow()->motions()[0].active, 1);
  // Neither this nor the scale factor belongs to SceneState, so the comparison after each row does
  // not cover them.
  world.window_size = {800, 600};
  world.scale_factor = 1.0;
  // Taken once and compared after every row. If a row does change the scene, that row fails first
  // and the ones after it are likely to fail too, so the first failure is the one to look at.
  const SceneState before = SceneState::of(world);

  for (const Refusal& r : refusal_table()) {
    // Names the syscall and its arguments in any failure below, since all rows share the same
    // assertions.
    SCOPED_TRACE(fmt::format("{} {}", r.syscall, debug_list(r.args)));
    // A new recorder for each row, created before the call, so that lines of earlier rows are not
    // counted.
    LogRecorder log;
    // A refusal is not an error to the caller: the call returns a value, which is Nil, and the
    // script would go on.
    auto result = dispatch_syscall(world, r.syscall, r.args);
    // Has to be an ASSERT, as the next line reads the value. A failure here ends the whole test,
    // where the EXPECT checks let the remaining rows run.
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(result->is_nil());
    // Stays empty for a silent refusal. The full lists are compared, so an extra, repeated or
    // missing line on the target fails the row.
    std::vector<std::string> expected;
    if (*r.message != '\0') expected.push_back(r.message);
    EXPECT_EQ(log.messages(r.target), expected);
    // The comparison above covers only the texts, so the level is checked here. Lines for other
    // targets are passed over.
    for (const auto& line : log.lines()) {
      if (line.target == r.target) {
        EXPECT_EQ(line.level, LogLevel::Error);
      }
    }
    // Runs after the result and log checks, so a row can report a wrong message and a changed
    // scene together.
    EXPECT_TRUE(SceneState::of(world) == before);
  }
}

}  // namespace
}  // namespace velk::scene_syscalls_test
