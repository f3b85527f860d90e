// A diagnostic text dump of the prim tree, one line per prim with every field,
// indented by depth, for the prim-tree trace.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "subsystem/resources/motion_manager/mod.hpp"
#include "subsystem/resources/prim.hpp"

namespace velk {

// The dump from `custom_root` (0: the whole tree from the root prim).
std::string dump_prim_tree(const MotionManager& scene, std::uint64_t max_nodes, std::uint64_t max_depth);
std::string dump_prim_tree(const PrimManager& prims, std::uint64_t max_nodes, std::uint64_t max_depth);

// The frame's prim-tree trace: when the prim-tree switch is on and the frame is
// due (VELK_TRACE_PRIM_TREE_EVERY, 0 every frame), writes the dump with the
// configured limits as the section "prim_tree frame={}".
void trace_prim_tree(const MotionManager& scene, std::uint64_t frame);

// The subtree of `id` at `depth`, in pre-order, appended to `out`. Walks with an
// explicit stack: neither the depth of a tree nor a loop in its links can
// exhaust the call stack or run forever.
void dump_prim_subtree(const PrimManager& prims, std::int16_t id, std::uint64_t depth,
                       std::uint64_t max_nodes, std::uint64_t max_depth, std::bitset<kPrimCount>& visited,
                       std::uint64_t& node_count, std::string& out);

}  // namespace velk
