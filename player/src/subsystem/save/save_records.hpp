// The saved field order of every snapshot record: the one list from which the
// save encoding (save_codec.hpp) sizes, writes and reads each record. The
// order here is the file format; changing it breaks every existing save.
#pragma once

#include "audio_player/audio_snapshot.hpp"
#include "subsystem/resources/motion_manager/mod.hpp"
#include "subsystem/resources/text_snapshot.hpp"
#include "subsystem/resources/thread_manager.hpp"
#include "subsystem/save/save_codec.hpp"

namespace velk {

// [SECTION] Script VM

VELK_SAVE_FIELDS(ContextSnapshotV1, r.id, r.stack, r.cursor, r.stack_pos, r.stack_base, r.start_addr,
                 r.return_value, r.status, r.wait_time, r.sleep_time, r.should_exit, r.should_break)
VELK_SAVE_FIELDS(ThreadManagerSnapshotV1, r.current_id, r.host_break, r.contexts)

// [SECTION] Audio

VELK_SAVE_FIELDS(BgmSlotSnapshotV1, r.slot, r.name, r.sound_type, r.volume, r.reserved, r.playing, r.looping,
                 r.pan)
VELK_SAVE_FIELDS(SeSlotSnapshotV1, r.slot, r.name, r.sound_type, r.volume, r.reserved, r.playing, r.looping,
                 r.pan)
VELK_SAVE_FIELDS(BgmPlayerSnapshotV1, r.version, r.slots)
VELK_SAVE_FIELDS(SePlayerSnapshotV1, r.version, r.slots)
VELK_SAVE_FIELDS(AudioSnapshotV1, r.bgm, r.se)

// [SECTION] Scene

VELK_SAVE_FIELDS(ColorItem, r.r, r.g, r.b, r.a)
VELK_SAVE_FIELDS(PrimSnapshotV1, r.type, r.draw, r.alpha, r.blend, r.paused, r.parent, r.sprt, r.prev, r.next,
                 r.first_child, r.last_child, r.x, r.y, r.w, r.h, r.u, r.v, r.op_x, r.op_y, r.angle,
                 r.factor_x, r.factor_y, r.src_id, r.z, r.tile, r.text_index, r.attr)
VELK_SAVE_FIELDS(PrimManagerSnapshotV1, r.custom_root, r.prims, r.prim_ids)
// GraphKind: None, Image, Mask8, Mask1, Buffer.
VELK_SAVE_FIELDS(GraphBuffSnapshotV1, r.id, r.tone_r, r.tone_g, r.tone_b, r.loaded, r.path, r.offset_x,
                 r.offset_y, r.width, r.height, r.display_width, r.display_height, r.origin_x, r.origin_y,
                 enum_field<5>(r.kind), r.pixels)
VELK_SAVE_FIELDS(PartsItemSnapshotV1, r.graph_id, r.tone_r, r.tone_g, r.tone_b, r.paused, r.path, r.loaded)
VELK_SAVE_FIELDS(PartsMotionSnapshotV1, r.active, r.parts_id, r.entry, r.slot, r.elapsed, r.duration)
VELK_SAVE_FIELDS(PartsManagerSnapshotV1, r.items, r.motions, r.free_slots, r.top)
VELK_SAVE_FIELDS(GaijiEntrySnapshotV1, r.code, r.size, r.graph)
VELK_SAVE_FIELDS(Dissolve1SnapshotV1, r.type, r.color_id, r.duration, r.elapsed, r.progress, r.area, r.mask)
VELK_SAVE_FIELDS(Dissolve2SnapshotV1, r.mode, r.color_id, r.duration, r.elapsed, r.alpha, r.chained)
VELK_SAVE_FIELDS(MotionManagerSnapshotV1, r.colors, r.prim, r.graphs, r.text, r.parts, r.gaiji, r.dissolve1,
                 r.dissolve2)

// [SECTION] Text

VELK_SAVE_FIELDS(RevealEventSnapshotV1, r.pos, r.value)
VELK_SAVE_FIELDS(TextItemSnapshotV1, r.reserved0, r.reserved1, r.suspend_chrs, r.text, r.content, r.text_font,
                 r.ruby_font, r.size, r.ruby_size, r.outline, r.ruby_outline, r.shadow, r.fill_color,
                 r.outline_color, r.shadow_color, r.angle_tags, r.ruby_mode, r.brace_mode, r.line_space,
                 r.char_space, r.left_margin, r.right_margin, r.ruby_offset, r.ruby_space, r.skip_mode,
                 r.suspended, r.pos_x, r.pos_y, r.buff_width, r.buff_height, r.speed, r.loaded, r.bytes,
                 r.dirty, r.elapsed, r.total, r.revealed, r.events, r.next_event, r.wait, r.paused)
VELK_SAVE_FIELDS(TextManagerSnapshotV1, r.items, r.readed_text)

}  // namespace velk
