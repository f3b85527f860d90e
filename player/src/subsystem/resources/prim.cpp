// Prim table: tree operations, hit test and the table's saved record.
//
// Index
//   [SECTION] Types and records
//   [SECTION] Table
//   [SECTION] Tree operations
//   [SECTION] Hit test
//   [SECTION] Snapshot
#include "subsystem/resources/prim.hpp"

#include <bitset>
#include <cstdio>
#include <cstdlib>

namespace velk {

namespace {

// Every walk over links is bounded by the table size: a damaged tree (a loop in
// parent, next or sprt links) ends the walk instead of hanging.
constexpr std::size_t kMaxSteps = kPrimCount;

// Ids run from 0 to 4095, so kNoPrim (-1) fails here too. The same test therefore answers both "is
// this id in the table" and "is there a link".
bool valid_id(std::int32_t id) { return id >= 0 && id < static_cast<std::int32_t>(kPrimCount); }

}  // namespace

// [SECTION] Types and records

std::string_view prim_type_name(PrimType type) {
  switch (type) {
    case PrimType::PrimTypeNone:
      return "PrimTypeNone";
    case PrimType::PrimTypeGroup:
      return "PrimTypeGroup";
    case PrimType::PrimTypeTile:
      return "PrimTypeTile";
    case PrimType::PrimTypeSprt:
      return "PrimTypeSprt";
    case PrimType::PrimTypeText:
      return "PrimTypeText";
    case PrimType::PrimTypeSnow:
      return "PrimTypeSnow";
  }
  // Reached when the value is none of the enumerators, such as one cast from an arbitrary number.
  // The switch has no default so that the compiler can warn when a new type is left out.
  return "PrimTypeNone";
}

// Spelled out instead of cast, so that a saved byte can't give a PrimType outside the enumerators.
// A saved 3 or 6 falls in a gap and becomes PrimTypeNone.
PrimType prim_type_from_u8(std::uint8_t value) {
  switch (value) {
    case 1:
      return PrimType::PrimTypeGroup;
    case 2:
      return PrimType::PrimTypeTile;
    case 4:
      return PrimType::PrimTypeSprt;
    case 5:
      return PrimType::PrimTypeText;
    case 7:
      return PrimType::PrimTypeSnow;
    default:
      return PrimType::PrimTypeNone;
  }
}

// The values are matched by position, so their order must follow the members of PrimSnapshotV1.
// Most neighbours are 16-bit integers, and two of them swapped would still compile. The flags
// shrink to bool: a draw of 2 is saved as true and comes back as 1.
PrimSnapshotV1 prim_to_snapshot(const Prim& p) {
  return PrimSnapshotV1{p.attr,        static_cast<std::uint8_t>(p.type),
                        p.draw != 0,   p.alpha,
                        p.blend != 0,  p.paused != 0,
                        p.parent,      p.sprt,
                        p.prev,        p.next,
                        p.first_child, p.last_child,
                        p.x,           p.y,
                        p.z,           p.w,
                        p.h,           p.u,
                        p.v,           p.op_x,
                        p.op_y,        p.angle,
                        p.factor_x,    p.factor_y,
                        p.src_id,      p.tile,
                        p.text_index};
}

// Matched by position like prim_to_snapshot, here against the members of Prim. The links are
// copied as they stand, with no check that they point at each other.
Prim prim_from_snapshot(const PrimSnapshotV1& s) {
  return Prim{s.attr,        prim_type_from_u8(s.type),
              s.draw,        s.alpha,
              s.blend,       s.paused,
              s.parent,      s.sprt,
              s.prev,        s.next,
              s.first_child, s.last_child,
              s.x,           s.y,
              s.z,           s.w,
              s.h,           s.u,
              s.v,           s.op_x,
              s.op_y,        s.angle,
              s.factor_x,    s.factor_y,
              s.src_id,      s.tile,
              s.text_index};
}

// [SECTION] Table

Prim PrimManager::fresh_root() {
  // What is not set here keeps its default: no links, position 0, factors of 1000. draw has to be
  // 1 because hit_test gives up at the first ancestor whose draw is anything else.
  Prim root;
  root.type = PrimType::PrimTypeGroup;
  root.draw = 1;
  root.alpha = 255;
  root.attr = kAttrChanged;
  return root;
}

PrimManager::PrimManager() : cells_(kPrimCount) { *cells_[0].borrow_mut() = fresh_root(); }

void PrimManager::outside_table(std::int32_t id) {
  std::fprintf(stderr, "PrimManager: prim id %d outside the table\n", id);
  std::abort();
}

// The returned guard holds the borrow for as long as it lives. The tree operations below copy the
// links they need inside a block, so that the guard is gone before the same prim is borrowed for
// writing.
PrimManager::Cell::Ref PrimManager::get(std::int32_t id) const {
  if (!valid_id(id)) {
    std::fprintf(stderr, "PrimManager: prim id %d outside the table\n", id);
    std::abort();
  }
  return cells_[static_cast<std::size_t>(id)].borrow();
}

PrimManager::Cell::Mut PrimManager::get_mut(std::int32_t id) {
  if (!valid_id(id)) {
    std::fprintf(stderr, "PrimManager: prim id %d outside the table\n", id);
    std::abort();
  }
  return cells_[static_cast<std::size_t>(id)].borrow_mut();
}

// Climbs from id towards the top, so the cost is the depth and not the size of the subtree. With 7
// under 3 under 0, (7, 3) is true at the second prim looked at, while (3, 7) runs off the top and
// is false. An id outside the table is false without touching a cell.
bool PrimManager::is_in_subtree(std::int32_t id, std::int32_t root) const {
  std::int32_t at = id;
  for (std::size_t step = 0; step <= kMaxSteps && valid_id(at); ++step) {
    if (at == root) return true;
    at = get(at)->parent;
  }
  return false;
}

// [SECTION] Tree operations

void PrimManager::unlink(std::int32_t id) {
  if (!valid_id(id)) return;
  std::int16_t parent, prev, next;
  {
    auto p = get(id);
    parent = p->parent;
    prev = p->prev;
    next = p->next;
  }
  // A prim without a parent is in no list, so there are no neighbours to join. Its sibling links
  // are cleared and the change mark is left alone.
  if (!valid_id(parent)) {
    auto p = get_mut(id);
    p->prev = kNoPrim;
    p->next = kNoPrim;
    return;
  }
  // Where a neighbour is missing, the parent's end of the list is moved instead. In 5, 6, 7,
  // removing 6 joins 5 and 7, and removing 5 makes 6 the first_child.
  if (valid_id(prev)) {
    get_mut(prev)->next = next;
  } else {
    get_mut(parent)->first_child = next;
  }
  if (valid_id(next)) {
    get_mut(next)->prev = prev;
  } else {
    get_mut(parent)->last_child = prev;
  }
  // first_child and last_child stay as they are, so a group that is taken out keeps its whole
  // subtree.
  auto p = get_mut(id);
  p->parent = p->prev = p->next = kNoPrim;
  p->attr |= kAttrChanged;
}

// A group that changes type lets go of its children, and a prim that becomes a group starts empty
// at 0, 0. With the same type, children, position and draw are kept. attach_child relies on that
// when it calls this for a parent that is already a group.
void PrimManager::set_type(std::int32_t id, PrimType type) {
  PrimType old_type;
  std::int16_t child;
  {
    auto p = get(id);
    old_type = p->type;
    child = p->first_child;
  }
  if (old_type != type) {
    if (old_type == PrimType::PrimTypeGroup) {
      for (std::size_t step = 0; step < kMaxSteps && valid_id(child); ++step) {
        // Read before unlink, which clears the child's next and would end the walk after one
        // child.
        std::int16_t next = get(child)->next;
        if (get(child)->parent != id) break;  // a damaged list: stop at the first stranger
        unlink(child);
        child = next;
      }
    }
    auto p = get_mut(id);
    p->type = type;
    p->draw = 1;
    if (type == PrimType::PrimTypeGroup) {
      p->first_child = p->last_child = kNoPrim;
      p->x = p->y = 0;
    }
  }
  // Runs even when the type did not change, so setting the same type again still cuts the
  // draw-in-place link and marks the prim.
  auto p = get_mut(id);
  p->attr |= kAttrChanged;
  p->sprt = kNoPrim;
}

void PrimManager::set_src_id(std::int32_t id, std::int16_t value) { get_mut(id)->src_id = value; }

bool PrimManager::attach_child(std::int32_t parent, std::int32_t child) {
  // Tested before anything is written, so a refusal leaves the table as it was. With 3 inside 7,
  // attaching 7 to 3 would make 7 its own ancestor and close a loop in the parent links.
  if (is_in_subtree(parent, child)) return false;
  set_type(parent, PrimType::PrimTypeGroup);
  // Has to come before the parent's ends are read below, since the child may already be in this
  // list. Attaching 5 again to a group holding 5, 6 first leaves 6 alone, then gives 6, 5. Had 5
  // been the last child, an earlier read would have linked it to itself.
  unlink(child);
  {
    auto c = get_mut(child);
    c->parent = static_cast<std::int16_t>(parent);
    c->next = kNoPrim;
  }
  std::int16_t first, last;
  {
    auto p = get(parent);
    first = p->first_child;
    last = p->last_child;
  }
  auto become_only_member = [&] {
    get_mut(child)->prev = kNoPrim;
    auto p = get_mut(parent);
    p->first_child = p->last_child = static_cast<std::int16_t>(child);
  };
  if (!valid_id(first)) {
    become_only_member();
  } else {
    std::int16_t tail = last;
    if (!valid_id(tail)) {
      // A lost tail: find it by walking the list, at most one step per prim.
      tail = kNoPrim;
      std::int16_t at = first;
      for (std::size_t step = 0; step < kMaxSteps; ++step) {
        std::int16_t next = get(at)->next;
        // A prim whose next is itself also counts as the end, which repairs a loop of one.
        if (next < 0 || next == at || !valid_id(next)) {
          tail = at;
          break;
        }
        at = next;
      }
      get_mut(parent)->last_child = tail;
    }
    // Still no tail when the walk used up its steps, which means the next links run in a circle.
    // The child then becomes the whole list.
    if (!valid_id(tail)) {
      become_only_member();
    } else {
      get_mut(child)->prev = tail;
      get_mut(tail)->next = static_cast<std::int16_t>(child);
      get_mut(parent)->last_child = static_cast<std::int16_t>(child);
    }
  }
  get_mut(child)->attr |= kAttrChanged;
  return true;
}

bool PrimManager::insert_after(std::int32_t anchor, std::int32_t prim) {
  if (is_in_subtree(anchor, prim)) return false;
  // Done before the anchor's next is read. In 5, 6, 7, moving 6 after 5 would otherwise find 6 as
  // its own next; this way the list is 5, 7 for a moment and ends as 5, 6, 7.
  unlink(prim);
  std::int16_t parent, next;
  {
    auto a = get(anchor);
    parent = a->parent;
    next = a->next;
  }
  if (!valid_id(parent)) return true;  // a detached anchor: the prim stays detached
  {
    auto p = get_mut(prim);
    p->parent = parent;
    p->prev = static_cast<std::int16_t>(anchor);
    p->next = next;
  }
  get_mut(anchor)->next = static_cast<std::int16_t>(prim);
  if (valid_id(next)) {
    get_mut(next)->prev = static_cast<std::int16_t>(prim);
  } else {
    get_mut(parent)->last_child = static_cast<std::int16_t>(prim);
  }
  get_mut(prim)->attr |= kAttrChanged;
  return true;
}

// [SECTION] Hit test

bool PrimManager::hit_test(std::int32_t id, bool ignore_draw, bool cursor_in, std::int32_t cursor_x,
                           std::int32_t cursor_y, std::span<const GraphBuff> graphs) const {
  std::int16_t parent;
  {
    auto p = get(id);
    // ignore_draw lifts the test for this prim alone; the ancestors below must still have a draw
    // of 1.
    if (!ignore_draw && p->draw != 1) return false;
    parent = p->parent;
  }
  // Without a parent a prim hangs in no scene and is never hit. That holds for prim 0 as well.
  if (!valid_id(parent)) return false;
  // The positions are 16-bit and are summed over as many as 4096 levels, so the sums are kept in
  // 64 bits.
  std::int64_t ox = 0;
  std::int64_t oy = 0;
  bool rooted = false;
  std::int32_t at = parent;
  for (std::size_t step = 0;; ++step) {
    if (step > kMaxSteps) return false;  // a loop in the parent links
    auto a = get(at);
    if (a->draw != 1) return false;
    ox += a->x;
    oy += a->y;
    // The chain must pass through one of the two roots, or the group is not part of a shown scene.
    // A custom_root_ of 0 just names prim 0 again.
    if (at == 0 || at == custom_root_) rooted = true;
    if (!valid_id(a->parent)) break;
    at = a->parent;
  }
  if (!rooted || !cursor_in) return false;
  // ox and oy hold the ancestors' positions without this prim's own, which subtree_hit adds. A
  // prim at x 10 in a group at x 100 under a root at 0 goes in with ox 100 and is tested from 110.
  return subtree_hit(id, ox, oy, cursor_x, cursor_y, graphs);
}

bool PrimManager::subtree_hit(std::int32_t id, std::int64_t ox, std::int64_t oy, std::int32_t cx,
                              std::int32_t cy, std::span<const GraphBuff> graphs) const {
  // Depth-first over an explicit stack; each prim is tested at most once, which
  // in a sound tree changes nothing and on a damaged one ends the walk.
  struct Item {
    std::int32_t id;
    std::int64_t ox, oy;
  };
  std::bitset<kPrimCount> seen;
  std::vector<Item> stack{{id, ox, oy}};
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (!valid_id(item.id) || seen[static_cast<std::size_t>(item.id)]) continue;
    seen.set(static_cast<std::size_t>(item.id));
    // Follow the draw-in-place chain to its end; a looping chain shows nothing.
    std::int32_t q = item.id;
    bool ended = false;
    for (std::size_t step = 0; step <= kMaxSteps; ++step) {
      std::int16_t link = get(q)->sprt;
      if (!valid_id(link)) {
        ended = true;
        break;
      }
      q = link;
    }
    if (!ended) continue;
    // From here the type, position and pixels are those of the prim at the end of the chain, and
    // the item adds just its ancestors' offset. If 5 links to 9, the x and y of 9 count and those
    // of 5 do not.
    auto p = get(q);
    switch (p->type) {
      case PrimType::PrimTypeGroup: {
        // Children are pushed in reverse so that they are tried in list order.
        std::vector<std::int16_t> children;
        std::int16_t child = p->first_child;
        for (std::size_t step = 0; step < kMaxSteps && valid_id(child); ++step) {
          children.push_back(child);
          child = get(child)->next;
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
          // A group at 100, 20 with an incoming offset of 10, 5 hands its children 110, 25.
          stack.push_back({*it, item.ox + p->x, item.oy + p->y});
        }
        break;
      }
      case PrimType::PrimTypeTile: {
        // A fully transparent Tile can't be hit. The right and bottom edges are outside: with left
        // at 10 and w of 5, cx from 10 to 14 hits.
        if (p->alpha == 0) break;
        std::int64_t left = item.ox + p->x;
        std::int64_t top = item.oy + p->y;
        if (left <= cx && cx < left + p->w && top <= cy && cy < top + p->h) return true;
        break;
      }
      case PrimType::PrimTypeSprt: {
        // The previous frame (-1), the movie frame (-2) and ids past the table
        // have no pixels here to test.
        if (p->src_id < 0 || static_cast<std::size_t>(p->src_id) >= graphs.size()) break;
        const GraphBuff& g = graphs[static_cast<std::size_t>(p->src_id)];
        std::int64_t left = item.ox + p->x + g.offset_x;
        std::int64_t top = item.oy + p->y + g.offset_y;
        // With kAttrOwnSource the Sprt shows the part of the graph that starts at u, v and is at
        // most w by h. Without it the whole graph counts and those four fields are ignored.
        bool own = (p->attr & kAttrOwnSource) != 0;
        std::int64_t vis_w = own ? std::min<std::int64_t>(p->w, g.width) : g.width;
        std::int64_t vis_h = own ? std::min<std::int64_t>(p->h, g.height) : g.height;
        std::int64_t su = own ? p->u : 0;
        std::int64_t sv = own ? p->v : 0;
        if (!(top <= cy && cy < top + vis_h && left <= cx && cx < left + vis_w)) break;
        std::int64_t tx = su + cx - left;
        std::int64_t ty = sv + cy - top;
        // The visible size is capped by the graph's size but not by what is left after u and v.
        // With a graph 64 wide, u of 48 and w of 32, a cursor 20 to the right of left gives tx 68,
        // past the last column.
        if (tx < 0 || ty < 0 || tx >= g.width || ty >= g.height) break;
        if (g.pixel_hit(static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty))) return true;
        break;
      }
      // None, Text and Snow have no test, so they neither answer a hit nor stop the walk.
      default:
        break;
    }
  }
  return false;
}

