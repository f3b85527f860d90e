// CursorChange, CursorShow and CursorMove: requests recorded in the World that
// App::apply_cursor hands to the window once per frame.
#include "script/globals.hpp"
#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/world.hpp"
#include "utils/ani.hpp"

namespace velk {
namespace {

// The id is tested as unsigned, so one comparison refuses both ends: 4 is too large, and -1
// becomes 4294967295. A refused argument leaves the cursor as it was. Id 0 skips the lookup in
// ani_cursors.
Result<Variant> cursor_change(World& world, SyscallArgs args) {
  const Variant& arg = syscall_arg(args, 0);
  if (!arg.is_int() || std::uint32_t(arg.as_int()) > 3) return Variant::nil();
  std::uint32_t id = std::uint32_t(arg.as_int());
  if (id == 0) {
    world.current_cursor_id = 0;
    world.cursor_icon_request = 0;
    return Variant::nil();
  }
  auto it = world.ani_cursors.find(id);
  // An id with no animated cursor still becomes the current one, and the icon request goes back to
  // 0. An animated cursor restarts only when the id changes, so a script may repeat the call
  // without resetting the animation to its start.
  if (it == world.ani_cursors.end()) {
    world.current_cursor_id = id;
    world.cursor_icon_request = 0;
  } else if (id != world.current_cursor_id) {
    it->second->restart(AniCursor::Clock::now());
    world.current_cursor_id = id;
  }
  return Variant::nil();
}

Result<Variant> cursor_show(World& world, SyscallArgs args) {
  // Only Nil hides the cursor; an Int 0 is not Nil and shows it.
  world.cursor_visible_request = syscall_arg(args, 0).is_nil() ? 0 : 1;
  return Variant::nil();
}

Result<Variant> cursor_move(World& world, SyscallArgs args) {
  const Variant& x = syscall_arg(args, 0);
  const Variant& y = syscall_arg(args, 1);
  if (!x.is_int() || !y.is_int()) return Variant::nil();
  bool forced = !syscall_arg(args, 2).is_nil();
  // Without a non-Nil third argument, the move happens only while the global 15 places past the
  // non-volatile ones holds Int 1.
  if (!forced) {
    Globals& globals = Globals::instance();
    Variant g15 = globals.get(std::uint16_t(globals.non_volatile_count() + 15));
    forced = g15.is_int() && g15.as_int() == 1;
  }
  if (!forced) return Variant::nil();
  // The input manager gets the new point now, while the window gets it through the request.
  world.input_manager.set_cursor(x.as_int(), y.as_int());
  world.cursor_warp_request = CursorWarpRequest{1, x.as_int(), y.as_int()};
  return Variant::nil();
}

}  // namespace

void register_cursor_syscalls(SyscallRegistry& registry) {
  registry.add_late("CursorShow", cursor_show);
  registry.add_late("CursorMove", cursor_move);
  registry.add_late("CursorChange", cursor_change);
}

}  // namespace velk
