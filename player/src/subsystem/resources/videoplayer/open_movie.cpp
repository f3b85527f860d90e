/*
 * Turns a movie path into a running MovieBackend. The path is reduced to a relative name and
 * looked up as a plain file; failing that, it is served from a cache copy whose size is checked
 * against the pack entry. The file's extension then picks one of three openers. The WMV and MPEG
 * openers start a detached decode thread, which shares a DecodeControl, a picture pool and a frame
 * channel with the backend, and open the sound after it; the MP4 opener starts an Mp4FrontEnd
 * first and then decodes the sound as a whole clip. A failure on the way comes back as one "movie"
 * load error.
 */
#include "subsystem/resources/videoplayer/open_movie.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base_path.hpp"
#include "subsystem/resources/videoplayer/channel_backend.hpp"
#include "subsystem/resources/videoplayer/movie_audio.hpp"
#include "subsystem/resources/videoplayer/mp4_backend.hpp"
#include "subsystem/resources/videoplayer/mpeg_decode_thread.hpp"
#include "subsystem/resources/videoplayer/wma_pcm_stream.hpp"
#include "subsystem/resources/videoplayer/wmv_decode_thread.hpp"
#include "utils/error.hpp"
#include "utils/ffmpeg_log.hpp"
#include "utils/file.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "velk::subsystem::resources::videoplayer::threaded";
constexpr std::size_t kCopyChunk = 65536;
// The stretch of an MPEG soundtrack decoded before the movie starts (its
// sound is heard from it while the rest is decoded, hundreds of times faster
// than it plays).
constexpr std::chrono::milliseconds kSoundtrackLead{200};

// [SECTION] The cache copy

// The movie path as relative folders and a file name ("." and empty
// components dropped).
Result<fs::path> cache_relative_name(std::string_view path) {
  // The split below drops only empty and "." components and has no handling of its own for "..",
  // so paths that leave the root have to be refused before it.
  if (path_escapes_root(path)) return fail("invalid vfs path for cache: {}", path);
  fs::path relative;
  std::size_t start = 0;
  // The bound is inclusive, and the last component sets start to size + 1, which ends the loop.
  // "a//./b.mpg" (10 characters) yields "a", "", "." and "b.mpg"; the last runs from 5 to 10,
  // start becomes 11, and the result is "a/b.mpg".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") relative /= std::string(component);
    start = end + 1;
  }
  // Reached for "", "/" or "./", where each component was dropped; without this check the cache
  // folder itself would be taken for the movie.
  if (relative.empty()) return fail("empty vfs path for cache: {}", path);
  return relative;
}

// Prefers the folder under `base` and falls back to one under the working directory when the first
// cannot be created, for example in a read-only game directory. A failure of the fallback is not
// reported here: copy_into_cache creates the parent folders again and returns that error.
fs::path cache_folder(const fs::path& base) {
  std::error_code ec;
  fs::path folder = base / std::string(kMovieCacheDir);
  fs::create_directories(folder, ec);
  if (!ec) return folder;
  fs::path cwd = fs::current_path(ec);
  // Here `ec` holds the outcome of current_path, not of the first create_directories; without a
  // working directory the relative "." is used.
  folder = (ec ? fs::path(".") : cwd) / std::string(kMovieCacheDir);
  fs::create_directories(folder, ec);
  return folder;
}

// Names the temporary beside the final file, so that the later rename stays inside one folder and
// never has to cross file systems. The process id and the time in nanoseconds keep simultaneous
// copies apart: "intro.mpg" becomes something like "intro.mpg.part_4321_1700000000000000000".
fs::path temporary_name(const fs::path& cached) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is clamped to 0.
  auto nanos =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  std::string name = cached.filename().string();
  if (name.empty()) name = "movie";
  return cached.parent_path() / fmt::format("{}.part_{}_{}", name, ::getpid(), nanos);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::unexpected<Error> io_failure(std::string context) {
  return std::unexpected(Error(std::strerror(errno), ErrorKind::Io).context(std::move(context)));
}