// [SECTION] Snapshot

PrimManagerSnapshotV1 PrimManager::capture_snapshot_v1() const {
  // prim_ids stays empty, which tells apply_snapshot_v1 that the position in prims is the id.
  PrimManagerSnapshotV1 s;
  s.custom_root = custom_root_;
  s.prims.reserve(kPrimCount);
  for (const auto& cell : cells_) s.prims.push_back(prim_to_snapshot(*cell.borrow()));
  return s;
}

void PrimManager::apply_snapshot_v1(const PrimManagerSnapshotV1& s) {
  custom_root_ = s.custom_root;
  if (s.prim_ids.empty()) {
    // Prims beyond a short record are reset rather than kept: a loaded scene
    // holds nothing of the one it replaces.
    for (std::size_t i = 0; i < kPrimCount; ++i) {
      *cells_[i].borrow_mut() = i < s.prims.size() ? prim_from_snapshot(s.prims[i]) : Prim{};
    }
    return;
  }
  for (std::size_t i = 0; i < kPrimCount; ++i) *cells_[i].borrow_mut() = Prim{};
  // Entry k of prims belongs to the id in entry k of prim_ids: with ids 0 and 9, the second prim
  // lands in cell 9. The shorter list ends the loop, an id past the table is skipped, and of two
  // equal ids the later one stays.
  for (std::size_t k = 0; k < s.prim_ids.size() && k < s.prims.size(); ++k) {
    if (s.prim_ids[k] < kPrimCount) *cells_[s.prim_ids[k]].borrow_mut() = prim_from_snapshot(s.prims[k]);
  }
}

}  // namespace velk
