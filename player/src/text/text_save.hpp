// The text slots in a saved game: each slot's settings, printed text and
// typewriter state, and the read-text bitmap, copied out at a save and written
// back at a load. What a slot can rebuild (its tokens, surfaces and caches) is
// not saved.
//
// The thread waiting on a slot's reveal rides in the slot record's byte list,
// which the plain record leaves empty and a reader of the plain record skips:
// four bytes, little-endian, the waiting thread's id or kNoWaitingThread. A
// save writes them into every slot when some saved thread is suspended, so a
// load can tell a thread that waits on text from one whose wait was dropped
// (TextClear, a new print) and that stays suspended; files without them are
// loaded with their suspended threads resumed (save_state.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "subsystem/resources/text_snapshot.hpp"
#include "text/text_manager.hpp"

namespace velk {

inline constexpr std::uint32_t kNoWaitingThread = 0xFFFFFFFF;

TextManagerSnapshotV1 capture_text_snapshot(const TextManager& text);

// Writes into every slot record the thread waiting on the slot's reveal.
void record_text_waits(TextManagerSnapshotV1& record, const TextManager& text);
// Some slot record says which thread waits on it.
bool holds_text_waits(const TextManagerSnapshotV1& record);
// Every slot takes the wait its record holds (none without one); ids at or
// beyond `thread_count` name no thread and make no wait.
void restore_text_waits(TextManager& text, const TextManagerSnapshotV1& record, std::size_t thread_count);

// Applies a record that validate_text_snapshot accepted. Each slot takes the
// saved fields, is laid out again at the current text scale and tokenised
// again from its saved content; a reveal beyond the saved total is lowered to
// it. Waiting threads stay as they are.
void apply_text_snapshot(TextManager& text, const TextManagerSnapshotV1& record);

}  // namespace velk