// Copies the whole stream into a new file at `tmp`; a failed copy removes it.
Result<void> copy_to_temporary(VfsStream& stream, const fs::path& tmp) {
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(tmp.c_str(), "wb"));
  if (!out) return io_failure(fmt::format("create cache tmp {}", tmp.string()));
  std::vector<std::uint8_t> buffer(kCopyChunk);
  // The copy runs in a lambda so that each early return inside it reaches the same cleanup below,
  // where the file is closed and a partial one removed.
  auto copy = [&]() -> Result<void> {
    std::uint64_t copied = 0;
    for (;;) {
      auto n = stream.reader.read(buffer);
      if (!n) return std::unexpected(std::move(n).error());
      // A read of zero bytes marks the end of the stream; whether it came at the right place is
      // decided after the loop.
      if (*n == 0) break;
      if (std::fwrite(buffer.data(), 1, *n, out.get()) != *n) return io_failure("write");
      copied += *n;
    }
    // The size has to match exactly, because cached_movie_file later judges a copy by its length
    // alone: a file of another size would be taken as stale and copied again at the next open.
    if (copied != stream.len)
      return fail(ErrorKind::EndOfFile, "the pack entry ended after {} of {} bytes", copied, stream.len);
    // stdio may still hold the last bytes, and fsync covers only what has reached the descriptor,
    // so the flush comes first. It also brings out write errors that buffering delayed, as
    // FileCloser does not report the result of fclose.
    if (std::fflush(out.get()) != 0) return io_failure("flush");
    ::fsync(::fileno(out.get()));
    return {};
  }();
  // Closes the file before it is removed here or renamed by copy_into_cache.
  out.reset();
  if (!copy) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return std::unexpected(
        std::move(copy).error().context(fmt::format("copy movie bytes to {}", tmp.string())));
  }
  return {};
}

// Writes the pack entry to `cached` through a temporary file and a rename.
Result<fs::path> copy_into_cache(VfsStream& stream, const fs::path& cached) {
  std::error_code ec;
  // The relative name may contain folders of its own, such as "op/intro.mpg", which cache_folder
  // has not created.
  fs::create_directories(cached.parent_path(), ec);
  if (ec)
    return std::unexpected(Error(ec.message(), ErrorKind::Io)
                               .context(fmt::format("create cache dir {}", cached.parent_path().string())));
  fs::path tmp = temporary_name(cached);
  VELK_TRY_VOID(copy_to_temporary(stream, tmp));
  fs::rename(tmp, cached, ec);
  if (!ec) return cached;
  // A separate code for the cleanup calls keeps the rename's error in `ec` for the messages below.
  // The temporary is removed in either case; an entry standing at `cached` is then used in place
  // of this copy, and only its absence is an error.
  std::error_code ignored;
  bool exists_now = fs::exists(cached, ignored);
  fs::remove(tmp, ignored);
  if (exists_now) {
    VELK_DEBUG(kTarget, "Movie cache race: {} already exists ({})", cached.string(), ec.message());
    return cached;
  }
  return fail(ErrorKind::Io, "rename cache tmp {} -> {}: {}", tmp.string(), cached.string(), ec.message());
}

Result<fs::path> cached_movie_file(const fs::path& base, std::string_view path, const fs::path& relative,
                                   const Vfs& vfs) {
  fs::path cached = resolve_ignoring_case(cache_folder(base), relative.generic_string());
  // Opened before the cached copy is examined because its length decides whether that copy is
  // stale. A failure is held back, not returned: a copy made earlier still plays when the packs no
  // longer provide the entry.
  auto stream = vfs.open_stream(relative.generic_string());
  std::error_code ec;
  auto status = fs::status(cached, ec);
  if (fs::exists(status)) {
    if (!fs::is_regular_file(status))
      return fail("movie cache entry is not a regular file: {}", cached.string());
    // An existing copy wins unless the pack entry now has another size.
    auto size = fs::file_size(cached, ec);
    // The test of `stream` comes first, as it guards the read of its length. A 1000-byte copy is
    // returned for a 1000-byte entry and replaced for a 1200-byte one; a copy whose size cannot be
    // read is replaced too.
    if (!stream || (!ec && size == stream->len)) return cached;
    VELK_DEBUG(kTarget, "Movie cache: replacing stale copy {} ({} bytes, pack entry {} bytes)",
               cached.string(), size, stream->len);
  }
  if (!stream)
    return std::unexpected(std::move(stream).error().context(fmt::format("vfs.open_stream({})", path)));
  return copy_into_cache(*stream, cached);
}

// [SECTION] Decoding paths

