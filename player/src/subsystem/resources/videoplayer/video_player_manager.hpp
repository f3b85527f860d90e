// VideoPlayerManager: the World's movie slot (one movie at a time, drawn
// through graph 4063 and prims 4094 and 4095).
//
// FIXME-MOVIE: start state only; the backends, tick and stop come with movie
// playback.
#pragma once

namespace velk {

class VideoPlayerManager {
 public:
  bool has_backend() const { return false; }

  bool playing = false;
  bool layer = false;
};

}  // namespace velk
