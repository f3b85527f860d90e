// The registration function of every syscall area. registry.cpp calls them in
// the order of its kAreas list.
#pragma once

namespace velk {

class SyscallRegistry;
class Variant;
class World;

// The body of Movie and MoviePlay: True when a movie started, else Nil.
Variant start_movie(World& world, const Variant& path_arg, const Variant& flag_arg);

void register_thread_syscalls(SyscallRegistry& registry);
void register_flag_syscalls(SyscallRegistry& registry);
void register_utils_syscalls(SyscallRegistry& registry);
void register_timer_syscalls(SyscallRegistry& registry);
void register_input_syscalls(SyscallRegistry& registry);
void register_cursor_syscalls(SyscallRegistry& registry);
void register_window_mode_syscalls(SyscallRegistry& registry);
void register_exit_syscalls(SyscallRegistry& registry);
void register_prim_syscalls(SyscallRegistry& registry);
void register_graph_syscalls(SyscallRegistry& registry);
void register_parts_syscalls(SyscallRegistry& registry);
void register_color_syscalls(SyscallRegistry& registry);
void register_sound_syscalls(SyscallRegistry& registry);
void register_motion_syscalls(SyscallRegistry& registry);
void register_other_anm_syscalls(SyscallRegistry& registry);
void register_movie_syscalls(SyscallRegistry& registry);
void register_saveload_syscalls(SyscallRegistry& registry);
void register_text_syscalls(SyscallRegistry& registry);
void register_history_syscalls(SyscallRegistry& registry);
void register_gaiji_syscalls(SyscallRegistry& registry);
void register_legacy_syscalls(SyscallRegistry& registry);
// The areas that are not built yet (pending_syscalls.cpp). Runs last and
// registers only names that no area registered.
void register_pending_syscalls(SyscallRegistry& registry);

}  // namespace velk