// Starts a movie's decode thread. When it cannot start, the movie's other
// threads are stopped and its sound closed: the movie does not open.
Result<void> start_decode_thread(void (*body)(DecodeThreadStart), DecodeThreadStart start,
                                 MovieSoundState& sound) {
  // Kept aside because `start` is moved into the thread's arguments and may already be empty when
  // the constructor throws.
  SharedDecodeControl control = start.control;
  try {
    // The thread is detached, so nothing joins it: it owns its DecodeThreadStart, and the shared
    // control is the means to stop it.
    std::thread(body, std::move(start)).detach();
  } catch (const std::system_error& e) {
    control->stop();
    sound.close();
    return fail("start movie decode thread: {}", e.what());
  }
  return {};
}

MovieSoundState movie_sound(const MovieRequest& request) {
  MovieSoundState sound;
  sound.audio = request.audio;
  return sound;
}

// The picture decoder starts first: its first picture comes while the sound
// is opened or decoded here, and the open's wait for it (VideoPlayerManager)
// is the shorter.
Result<std::unique_ptr<MovieBackend>> open_wmv(const MovieRequest& request, const fs::path& file) {
  auto control = std::make_shared<DecodeControl>();
  MovieSoundState sound = movie_sound(request);
  auto [sender, receiver] = make_channel<MovieFrame>(kMovieChannelFrames);
  // The same pool goes to the decode thread and to the backend, so buffers recycled by the one can
  // be taken by the other. A pool from the request outlives this movie; one made here belongs to
  // it alone.
  SharedPicturePool pool = request.pool ? request.pool : std::make_shared<PicturePool>();
  VELK_TRY_VOID(start_decode_thread(
      wmv_decode_thread,
      DecodeThreadStart{std::move(sender), file, control, request.width, request.height, pool}, sound));
  // A layer effect gets no sound at all. Otherwise a live stream is tried where the audio backend
  // supports one, and the whole clip is decoded when it does not or when the stream fails to
  // start, so only one of pcm_stream and pending_clip is filled.
  if (!request.layer_effect) {
    if (!request.audio) {
      VELK_WARN_REPEATED(kTarget, "WMV movie audio decode skipped: no AudioManager");
    } else if (request.audio->supports_stream()) {
      auto stream = start_wma_stream(*request.audio, file, control);
      if (stream) {
        sound.pcm_stream.emplace(std::move(*stream));
      } else {
        VELK_WARN_REPEATED(kTarget, "WMV audio streaming failed; using whole-clip decode: {:#}",
                           stream.error());
        sound.pending_clip = decode_wmv_audio_clip(file);
      }
    } else {
      sound.pending_clip = decode_wmv_audio_clip(file);
    }
  }
  return std::make_unique<WmvBackend>(std::move(receiver), std::move(control), std::move(sound),
                                      request.width, request.height, std::move(pool));
}

// An MPEG soundtrack where the engine takes a live stream: its first stretch
// is decoded here, and the rest once the movie has started (finish_open),
// still in the open's call. Nothing (logged) when it has no sound.
void open_mpeg_soundtrack(AudioBackend& audio, const fs::path& file, MovieSoundState& sound) {
  std::shared_ptr<MpegSoundtrack> track = MpegSoundtrack::open(file);
  if (!track) return;
  track->decode_for(kSoundtrackLead);
  std::optional<PcmStreamReader> reader = track->take_reader();
  if (!reader) return;
  // Its reads wait only while the rest is decoded, in this call, far faster
  // than the sound plays.
  auto kept = load_movie_stream(audio, std::move(*reader), SharedAudioSource::Reads::Brief);
  if (!kept) {
    VELK_WARN_REPEATED(kTarget, "Movie audio could not be played: {}", kept.error());
    return;
  }
  sound.pcm_stream.emplace(std::move(*kept));
  // The lambda holds the track by shared pointer, which keeps the decoder alive after this
  // function returns, until the remaining sound has been decoded.
  sound.rest_of_decode = [track] { track->decode_rest(); };
}

// Follows the order of open_wmv, pictures before sound. With live streams only the soundtrack's
// lead is decoded before the backend is returned; without them the whole clip is decoded first.
Result<std::unique_ptr<MovieBackend>> open_mpeg(const MovieRequest& request, const fs::path& file) {
  MovieSoundState sound = movie_sound(request);
  auto control = std::make_shared<DecodeControl>();
  auto [sender, receiver] = make_channel<MovieFrame>(kMovieChannelFrames);
  SharedPicturePool pool = request.pool ? request.pool : std::make_shared<PicturePool>();
  VELK_TRY_VOID(start_decode_thread(
      mpeg_decode_thread,
      DecodeThreadStart{std::move(sender), file, control, request.width, request.height, pool}, sound));
  if (!request.layer_effect) {
    if (!request.audio)
      VELK_WARN_REPEATED(kTarget, "MPEG movie audio decode skipped: no AudioManager");
    else if (request.audio->supports_stream())
      open_mpeg_soundtrack(*request.audio, file, sound);
    else
      sound.pending_clip = decode_mpeg_audio_clip(file);
  }
  return std::make_unique<MpegBackend>(std::move(receiver), std::move(control), std::move(sound),
                                       request.width, request.height, std::move(pool));
}

