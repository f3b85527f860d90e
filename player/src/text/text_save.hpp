// The text slots in a saved game: each slot's settings, printed text and
// typewriter state, and the read-text bitmap, copied out at a save and written
// back at a load. What a slot can rebuild (its tokens, surfaces and caches) is
// not saved, nor the thread waiting on it.
#pragma once

#include "subsystem/resources/text_snapshot.hpp"
#include "text/text_manager.hpp"

namespace velk {

TextManagerSnapshotV1 capture_text_snapshot(const TextManager& text);

// Applies a record that validate_text_snapshot accepted. Each slot takes the
// saved fields, is laid out again at the current text scale and tokenised
// again from its saved content; a reveal beyond the saved total is lowered to
// it. Waiting threads stay as they are.
void apply_text_snapshot(TextManager& text, const TextManagerSnapshotV1& record);

}  // namespace velk
