/*
 * Builds the text record of a new text manager and checks a saved one before it is applied. The
 * check goes slot by slot, then to the read-text bitmap, and returns at the first fault it meets.
 */
#include "subsystem/resources/text_snapshot.hpp"

#include <algorithm>

namespace velk {

TextManagerSnapshotV1 fresh_text_snapshot() {
  TextManagerSnapshotV1 s;
  s.items.resize(kTextSlotCount);
  s.readed_text.assign(kReadTextWords, 0);
  return s;
}

Result<void> validate_text_snapshot(const TextManagerSnapshotV1& s) {
  for (std::size_t i = 0; i < s.items.size(); ++i) {
    const TextItemSnapshotV1& item = s.items[i];
    if (item.text.size() >= kMaxPrintedTextBytes || item.content.size() >= kMaxPrintedTextBytes) {
      return fail(ErrorKind::InvalidData, "text slot {}: printed text of {} bytes, at most {}", i,
                  std::max(item.text.size(), item.content.size()), kMaxPrintedTextBytes - 1);
    }
    // An index equal to the list's size passes, as it means no event is left; a slot with an empty
    // list therefore has 0 here.
    if (item.next_event > item.events.size()) {
      return fail(ErrorKind::InvalidData, "text slot {}: next event {} beyond its {} events", i,
                  item.next_event, item.events.size());
    }
  }
  if (s.readed_text.size() != kReadTextWords) {
    return fail(ErrorKind::InvalidData, "read-text bitmap holds {} words, expected {}", s.readed_text.size(),
                kReadTextWords);
  }
  return {};
}

}  // namespace velk