// Unlike the other two openers, this one uses neither the request's size nor its pool, and it
// prepares the sound as a whole clip even where live streams are supported. The decoder
// configuration is read first, since Mp4FrontEnd::start takes it over.
Result<std::unique_ptr<MovieBackend>> open_mp4(const MovieRequest& request, const fs::path& file) {
  Mp4FrontEndOptions options;
  auto config = read_mp4_decoder_config(file, options);
  if (!config)
    return std::unexpected(std::move(config)
                               .error()
                               .context("open mp4 source for config")
                               .context(fmt::format("Mp4FrontEnd::open({})", file.string())));
  std::unique_ptr<Mp4FrontEnd> front_end = VELK_TRY(Mp4FrontEnd::start(file, std::move(*config), options));
  MovieSoundState sound = movie_sound(request);
  if (!request.layer_effect) {
    if (!request.audio)
      VELK_WARN_REPEATED(kTarget, "Movie audio decode skipped: no AudioManager");
    else
      sound.pending_clip = decode_mp4_audio_clip(file);
  }
  return std::make_unique<Mp4Backend>(std::move(front_end), std::move(sound));
}

}  // namespace

MovieContainer movie_container_for(const fs::path& file) {
  std::string name = file.filename().string();
  std::size_t dot = name.rfind('.');
  // A dot at position 0 starts a hidden file's name, not an extension. "Intro.WMV" gives "wmv",
  // while ".mpg" and "clip." both give an empty extension and so fall through to MP4.
  std::string ext = dot == std::string::npos || dot == 0 ? std::string() : ascii_lower(name.substr(dot + 1));
  if (ext == "wmv" || ext == "asf") return MovieContainer::Wmv;
  for (const char* mpeg : {"mpg", "mpeg", "m2v", "vob", "dat", "ts", "ps"})
    if (ext == mpeg) return MovieContainer::Mpeg;
  return MovieContainer::Mp4;
}

Result<fs::path> locate_movie_file(const fs::path& base, std::string_view path, const Vfs& vfs) {
  if (path_escapes_root(path)) return fail("movie path leaves the game directory: {}", path);
  fs::path relative = VELK_TRY(cache_relative_name(path));
  fs::path direct = resolve_ignoring_case(base, relative.generic_string());
  std::error_code ec;
  auto status = fs::status(direct, ec);
  // A status that cannot be determined counts as not existing, so the lookup goes on to the cache
  // and the packs. A plain file found here wins over both.
  if (fs::exists(status)) {
    if (!fs::is_regular_file(status)) return fail("movie path is not a regular file: {}", direct.string());
    return direct;
  }
  return cached_movie_file(base, path, relative, vfs);
}

Result<std::unique_ptr<MovieBackend>> open_movie_backend(const MovieRequest& request) {
  return open_movie_backend_in(app_base_path(), request);
}

Result<std::unique_ptr<MovieBackend>> open_movie_backend_in(const fs::path& base,
                                                            const MovieRequest& request) {
  // The MPEG and MP4 paths decode their sound (and MP4 its pictures) with FFmpeg.
  route_ffmpeg_log();
  // VELK_TRY and the openers return from this lambda, not from the function, so that each failure
  // passes through the single load_failed call below.
  auto opened = [&]() -> Result<std::unique_ptr<MovieBackend>> {
    fs::path file = VELK_TRY(locate_movie_file(base, request.path, request.vfs));
    switch (movie_container_for(file)) {
      case MovieContainer::Wmv:
        return open_wmv(request, file);
      case MovieContainer::Mpeg:
        return open_mpeg(request, file);
      case MovieContainer::Mp4:
        break;
    }
    return open_mp4(request, file);
  }();
  if (!opened)
    return std::unexpected(request.vfs.load_failed("movie", request.path, std::move(opened).error()));
  return opened;
}

}  // namespace velk
