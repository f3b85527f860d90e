// FFmpeg's libraries are loaded at the first call into them (see
// ffmpeg_loader.cpp); this loads them all now instead.
#pragma once

namespace velk {

// Loads FFmpeg's libraries that are not loaded yet (each is tried once; a
// failure is logged). Safe from any thread.
void load_ffmpeg_libraries();

}  // namespace velk
