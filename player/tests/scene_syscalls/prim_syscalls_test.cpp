// The Prim syscalls' effects on the prim table, called through the registry.
#include <gtest/gtest.h>

#include "scene_syscall_fixtures.hpp"

namespace velk::scene_syscalls_test {
namespace {

// Returns a copy, so a Prim saved before a syscall keeps its old values and can be compared with
// the state afterwards.
Prim prim(World& world, int id) { return *world.motion_manager.prims.get(id); }

// The ids of a group's children in list order.
std::vector<int> children(World& world, int group) {
  // Follows first_child and then the next links until -1. The limit of 16 ends the walk if a
  // broken list loops back on itself, so a fault shows as a failed comparison and not as a hang.
  std::vector<int> out;
  for (int c = prim(world, group).first_child; c != -1 && out.size() < 16; c = prim(world, c).next)
    out.push_back(c);
  return out;
}

TEST(PrimSyscalls, SetSprtOnAGroupDetachesItsChildrenAndResetsEveryField) {
  World world;
  // Prims 2 and 3 become children of prim 1, and the calls after that give it an angle, factors, a
  // blend and a source offset. With these values in place, the checks below show a real reset and
  // not untouched defaults.
  call_ok(world, "PrimGroupIn", {I(2), I(1)});
  call_ok(world, "PrimGroupIn", {I(3), I(1)});
  call_ok(world, "PrimSetRS2", {I(1), I(450), I(200), I(300)});
  call_ok(world, "PrimSetBlend", {I(1), I(1)});
  call_ok(world, "PrimSetUV", {I(1), I(4), I(5)});

  EXPECT_EQ(call_ok(world, "PrimSetSprt", {I(1), I(12), I(-30), I(70000)}), "Nil");

  Prim p = prim(world, 1);
  EXPECT_EQ(p.type, PrimType::PrimTypeSprt);
  EXPECT_EQ(p.draw, 1);
  EXPECT_EQ(p.alpha, 255);
  EXPECT_EQ(p.blend, 0);
  EXPECT_EQ(p.angle, 0);
  EXPECT_EQ(p.factor_x, 1000);
  EXPECT_EQ(p.factor_y, 1000);
  EXPECT_EQ(p.z, 1000);
  EXPECT_EQ(p.src_id, 12);
  EXPECT_EQ(p.x, -30);
  EXPECT_EQ(p.y, 70000 - 65536);  // the low 16 bits
  EXPECT_EQ(std::tie(p.u, p.v, p.w, p.h, p.op_x, p.op_y), std::make_tuple(0, 0, 0, 0, 0, 0));
  // The earlier calls had set attribute bits, and the reset clears them all, the changed flag
  // included. PrimSetText differs: it leaves kAttrChanged set.
  EXPECT_EQ(p.attr, 0u);
  EXPECT_EQ(p.first_child, -1);
  // The children are detached, not moved up to another group, so their parent is -1.
  EXPECT_EQ(prim(world, 2).parent, -1);
  EXPECT_EQ(prim(world, 3).parent, -1);
}

TEST(PrimSyscalls, SetSprtAcceptsThePreviousAndMovieFramesAndSnowStoresItsSystem) {
  World world;
  // -1 and -2 are the only negative sources accepted; -3 is refused with a message.
  call_ok(world, "PrimSetSprt", {I(1), I(-1)});
  EXPECT_EQ(prim(world, 1).src_id, -1);
  call_ok(world, "PrimSetSprt", {I(1), I(-2), S("x")});
  EXPECT_EQ(prim(world, 1).src_id, -2);
  EXPECT_EQ(prim(world, 1).x, 0);  // not an Int: 0

  // The first argument after the id is the mode, kept in src_id. 0 and 1 are the valid modes, and
  // 2 is refused.
  call_ok(world, "PrimSetSnow", {I(2), I(1), I(5), I(6)});
  Prim s = prim(world, 2);
  EXPECT_EQ(s.type, PrimType::PrimTypeSnow);
  EXPECT_EQ(s.src_id, 1);
  EXPECT_EQ(std::tie(s.x, s.y, s.z, s.alpha), std::make_tuple(5, 6, 1000, 255));
}

TEST(PrimSyscalls, SetTextAndSetTileResetTheirFields) {
  World world;
  call_ok(world, "PrimSetWH", {I(4), I(8), I(9)});  // own source rectangle on
  // T() is no Int, so y becomes 0. The flag set by PrimSetWH goes away while kAttrChanged stays.
  call_ok(world, "PrimSetText", {I(4), I(31), I(3), T()});
  Prim t = prim(world, 4);
  EXPECT_EQ(t.type, PrimType::PrimTypeText);
  EXPECT_EQ(t.text_index, 31);
  EXPECT_EQ(std::tie(t.x, t.y, t.alpha, t.blend), std::make_tuple(3, 0, 255, 0));
  EXPECT_EQ(t.attr, kAttrChanged);  // bit 0 cleared

  struct {
    Variant colour;
    std::int16_t stored;
  } cases[] = {{I(-1), -1},  {I(0), 0},     {I(255), 255}, {I(300), 255},
               {I(-2), 255}, {S("7"), 255}, {Nil(), 255}};
  for (const auto& c : cases) {
    // Colours from -1 to 255 are stored as given. Everything else, whether out of range, of
    // another type or Nil, becomes 255 and is not refused.
    call_ok(world, "PrimSetTile", {I(5), c.colour, I(1), I(2), I(3), I(4)});
    EXPECT_EQ(prim(world, 5).tile, c.stored) << c.colour.debug();
  }
  Prim tile = prim(world, 5);
  EXPECT_EQ(tile.type, PrimType::PrimTypeTile);
  EXPECT_EQ(std::tie(tile.x, tile.y, tile.w, tile.h), std::make_tuple(1, 2, 3, 4));
  // Missing arguments reset their fields: the 1, 2, 3, 4 of the loop become 0 and the colour 255.
  // PrimSetXY, by contrast, keeps a field whose argument is Nil.
  call_ok(world, "PrimSetTile", {I(5)});
  tile = prim(world, 5);
  EXPECT_EQ(std::tie(tile.x, tile.y, tile.w, tile.h, tile.tile), std::make_tuple(0, 0, 0, 0, 255));
}

TEST(PrimSyscalls, SetXYAndWHKeepAFieldGivenNil) {
  World world;
  call_ok(world, "PrimSetXY", {I(7), I(11), I(12)});
  call_ok(world, "PrimSetXY", {I(7), Nil(), I(20)});
  EXPECT_EQ(prim(world, 7).x, 11);
  EXPECT_EQ(prim(world, 7).y, 20);
  EXPECT_EQ(prim(world, 7).attr, kAttrChanged);

  // The missing height counts as Nil and keeps h at its 0. Giving just one of the two sizes is
  // enough to switch the prim to its own source rectangle.
  call_ok(world, "PrimSetWH", {I(7), I(30)});
  EXPECT_EQ(prim(world, 7).w, 30);
  EXPECT_EQ(prim(world, 7).h, 0);
  EXPECT_EQ(prim(world, 7).attr, kAttrChanged | kAttrOwnSource);

  // Values keep their low 16 bits as a signed number: 65537 becomes 1, and -4 fits as it is.
  // Setting the offset alone also turns the own source rectangle on.
  call_ok(world, "PrimSetUV", {I(8), I(-4), I(65537)});
  EXPECT_EQ(prim(world, 8).u, -4);
  EXPECT_EQ(prim(world, 8).v, 1);
  EXPECT_EQ(prim(world, 8).attr, kAttrChanged | kAttrOwnSource);
}

TEST(PrimSyscalls, SetZClampsAndSwitchesTheDepthFlag) {
  World world;
  // All steps act on prim 9, so each row builds on the z left by the one before. An Int is clamped
  // to 100..10000 and turns the depth flag on. True turns the flag on and keeps z; a missing
  // argument, a String or a Float turns it off and keeps z.
  struct {
    std::vector<Variant> args;
    std::int16_t z;
    bool depth;
  } steps[] = {
      {{I(9), I(50)}, 100, true},    {{I(9), I(20000)}, 10000, true}, {{I(9)}, 10000, false},
      {{I(9), T()}, 10000, true},    {{I(9), S("z")}, 10000, false},  {{I(9), I(777)}, 777, true},
      {{I(9), F(5.0f)}, 777, false},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(dispatch_syscall(world, "PrimSetZ", s.args).has_value());
    Prim p = prim(world, 9);
    EXPECT_EQ(p.z, s.z) << debug_list(s.args);
    EXPECT_EQ((p.attr & kAttrDepth) != 0, s.depth) << debug_list(s.args);
    EXPECT_NE(p.attr & kAttrChanged, 0u);
  }
}

TEST(PrimSyscalls, SetRSReducesTheAngleAndClampsOrCopiesTheFactor) {
  World world;
  // Angles are tenths of a degree within one turn of 3600, so 7210 leaves 10. The factor 50 is
  // raised to the lower limit of 100 and goes to both axes.
  call_ok(world, "PrimSetRS", {I(3), I(7210), I(50)});
  EXPECT_EQ(prim(world, 3).angle, 10);
  EXPECT_EQ(prim(world, 3).factor_x, 100);
  EXPECT_EQ(prim(world, 3).factor_y, 100);
  // A negative angle wraps round to the top of the range, where a plain C++ remainder would stay
  // negative: -1 gives 3599 and -10 gives 3590.
  call_ok(world, "PrimSetRS", {I(3), I(-1)});
  EXPECT_EQ(prim(world, 3).angle, 3599);
  call_ok(world, "PrimSetRS", {I(3), I(-10)});
  EXPECT_EQ(prim(world, 3).angle, 3590);

  // Nil keeps the angle, and each axis takes its own factor: 2000 fits, while 99999 is cut to
  // 10000. The unequal pair prepares the next call, which must copy factor_x over factor_y.
  call_ok(world, "PrimSetRS2", {I(3), Nil(), I(2000), I(99999)});
  EXPECT_EQ(prim(world, 3).angle, 3590);
  EXPECT_EQ(prim(world, 3).factor_x, 2000);
  EXPECT_EQ(prim(world, 3).factor_y, 10000);
  // No factor: both take the current factor_x.
  call_ok(world, "PrimSetRS", {I(3), F(1.0f)});
  EXPECT_EQ(prim(world, 3).factor_y, 2000);
  // The String keeps factor_x at 2000 while the Int sets factor_y to 500, so the two are handled
  // separately here.
  call_ok(world, "PrimSetRS2", {I(3), I(0), S("f"), I(500)});
  EXPECT_EQ(std::make_tuple(prim(world, 3).angle, prim(world, 3).factor_x, prim(world, 3).factor_y),
            std::make_tuple(0, 2000, 500));
  EXPECT_EQ(prim(world, 3).attr, kAttrChanged);
}

TEST(PrimSyscalls, SetOPWorksOnSpritesOnly) {
  World world;
  call_ok(world, "PrimSetSprt", {I(2), I(0)});
  call_ok(world, "PrimSetOP", {I(2)});
  EXPECT_EQ(prim(world, 2).attr, kAttrChanged);  // no Int: no own origin
  // One Int is enough to turn the own origin on; the Nil leaves op_x at 0.
  call_ok(world, "PrimSetOP", {I(2), Nil(), I(-7)});
  EXPECT_EQ(prim(world, 2).op_x, 0);
  EXPECT_EQ(prim(world, 2).op_y, -7);
  EXPECT_EQ(prim(world, 2).attr, kAttrChanged | kAttrOwnOrigin);

  call_ok(world, "PrimSetTile", {I(3), I(1)});
  Prim before = prim(world, 3);
  call_ok(world, "PrimSetOP", {I(3), I(5), I(5)});
  // Compares the whole prim, so a changed attribute bit would fail as well as a changed origin.
  EXPECT_EQ(prim(world, 3), before);
}

TEST(PrimSyscalls, AlphaBlendAndDrawLeaveAttrAlone) {
  World world;
  call_ok(world, "PrimSetAlpha", {I(4), I(128)});
  call_ok(world, "PrimSetBlend", {I(4), I(1)});
  call_ok(world, "PrimSetDraw", {I(4), I(1)});
  Prim p = prim(world, 4);
  EXPECT_EQ(std::tie(p.alpha, p.blend, p.draw), std::make_tuple(128, 1, 1));
  // None of the three calls sets kAttrChanged, unlike the setters for position, size and angle.
  EXPECT_EQ(p.attr, 0u);

  call_ok(world, "PrimSetBlend", {I(0), I(1)});  // the root is accepted here
  EXPECT_EQ(prim(world, 0).blend, 1);
  EXPECT_EQ(prim(world, 0).attr, kAttrChanged);
}

TEST(PrimSyscalls, GroupCallsBuildAndRearrangeTheTree) {
  World world;
  // Each prim is appended behind the last child, so list order is call order.
  for (int id : {10, 11, 12}) call_ok(world, "PrimGroupIn", {I(id), I(0)});
  EXPECT_EQ(children(world, 0), (std::vector<int>{10, 11, 12}));
  // The first id is taken out of its place and put back right after the second, so 10 goes from
  // the front to the end.
  call_ok(world, "PrimGroupMove", {I(10), I(12)});
  EXPECT_EQ(children(world, 0), (std::vector<int>{11, 12, 10}));

  // A sprite that receives a child becomes an empty group at 0, 0.
  call_ok(world, "PrimSetSprt", {I(11), I(1), I(40), I(50)});
  // Prim 11 loses its sprite type and its position 40, 50, but keeps its place among the root's
  // children, as the list below shows.
  call_ok(world, "PrimGroupIn", {I(13), I(11)});
  EXPECT_EQ(prim(world, 11).type, PrimType::PrimTypeGroup);
  EXPECT_EQ(std::make_tuple(prim(world, 11).x, prim(world, 11).y), std::make_tuple(0, 0));
  EXPECT_EQ(children(world, 11), std::vector<int>{13});

  // Moving a group into its own subtree is refused: the tree stays as it is.
  call_ok(world, "PrimGroupIn", {I(11), I(13)});
  // Accepting it would make 11 and 13 each other's ancestor and cut both off from the root.
  EXPECT_EQ(children(world, 0), (std::vector<int>{11, 12, 10}));
  EXPECT_EQ(children(world, 11), std::vector<int>{13});

  call_ok(world, "PrimGroupOut", {I(12)});
  EXPECT_EQ(children(world, 0), (std::vector<int>{11, 10}));
  EXPECT_EQ(prim(world, 12).parent, -1);

  // Moving after a detached anchor leaves the moved prim detached.
  call_ok(world, "PrimGroupMove", {I(10), I(12)});
  // Prim 10 has left its old list by the time the anchor turns out to have no parent, so it is not
  // put back.
  EXPECT_EQ(children(world, 0), std::vector<int>{11});
  EXPECT_EQ(prim(world, 10).parent, -1);

  // Only the links downwards are cut: child 13 is detached, while prim 11 stays under the root
  // with no type.
  call_ok(world, "PrimSetNull", {I(11)});
  EXPECT_EQ(prim(world, 11).type, PrimType::PrimTypeNone);
  EXPECT_EQ(prim(world, 13).parent, -1);
  EXPECT_EQ(prim(world, 11).parent, 0);  // a prim keeps its own place
}

TEST(PrimSyscalls, ExitGroupSetsAndClearsTheCustomRoot) {
  World world;
  call_ok(world, "PrimExitGroup", {I(4000)});
  EXPECT_EQ(world.motion_manager.prims.custom_root(), 4000);
  // Out of range, so the call is ignored and the earlier root stays. Id 0 is valid and means that
  // no custom root is set.
  call_ok(world, "PrimExitGroup", {I(4096)});
  EXPECT_EQ(world.motion_manager.prims.custom_root(), 4000);
  call_ok(world, "PrimExitGroup", {I(0)});
  EXPECT_EQ(world.motion_manager.prims.custom_root(), 0);
}

// A group at (10, 20) under the root holding an 8 x 8 tile at (5, 5).
void build_hit_scene(World& world) {
  call_ok(world, "PrimGroupIn", {I(1), I(0)});
  call_ok(world, "PrimSetTile", {I(2), I(1), I(5), I(5), I(8), I(8)});
  call_ok(world, "PrimGroupIn", {I(2), I(1)});  // makes prim 1 a visible group at 0, 0
  // Has to come after the tile joins, because that step puts the group at 0, 0. On screen the tile
  // now covers x 15 to 22 and y 25 to 32.
  call_ok(world, "PrimSetXY", {I(1), I(10), I(20)});
}

// Writes the input manager's fields directly, so no window or mouse event is needed.
void put_cursor(World& world, int x, int y, bool inside) {
  world.input_manager.cursor_x = x;
  world.input_manager.cursor_y = y;
  world.input_manager.cursor_in = inside;
}

TEST(PrimSyscalls, HitUsesTheCursorTheInputSyscallsReport) {
  World world;
  build_hit_scene(world);
  struct {
    int x, y;
    bool inside;
    const char* tile_hit;
  } cases[] = {
      {15, 25, true, "True"}, {22, 32, true, "True"}, {14, 25, true, "Nil"},
      {23, 25, true, "Nil"},  {15, 25, false, "Nil"},
  };
  // The left and top edges belong to the tile, the right and bottom ones do not: 10 + 5 = 15 hits,
  // and 15 + 8 = 23 misses. (22, 32) is the last pixel inside. The final case repeats a hitting
  // position with the cursor outside the window.
  for (const auto& c : cases) {
    put_cursor(world, c.x, c.y, c.inside);
    EXPECT_EQ(call_ok(world, "PrimHit", {I(2)}), c.tile_hit) << c.x << "," << c.y << " in=" << c.inside;
    EXPECT_EQ(call_ok(world, "PrimHit", {I(1)}), c.tile_hit) << "through the group";
    // The reported position does not depend on cursor_in; only the hit test does.
    EXPECT_EQ(call_ok(world, "InputGetCursX"), fmt::format("Int({})", c.x));
  }
}

TEST(PrimSyscalls, HitIgnoresTheOwnDrawFlagGivenAnySecondArgument) {
  World world;
  build_hit_scene(world);
  put_cursor(world, 15, 25, true);
  call_ok(world, "PrimSetDraw", {I(2), I(0)});
  EXPECT_EQ(call_ok(world, "PrimHit", {I(2)}), "Nil");
  // The presence of the argument counts, not its value, so even I(0) skips the tile's own draw
  // flag.
  EXPECT_EQ(call_ok(world, "PrimHit", {I(2), I(0)}), "True");
  EXPECT_EQ(call_ok(world, "PrimHit", {I(1)}), "True");  // a group is hit through hidden children
  call_ok(world, "PrimSetDraw", {I(1), I(0)});           // a hidden ancestor hides it always
  EXPECT_EQ(call_ok(world, "PrimHit", {I(2), T()}), "Nil");
}

}  // namespace
}  // namespace velk::scene_syscalls_test
