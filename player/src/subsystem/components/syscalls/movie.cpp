// Movie, MoviePlay, MovieState and MovieStop: the script's door to the movie
// player.
#include <string>
#include <vector>

#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/world.hpp"
#include "utils/file.hpp"
#include "utils/logger.hpp"

namespace velk {
namespace {

// Turns script calls into requests to the world's video player manager. A start builds the list of
// names to try, normalises each and hands it over until one plays; the script gets true then, or
// Nil when the path is not text or no name starts. State and stop calls go to the same manager,
// and no state is kept here between calls.
constexpr const char* kTarget = "velk::subsystem::components::syscalls::movie";

// The paths tried in order: a WMV or MPEG name is followed by the same name
// with the extension .mp4.
std::vector<std::string> movie_candidates(const std::string& path) {
  std::string lower = ascii_lower(path);
  for (const char* ext : {".wmv", ".asf", ".mpg", ".mpeg", ".m2v", ".ts", ".ps", ".vob", ".dat"}) {
    if (!lower.ends_with(ext)) continue;
    // The lower-case copy serves only the match, so the stem keeps its case: "mov/OP.WMV" gives
    // "mov/OP.mp4" as the second candidate.
    std::string mp4 = path.substr(0, path.rfind('.')) + ".mp4";
    if (mp4 == path) return {path};
    return {path, mp4};
  }
  return {path};
}

std::string normalise_movie_path(std::string path) {
  // Backslashes go first so that a leading ".\" is stripped too: ".\mov\op.wmv" becomes
  // "mov/op.wmv". Only one such prefix is removed.
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.size() > 1 && path.starts_with("./")) path.erase(0, 2);
  return path;
}

}  // namespace

Variant start_movie(World& world, const Variant& path_arg, const Variant& flag_arg) {
  if (!path_arg.is_text()) return Variant::nil();
  const std::string& path = path_arg.text();
  // Only a Nil flag selects the layer effect, which is given no audio backend; even Int 0 counts
  // as a flag and passes world.audio.
  bool layer_effect = flag_arg.is_nil();
  VELK_INFO(kTarget, "MoviePlay: path={} flag={} is_layer_effect={}", path, flag_arg.debug(), layer_effect);
  VELK_INFO(kTarget, "Movie: path={} layer_effect={}", debug_quote(path), layer_effect);
  WindowSize size = scaled_window_size(world);
  std::shared_ptr<AudioBackend> audio = layer_effect ? nullptr : world.audio;
  for (const std::string& candidate : movie_candidates(path)) {
    std::string normalised = normalise_movie_path(candidate);
    MovieRequest request{normalised, world.vfs, audio, size.width, size.height, layer_effect, {}};
    auto played = world.video_player_manager.play(request, world);
    if (played) return Variant::truth();
    // A failed candidate is logged at debug level only and the loop goes on, so the script cannot
    // tell why a start returned Nil.
    VELK_DEBUG(kTarget, "Movie: start failed for {} (orig {}): {:#}", normalised, path, played.error());
  }
  return Variant::nil();
}

namespace {

Result<Variant> movie(World& world, SyscallArgs args) {
  return start_movie(world, syscall_arg(args, 0), syscall_arg(args, 1));
}

Result<Variant> movie_state(World& world, SyscallArgs args) {
  const Variant& query = syscall_arg(args, 0);
  if (!query.is_int()) return Variant::nil();
  switch (query.as_int()) {
    case 0:
      return Variant::from_bool(world.video_player_manager.playing());
    case 1:
      return Variant::from_bool(!world.video_player_manager.playing());
    default:
      return Variant::nil();
  }
}

Result<Variant> movie_stop(World& world, SyscallArgs) {
  world.video_player_manager.stop(world);
  // Cleared on every call, whether or not a movie was playing.
  world.vm_halted = false;
  return Variant::nil();
}

}  // namespace

void register_movie_syscalls(SyscallRegistry& registry) {
  registry.add("Movie", movie);
  registry.add("MoviePlay", movie);
  registry.add("MovieState", movie_state);
  registry.add("MovieStop", movie_stop);
}

}  // namespace velk
