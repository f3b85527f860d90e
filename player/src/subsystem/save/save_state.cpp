#include "subsystem/save/save_state.hpp"

#include "script/globals.hpp"
#include "subsystem/save/save_records.hpp"
#include "subsystem/world.hpp"
#include "text/text_save.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

VELK_SAVE_FIELDS(SaveStateSnapshotV1, r.version, r.motion, r.audio, r.globals_non_volatile, r.vm)
VELK_SAVE_FIELDS(GlobalSaveDataV1, r.version, r.non_volatile_global_count, r.volatile_global_count,
                 r.volatile_globals, r.flags, r.readed_text, r.thumb_width, r.thumb_height,
                 r.current_cursor_index, r.render_flag, r.is_first_frame, r.close_immediate,
                 r.system_fontface_id, r.current_font_name)

namespace {
constexpr std::string_view kTarget = "velk::subsystem::save_state";
}  // namespace

// [SECTION] Encoding

Result<std::vector<std::uint8_t>> serialize_save_state(const SaveStateSnapshotV1& state) {
  return encode_record(state);
}

Result<SaveStateSnapshotV1> deserialize_save_state(std::span<const std::uint8_t> bytes) {
  return decode_record<SaveStateSnapshotV1>(bytes);
}

std::size_t save_state_encoded_size(const SaveStateSnapshotV1& state) { return encoded_size(state); }

std::uint8_t* encode_save_state_into(std::uint8_t* at, const SaveStateSnapshotV1& state) {
  return encode_record_into(at, state);
}

Result<std::vector<std::uint8_t>> serialize_global_savedata(const GlobalSaveDataV1& data) {
  return encode_record(data);
}

Result<GlobalSaveDataV1> deserialize_global_savedata(std::span<const std::uint8_t> bytes) {
  return decode_record<GlobalSaveDataV1>(bytes);
}

Result<void> check_version(const SaveStateSnapshotV1& state) {
  if (state.version != 1)
    return fail(ErrorKind::Unsupported, "unsupported SaveStateSnapshotV1 version: {}", state.version);
  return {};
}

// [SECTION] Capture and apply

AudioSnapshotV1 capture_audio(const World& world) {
  AudioSnapshotV1 audio;
  audio.bgm.slots = world.bgm_player.slot_snapshots();
  audio.se.slots = world.se_player.slot_snapshots();
  return audio;
}

namespace {

bool suspended(std::uint32_t status) { return (status & thread_status::kSuspend) != 0; }

// A Resume still queued (the text step queues one when it finishes a reveal,
// and the next step applies it before any thread runs) belongs to the saved
// threads: they take it now, since the slot no longer names the thread.
void apply_queued_resumes(ThreadManagerSnapshotV1& vm, const ThreadEventQueue& events) {
  for (const ThreadEvent& e : events) {
    if (e.kind != ThreadEventKind::Resume || e.a >= vm.contexts.size()) continue;
    std::uint32_t& status = vm.contexts[e.a].status;
    if (suspended(status)) status = (status & ~std::uint32_t{0x09}) + thread_status::kRun;
  }
}

}  // namespace

SaveStateSnapshotV1 build_save_state_snapshot(World& world, std::optional<ThreadManagerSnapshotV1> vm) {
  SaveStateSnapshotV1 s;
  s.globals_non_volatile = Globals::instance().snapshot_non_volatile();
  if (vm) {
    s.vm = std::move(*vm);
  } else {
    VELK_WARN_REPEATED(kTarget, "SaveStateSnapshotV1: missing VM snapshot; save will not be resumable");
    s.vm = ThreadManager().snapshot();
  }
  s.motion = world.motion_manager.capture_snapshot_v1();
  apply_queued_resumes(s.vm, world.thread_events);
  // Only a game with a suspended thread needs its text waits kept; other
  // saves stay byte for byte the plain record.
  if (std::ranges::any_of(s.vm.contexts, [](const ContextSnapshotV1& c) { return suspended(c.status); }))
    record_text_waits(s.motion.text, world.motion_manager.text);
  s.audio = capture_audio(world);
  s.version = 1;
  return s;
}

