// The prim table: 4096 scene nodes linked into a tree of groups by 16-bit ids
// (-1 for none), with the tree operations and the hit test behind PrimHit.
// Prim 0 is the root group; `custom_root` names a second root drawn after the
// dissolve layer (0: none).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "subsystem/resources/borrow_cell.hpp"
#include "subsystem/resources/graph_buff.hpp"

namespace velk {

inline constexpr std::size_t kPrimCount = 4096;
inline constexpr std::int16_t kNoPrim = -1;
inline constexpr std::uint16_t kMoviePrimSprite = 4094;
inline constexpr std::uint16_t kMoviePrimGroup = 4095;

enum class PrimType : std::uint8_t {
  PrimTypeNone = 0,
  PrimTypeGroup = 1,
  PrimTypeTile = 2,
  PrimTypeSprt = 4,
  PrimTypeText = 5,
  PrimTypeSnow = 7,
};

std::string_view prim_type_name(PrimType type);
// A saved type byte: 0, 1, 2, 4, 5 and 7 stay, anything else is PrimTypeNone.
PrimType prim_type_from_u8(std::uint8_t value);

// attr bits
inline constexpr std::uint32_t kAttrOwnSource = 0x01;  // a Sprt uses u, v, w, h
inline constexpr std::uint32_t kAttrOwnOrigin = 0x02;  // a Sprt turns about op_x, op_y
inline constexpr std::uint32_t kAttrDepth = 0x04;      // perspective placement with z
inline constexpr std::uint32_t kAttrChanged = 0x40;    // change mark

struct Prim {
  std::uint32_t attr = 0;
  PrimType type = PrimType::PrimTypeNone;
  std::uint8_t draw = 0;
  std::uint8_t alpha = 0;
  std::uint8_t blend = 0;
  std::uint8_t paused = 0;
  std::int16_t parent = kNoPrim;
  std::int16_t sprt = kNoPrim;
  std::int16_t prev = kNoPrim;
  std::int16_t next = kNoPrim;
  std::int16_t first_child = kNoPrim;
  std::int16_t last_child = kNoPrim;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::int16_t z = 0;
  std::int16_t w = 0;
  std::int16_t h = 0;
  std::int16_t u = 0;
  std::int16_t v = 0;
  std::int16_t op_x = 0;
  std::int16_t op_y = 0;
  std::int16_t angle = 0;
  std::int16_t factor_x = 1000;
  std::int16_t factor_y = 1000;
  std::int16_t src_id = 0;
  std::int16_t tile = 0;
  std::int16_t text_index = 0;

  bool operator==(const Prim&) const = default;
};

// A saved prim: every field of a Prim, the type as its byte.
struct PrimSnapshotV1 {
  std::uint32_t attr = 0;
  std::uint8_t type = 0;
  bool draw = false;
  std::uint8_t alpha = 0;
  bool blend = false;
  bool paused = false;
  std::int16_t parent = kNoPrim;
  std::int16_t sprt = kNoPrim;
  std::int16_t prev = kNoPrim;
  std::int16_t next = kNoPrim;
  std::int16_t first_child = kNoPrim;
  std::int16_t last_child = kNoPrim;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::int16_t z = 0;
  std::int16_t w = 0;
  std::int16_t h = 0;
  std::int16_t u = 0;
  std::int16_t v = 0;
  std::int16_t op_x = 0;
  std::int16_t op_y = 0;
  std::int16_t angle = 0;
  std::int16_t factor_x = 1000;
  std::int16_t factor_y = 1000;
  std::int16_t src_id = 0;
  std::int16_t tile = 0;
  std::int16_t text_index = 0;

  bool operator==(const PrimSnapshotV1&) const = default;
};

PrimSnapshotV1 prim_to_snapshot(const Prim& prim);
Prim prim_from_snapshot(const PrimSnapshotV1& saved);

struct PrimManagerSnapshotV1 {
  std::uint16_t custom_root = 0;
  std::vector<PrimSnapshotV1> prims;
  std::vector<std::uint16_t> prim_ids;  // empty: prims are saved in id order

  bool operator==(const PrimManagerSnapshotV1&) const = default;
};

class PrimManager {
 public:
  using Cell = BorrowCell<Prim>;

  // The fresh table: prim 0 an empty visible group of alpha 255, the rest fresh.
  PrimManager();

  static Prim fresh_root();

  Cell::Ref get(std::int32_t id) const;
  Cell::Mut get_mut(std::int32_t id);
  // The per-frame motion steps' fast path (see BorrowCell::peek): a prim read
  // or written in place, one at a time. An id outside the table aborts.
  const Prim& peek(std::int32_t id) const { return cells_[checked_index(id)].peek(); }
  Prim& peek_mut(std::int32_t id) { return cells_[checked_index(id)].peek_mut(); }

  std::uint16_t custom_root() const { return custom_root_; }
  void set_custom_root(std::uint16_t id) { custom_root_ = id; }

  // Takes the prim out of its parent's list; a negative id is ignored.
  void unlink(std::int32_t id);
  // Appends child as parent's last child (parent becomes a group). Refused
  // (false, nothing changed) when parent is child or lies in child's subtree.
  bool attach_child(std::int32_t parent, std::int32_t child);
  // Moves prim to right after anchor in anchor's list. Refused (false, nothing
  // changed) when anchor is prim or lies in prim's subtree.
  bool insert_after(std::int32_t anchor, std::int32_t prim);
  void set_type(std::int32_t id, PrimType type);
  void set_src_id(std::int32_t id, std::int16_t value);

  bool hit_test(std::int32_t id, bool ignore_draw, bool cursor_in, std::int32_t cursor_x,
                std::int32_t cursor_y, std::span<const GraphBuff> graphs) const;

  // Whether `id` is `root` or one of its descendants, following parent links
  // (bounded: a loop in the links answers false).
  bool is_in_subtree(std::int32_t id, std::int32_t root) const;

  PrimManagerSnapshotV1 capture_snapshot_v1() const;
  // The caller has validated the record (links and ids in range).
  void apply_snapshot_v1(const PrimManagerSnapshotV1& snapshot);

 private:
  static std::size_t checked_index(std::int32_t id) {
    if (id < 0 || id >= static_cast<std::int32_t>(kPrimCount)) outside_table(id);
    return static_cast<std::size_t>(id);
  }
  [[noreturn]] static void outside_table(std::int32_t id);
  bool subtree_hit(std::int32_t id, std::int64_t ox, std::int64_t oy, std::int32_t cx, std::int32_t cy,
                   std::span<const GraphBuff> graphs) const;

  std::vector<Cell> cells_;
  std::uint16_t custom_root_ = 0;
};

}  // namespace velk
