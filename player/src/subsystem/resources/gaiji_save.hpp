// The gaiji images in a saved game: every registered (code, size) with its
// one-bit image, copied out at a save and rebuilt at a load.
#pragma once

#include <vector>

#include "subsystem/resources/graph_buff.hpp"
#include "subsystem/resources/text_snapshot.hpp"
#include "text/gaiji_store.hpp"
#include "utils/error.hpp"

namespace velk {

// The drawable mask of a graph holding a decoded one-bit image; an empty mask
// when the graph holds no image.
GaijiMask gaiji_mask_of(const GraphBuff& graph);

// One record per registered (code, size): codes in ascending byte order, sizes
// ascending within a code. Each image is stored as RGBA8 pixels (white, the
// mask as alpha) with an empty path.
std::vector<GaijiEntrySnapshotV1> capture_gaiji_snapshot(const GaijiStore& store);

// A store holding the saved entries, each image restored by the graph rule
// (pixels, or the path read through `reader`). The first failure is returned
// and no store is built, so the caller's store stays as it was.
Result<GaijiStore> restore_gaiji_store(const std::vector<GaijiEntrySnapshotV1>& records,
                                       const PackReader& reader);

}  // namespace velk
