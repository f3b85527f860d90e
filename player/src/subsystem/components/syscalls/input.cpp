// The thirteen input and control syscalls: the latched input words, the
// cursor, the click/key event ring and the click-mode / control switches.
#include "script/variant.hpp"
#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/world.hpp"

namespace velk {
namespace {

// Runs `read` on the input manager while the guard is held and returns the value as an Int. The
// lock covers one field only: InputGetCursX followed by InputGetCursY locks twice, so the input
// may change between the two. A 32-bit unsigned word with its top bit set comes out as a negative
// Int.
template <typename Read>
Result<Variant> read_word(World& world, Read read) {
  InputManager& input = world.input_manager;
  InputManager::Guard guard(input);
  return Variant::from_int(std::int32_t(read(input)));
}

Result<Variant> get_state(World& w, SyscallArgs) {
  return read_word(w, [](auto& m) { return m.state; });
}
Result<Variant> get_down(World& w, SyscallArgs) {
  return read_word(w, [](auto& m) { return m.down; });
}
Result<Variant> get_up(World& w, SyscallArgs) {
  return read_word(w, [](auto& m) { return m.up; });
}
Result<Variant> get_repeat(World& w, SyscallArgs) {
  return read_word(w, [](auto& m) { return m.repeat; });
}
Result<Variant> get_wheel(World& w, SyscallArgs) {
  return read_word(w, [](auto& m) { return m.wheel; });
}
Result<Variant> get_curs_x(World& w, SyscallArgs) {
  return read_word(w, [](auto& m) { return m.cursor_x; });
}
Result<Variant> get_curs_y(World& w, SyscallArgs) {
  return read_word(w, [](auto& m) { return m.cursor_y; });
}

// Answers a Bool and not an Int, so it does not go through read_word.
Result<Variant> get_curs_in(World& world, SyscallArgs) {
  InputManager::Guard guard(world.input_manager);
  return Variant::from_bool(world.input_manager.cursor_in);
}

Result<Variant> get_event(World& world, SyscallArgs) {
  // Each call removes one event, and Nil means there was none, so a script can drain the ring by
  // calling until Nil. The handlers here take the Guard around direct field access, not around
  // calls of the manager's own methods.
  auto event = world.input_manager.pop_event();
  if (!event) return Variant::nil();
  // The keys are fixed for scripts: 0 the kind, 1 x, 2 y.
  Table table;
  table.insert(0, Variant::from_int(event->kind));
  table.insert(1, Variant::from_int(event->x));
  table.insert(2, Variant::from_int(event->y));
  return Variant::table(std::move(table));
}

Result<Variant> flash(World& world, SyscallArgs) {
  world.input_manager.clear();
  return Variant::nil();
}

Result<Variant> set_click(World& world, SyscallArgs args) {
  const Variant& mode = syscall_arg(args, 0);
  // Anything but Int 0 or 1, a missing argument included, keeps the present mode and logs nothing.
  if (mode.is_int() && (mode.as_int() == 0 || mode.as_int() == 1)) {
    InputManager::Guard guard(world.input_manager);
    world.input_manager.click_mode = std::uint32_t(mode.as_int());
  }
  return Variant::nil();
}

Result<Variant> control_mask(World& world, SyscallArgs args) {
  // The one handler here that fails with an error. A missing argument would otherwise read as Nil
  // and switch the mask off; the check also makes args[0] valid to index.
  if (args.size() != 1) return fail(ErrorKind::InvalidArgument, "control_mask: invalid number of arguments");
  InputManager::Guard guard(world.input_manager);
  // Any value but Nil switches the mask on, even Int 0.
  world.input_manager.control_mask = !args[0].is_nil();
  return Variant::nil();
}

Result<Variant> control_pulse(World& world, SyscallArgs) {
  InputManager::Guard guard(world.input_manager);
  // Only raises the flag; repeated calls while it is still set add nothing.
  world.input_manager.control_pulse = true;
  return Variant::nil();
}

}  // namespace

void register_input_syscalls(SyscallRegistry& registry) {
  registry.add("InputGetState", get_state);
  registry.add("InputGetDown", get_down);
  registry.add("InputGetUp", get_up);
  registry.add("InputGetRepeat", get_repeat);
  registry.add("InputGetWheel", get_wheel);
  registry.add("InputGetCursX", get_curs_x);
  registry.add("InputGetCursY", get_curs_y);
  registry.add("InputGetCursIn", get_curs_in);
  registry.add("InputGetEvent", get_event);
  registry.add("InputFlash", flash);
  registry.add("InputSetClick", set_click);
  registry.add("ControlMask", control_mask);
  registry.add("ControlPulse", control_pulse);
}

}  // namespace velk
