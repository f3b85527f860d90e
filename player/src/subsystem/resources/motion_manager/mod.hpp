// The scene container: the prim table, the 4096 graph buffers, the released
// graph ids, the colour table, the parts, the dissolve mask graph and the two
// screen dissolve states; the capture of the whole scene into a saved record and
// its application when a saved game is loaded.
//
// It also holds the five motion pools, the V3D camera, the text slots and the
// gaiji images.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "subsystem/resources/borrow_cell.hpp"
#include "subsystem/resources/color_manager.hpp"
#include "subsystem/resources/graph_buff.hpp"
#include "subsystem/resources/motion_manager/alpha.hpp"
#include "subsystem/resources/motion_manager/anim.hpp"
#include "subsystem/resources/motion_manager/lip.hpp"
#include "subsystem/resources/motion_manager/normal_move.hpp"
#include "subsystem/resources/motion_manager/rotation_move.hpp"
#include "subsystem/resources/motion_manager/s2_move.hpp"
#include "subsystem/resources/motion_manager/snow.hpp"
#include "subsystem/resources/motion_manager/v3d.hpp"
#include "subsystem/resources/motion_manager/z_move.hpp"
#include "subsystem/resources/parts_manager.hpp"
#include "subsystem/resources/prim.hpp"
#include "subsystem/resources/text_snapshot.hpp"
#include "text/gaiji_store.hpp"
#include "text/text_manager.hpp"
#include "utils/error.hpp"

namespace velk {

// The screen dissolve (its behaviour belongs to the motion subsystem).
struct DissolveState {
  std::uint8_t kind = 0;  // DissolveType: 0 None .. 6 MaskFadeOut
  std::uint8_t color_id = 0;
  std::uint32_t duration = 0;
  std::uint32_t elapsed = 0;
  float progress = 0.0f;
  std::uint32_t serial = 0;  // not saved
  Prim prim;                 // x, y, w, h: the dissolve rectangle
};

// The screen fade.
struct Dissolve2State {
  std::uint32_t color_index = 0;
  std::uint32_t duration = 1;
  std::uint32_t elapsed = 0;
  float alpha = 0.0f;
  std::uint8_t mode = 0;  // 0 off, 1 held, 2 fading out, 3 fading in
  std::uint8_t chained = 0;
};

struct Dissolve1SnapshotV1 {
  std::uint8_t type = 0;  // DissolveType
  std::uint32_t color_id = 0;
  std::uint32_t duration = 0;
  std::uint32_t elapsed = 0;
  float progress = 0.0f;
  PrimSnapshotV1 area;
  GraphBuffSnapshotV1 mask;  // id 0

  bool operator==(const Dissolve1SnapshotV1&) const = default;
};

struct Dissolve2SnapshotV1 {
  std::uint8_t mode = 0;
  std::uint32_t color_id = 0;
  std::uint32_t duration = 0;
  std::uint32_t elapsed = 0;
  float alpha = 0.0f;
  bool chained = false;

  bool operator==(const Dissolve2SnapshotV1&) const = default;
};

struct MotionManagerSnapshotV1 {
  std::vector<ColorItem> colors;
  PrimManagerSnapshotV1 prim;
  std::vector<GraphBuffSnapshotV1> graphs;
  TextManagerSnapshotV1 text;
  PartsManagerSnapshotV1 parts;
  std::vector<GaijiEntrySnapshotV1> gaiji;
  Dissolve1SnapshotV1 dissolve1;
  Dissolve2SnapshotV1 dissolve2;

  bool operator==(const MotionManagerSnapshotV1&) const = default;
};

// Checks a saved scene before anything of it is applied: 256 colours, prim links
// and ids in -1..4095, graph ids below 4096 and kinds 0..4, 64 parts items, 8
// switch entries, a free-slot stack of 8 slots below 8 and a top of at most 8,
// and the text record (validate_text_snapshot).
Result<void> validate_snapshot_v1(const MotionManagerSnapshotV1& snapshot);

class MotionManager {
 public:
  MotionManager();

  // [scene members]
  PrimManager prims;
  std::vector<GraphBuff> graphs;                  // 4096 slots
  std::vector<std::uint16_t> released_graph_ids;  // textures the next frame drops
  ColorManager colors;
  BorrowCell<PartsManager> parts;
  GraphBuff dissolve_mask_graph;  // the rule image of a mask dissolve
  DissolveState dissolve;
  Dissolve2State dissolve2;
  TextManager text;  // the 32 text slots
  GaijiStore gaiji;  // images that stand for characters the fonts lack
  // [motions] never saved: a loaded game starts with empty pools and an idle camera
  AlphaMotionContainer alpha_motions;
  NormalMoveContainer normal_moves;
  RotationMoveContainer rotation_moves;
  S2MoveContainer s2_moves;
  ZMotionContainer z_motions;
  V3dMotion v3d;
  AnimList anims;
  std::array<SnowInstance, 2> snow;  // stopped until SnowStart
  LipEntries lips;                   // kept when a saved game is loaded

  MotionManagerSnapshotV1 capture_snapshot_v1() const;
  // Replaces the scene with a saved one. The record is validated first and every
  // graph and parts image is restored aside before anything is replaced, so a
  // refused record or a failed restore leaves the current scene intact.
  Result<void> apply_snapshot_v1(const MotionManagerSnapshotV1& snapshot, const PackReader& reader);

  // Empty motion pools and an idle camera at (0, 0, 0), as after a load.
  void reset_motions();

  // A raw RGBA8 picture into graph `id` (save thumbnails).
  Result<void> load_graph_from_buff(std::uint16_t id, std::vector<std::uint8_t> rgba, std::uint32_t width,
                                    std::uint32_t height);
  // GraphRGB: restore evicted pixels, then tone.
  void graph_color_tone(std::uint16_t id, std::int32_t r, std::int32_t g, std::int32_t b,
                        const PackReader& reader);
  // GraphLoad's last step: sets the change mark of prims 1..4095 showing graph `id`.
  void mark_prims_showing_graph(std::uint16_t id);
  // PrimHit against this scene's graphs.
  bool hit_test(std::int32_t prim, bool ignore_draw, bool cursor_in, std::int32_t x, std::int32_t y) const;
  // PartsSelect and ended timed switches: frame `entry` of parts item into its graph.
  Result<void> parts_select(std::uint8_t parts_id, std::uint8_t entry, const PackReader& reader);

  // The frame's graph housekeeping.
  std::vector<std::uint16_t> take_released_graph_ids();
  void evict_uploaded_cpu_pixels(const TextureIsCurrent& texture_is_current);
  void restore_evicted_cpu_pixels(const PackReader& reader, const TextureIsCurrent& texture_is_current);
};

}  // namespace velk
