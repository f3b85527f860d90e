/*
 * Prints a prim tree as indented text by following first_child and next links from a start prim.
 * One helper decides for a single id whether it gets a full line or a one-line notice, and the
 * walker stacks a frame for a prim only after its full line was written. The visited set and node
 * count are passed by reference through the whole walk, so repeats and the node limit hold across
 * the tree, not per branch. The trace entry tests its switch and frame interval before it builds
 * any text.
 */
#include "prim_tree_dump.hpp"

#include <fmt/format.h>

#include <vector>

#include "trace.hpp"

namespace velk {

namespace {

void write_prim_line(const Prim& p, std::int16_t id, std::uint64_t depth, std::string& out) {
  // An empty string padded to depth * 2 makes the indent: depth 3 gives six spaces.
  fmt::format_to(std::back_inserter(out),
                 "{:{}}#{} type={} draw={} alpha={} blend={} paused={} parent={} sprt={} prev={} next={} "
                 "first_child={} last_child={} x={} y={} z={} w={} h={} u={} v={} op=({}, {}) angle={} "
                 "factor=({}, {}) tile={} text_index={} attr=0x{:08x}\n",
                 "", depth * 2, id, prim_type_name(p.type), p.draw, p.alpha, p.blend, p.paused, p.parent,
                 p.sprt, p.prev, p.next, p.first_child, p.last_child, p.x, p.y, p.z, p.w, p.h, p.u, p.v,
                 p.op_x, p.op_y, p.angle, p.factor_x, p.factor_y, p.tile, p.text_index, p.attr);
}

void indent(std::string& out, std::uint64_t spaces) { out.append(spaces, ' '); }

// Steps 1 to 5 for one prim; true when its line was written and its children follow.
bool dump_one(const PrimManager& prims, std::int16_t id, std::uint64_t depth, std::uint64_t max_nodes,
              std::uint64_t max_depth, std::bitset<kPrimCount>& visited, std::uint64_t& node_count,
              std::string& out) {
  // The walker tests the same limit before a child, so this notice appears only when the limit is
  // already met at the subtree's first prim, as with max_nodes 0.
  if (node_count >= max_nodes) {
    out += "  <truncated: max_nodes reached>\n";
    return false;
  }
  // A prim at max_depth itself is still written; with max_depth 0 the root gets its line and its
  // children get notices.
  if (depth > max_depth) {
    indent(out, depth * 2);
    out += "<truncated: max_depth reached>\n";
    return false;
  }
  // Must come before the visited test, as the bitset's operator[] does no range check.
  if (id < 0 || id >= static_cast<std::int32_t>(kPrimCount)) {
    indent(out, depth * 2);
    fmt::format_to(std::back_inserter(out), "<invalid prim id {}>\n", id);
    return false;
  }
  if (visited[static_cast<std::size_t>(id)]) {
    indent(out, depth * 2);
    fmt::format_to(std::back_inserter(out), "<cycle detected at {}>\n", id);
    return false;
  }
  visited.set(static_cast<std::size_t>(id));
  write_prim_line(*prims.get(id), id, depth, out);
  node_count += 1;
  return true;
}

}  // namespace

void dump_prim_subtree(const PrimManager& prims, std::int16_t id, std::uint64_t depth,
                       std::uint64_t max_nodes, std::uint64_t max_depth, std::bitset<kPrimCount>& visited,
                       std::uint64_t& node_count, std::string& out) {
  struct Frame {
    std::int16_t next_child;  // the child to dump next; -1 ends the list
    std::uint64_t depth;
    std::uint64_t steps;  // children walked, bounded by the table size
  };
  if (!dump_one(prims, id, depth, max_nodes, max_depth, visited, node_count, out)) return;
  std::vector<Frame> stack{{prims.get(id)->first_child, depth, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    // Cycle notices leave node_count alone, so below max_nodes it is steps that ends a sibling
    // list whose next links loop.
    if (f.next_child == -1 || f.steps >= kPrimCount) {
      stack.pop_back();
      continue;
    }
    // Popping only this frame lets its ancestors run on, so an ancestor with children left prints
    // its own notice at its own indent.
    if (node_count >= max_nodes) {
      indent(out, f.depth * 2 + 2);
      out += "<truncated children: max_nodes reached>\n";
      stack.pop_back();
      continue;
    }
    // The frame is moved to the next sibling before the child is dumped, because the push below
    // may reallocate the stack and leave f dangling.
    std::int16_t child = f.next_child;
    std::uint64_t child_depth = f.depth + 1;
    f.steps += 1;
    bool in_table = child >= 0 && child < static_cast<std::int32_t>(kPrimCount);
    // An id outside the table has no next link: its line ends the list.
    f.next_child = in_table ? prims.get(child)->next : -1;
    if (dump_one(prims, child, child_depth, max_nodes, max_depth, visited, node_count, out)) {
      stack.push_back({prims.get(child)->first_child, child_depth, 0});  // f is not used past this point
    }
  }
}

std::string dump_prim_tree(const PrimManager& prims, std::uint64_t max_nodes, std::uint64_t max_depth) {
  auto start = static_cast<std::int16_t>(prims.custom_root());
  std::string out = fmt::format("PrimTree(root={}, custom_root={}, max_nodes={}, max_depth={})\n", start,
                                prims.custom_root(), max_nodes, max_depth);
  if (start < 0 || start >= static_cast<std::int32_t>(kPrimCount)) {
    out += "  <invalid root>\n";
    return out;
  }
  std::bitset<kPrimCount> visited;
  std::uint64_t node_count = 0;
  dump_prim_subtree(prims, start, 0, max_nodes, max_depth, visited, node_count, out);
  return out;
}

std::string dump_prim_tree(const MotionManager& scene, std::uint64_t max_nodes, std::uint64_t max_depth) {
  return dump_prim_tree(scene.prims, max_nodes, max_depth);
}

void trace_prim_tree(const MotionManager& scene, std::uint64_t frame) {
  if (!trace_enabled(TraceKind::PrimTree)) return;
  const TraceConfig& config = trace_config();
  // Testing for zero first also keeps the modulo from dividing by zero; 30 traces frames 0, 30,
  // 60.
  if (config.prim_tree_every != 0 && frame % config.prim_tree_every != 0) return;
  trace_section(TraceKind::PrimTree, fmt::format("prim_tree frame={}", frame),
                dump_prim_tree(scene, config.prim_tree_max_nodes, config.prim_tree_max_depth));
}

}  // namespace velk
