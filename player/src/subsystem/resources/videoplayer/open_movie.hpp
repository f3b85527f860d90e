// Opening a movie: the movie file is found as a plain file under the game
// directory or copied once out of the packs into .velk_cache/video, its
// extension picks the decoding path, its sound is prepared and its decode
// thread started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "subsystem/resources/vfs.hpp"
#include "subsystem/resources/videoplayer/movie_backend.hpp"
#include "subsystem/resources/videoplayer/picture_pool.hpp"
#include "velk_audio/audio_backend.hpp"

namespace velk {

struct MovieRequest {
  std::string_view path;  // inside the packs, "/"-separated
  const Vfs& vfs;
  std::shared_ptr<AudioBackend> audio;  // none for a layer effect
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool layer_effect = false;
  // Where the pictures' buffers come from and go back to; none: a pool of
  // the movie's own.
  SharedPicturePool pool;
};

enum class MovieContainer { Wmv, Mpeg, Mp4 };

// By the ASCII-lower-cased extension: wmv, asf; mpg, mpeg, m2v, vob, dat, ts,
// ps; anything else (or none) is MP4.
MovieContainer movie_container_for(const std::filesystem::path& file);

// The cache folder's name under the game directory.
inline constexpr std::string_view kMovieCacheDir = ".velk_cache/video";

// The host file holding the movie at `path`: the plain file under `base`, else
// the cache copy (made or refreshed from the packs). Paths that leave `base`,
// and entries that are not regular files, are refused before anything is
// read. A copy is written to a temporary file and renamed when complete.
Result<std::filesystem::path> locate_movie_file(const std::filesystem::path& base, std::string_view path,
                                                const Vfs& vfs);

// The movie under the game directory (app_base_path).
Result<std::unique_ptr<MovieBackend>> open_movie_backend(const MovieRequest& request);
Result<std::unique_ptr<MovieBackend>> open_movie_backend_in(const std::filesystem::path& base,
                                                            const MovieRequest& request);

}  // namespace velk