namespace {

// Whether both players can be put where `audio` says: their versions, and
// every sound it names probed. Nothing changes, so a load refused here (or
// later, by the scene) leaves every slot, sound and volume as it was, the
// sounds playing on untouched.
Result<void> check_audio(const World& world, const AudioSnapshotV1& audio) {
  VELK_TRY_VOID_CONTEXT(world.bgm_player.check_snapshot(audio.bgm, world.vfs), "apply BgmPlayerSnapshotV1");
  VELK_TRY_VOID_CONTEXT(world.se_player.check_snapshot(audio.se, world.vfs), "apply SePlayerSnapshotV1");
  return {};
}

// Puts both players where a checked `audio` says, BGM first; every sound
// stops before any starts.
void put_audio(World& world, const AudioSnapshotV1& audio) {
  world.bgm_player.stop_all();
  world.se_player.stop_all();
  world.bgm_player.put_snapshot(audio.bgm, world.vfs);
  world.se_player.put_snapshot(audio.se, world.vfs);
}

// Undoes the restore of the globals of a load that was refused after it; a
// failure of that is logged (the load's own error is the one returned).
void put_back_globals(const std::vector<Variant>& old_globals) {
  if (auto restored = Globals::instance().restore_non_volatile(old_globals); !restored)
    VELK_ERROR_REPEATED(kTarget, "load refused: the globals could not be put back: {:#}", restored.error());
}

// The threads keep their saved statuses. A thread that waited on a slot's
// reveal waits on it again, and the slot resumes it once its restored reveal
// is complete; a suspended thread that no slot names (its wait was dropped by
// TextClear or a new print) stays suspended. A saved game that does not say
// which threads wait on text (written by another program) cannot re-make
// those waits: its suspended threads go on at once instead of hanging.
void restore_thread_waits(World& world, ThreadManager& threads, const TextManagerSnapshotV1& text) {
  TextManager& slots = world.motion_manager.text;
  if (holds_text_waits(text)) {
    restore_text_waits(slots, text, threads.contexts.size());
    return;
  }
  slots.forget_thread(0);  // the waits named the threads of the game before the load
  std::size_t resumed = 0;
  for (Context& c : threads.contexts) {
    if (!suspended(c.status)) continue;
    c.status = (c.status & ~thread_status::kSuspend) | thread_status::kRun;
    ++resumed;
  }
  if (resumed != 0)
    VELK_INFO(kTarget,
              "load: the saved game does not say which threads wait on text; {} suspended thread(s) resumed",
              resumed);
}

}  // namespace

Result<void> apply_save_state(World& world, ThreadManager& threads, const SaveStateSnapshotV1& s,
                              std::uint64_t code_size, const PackReader& reader) {
  VELK_TRY_VOID(check_version(s));
  VELK_TRY_VOID(threads.validate(s.vm, code_size));
  VELK_TRY_VOID_CONTEXT(check_version(s.audio.bgm), "apply BgmPlayerSnapshotV1");
  VELK_TRY_VOID_CONTEXT(check_version(s.audio.se), "apply SePlayerSnapshotV1");

  // Whatever can be refused goes first, the sounds checked before anything
  // changes: the players' files are probed, then the globals restored (their
  // restore can be refused by the table budget) and the scene applied (it
  // restores every image aside before it replaces anything). Only then do
  // the sounds change, which cannot fail. A refusal undoes the globals; no
  // sound was touched.
  VELK_TRY_VOID(check_audio(world, s.audio));
  Globals& globals = Globals::instance();
  std::vector<Variant> old_globals = globals.snapshot_non_volatile();
  VELK_TRY_VOID(globals.restore_non_volatile(s.globals_non_volatile));
  if (auto applied = world.motion_manager.apply_snapshot_v1(s.motion, reader); !applied) {
    put_back_globals(old_globals);
    return std::unexpected(std::move(applied).error().context("apply MotionManagerSnapshotV1"));
  }
  put_audio(world, s.audio);
  // A save holds no movie: nothing plays after a load. The movie that played
  // stops as MovieStop stops it, and its prims, restored drawn when the save
  // was made during a movie, are hidden and detached, as the idle player
  // keeps them.
  world.video_player_manager.stop(world);
  (void)threads.restore(s.vm, code_size);  // validated above
  restore_thread_waits(world, threads, s.motion.text);
  return {};
}

Result<void> load_save_state(World& world, ThreadManager& threads, std::span<const std::uint8_t> bytes,
                             std::uint64_t code_size, const PackReader& reader) {
  SaveStateSnapshotV1 state =
      VELK_TRY_CONTEXT(deserialize_save_state(bytes), "deserialize SaveStateSnapshotV1");
  return apply_save_state(world, threads, state, code_size, reader);
}

}  // namespace velk
