// World: the whole game state of one run, and SharedWorld, the reader-writer
// lock around it that the main thread and the VM worker thread share.
//
// Every syscall handler receives the World for writing; the managers of each
// subsystem live inside it.
//
// Lock order: the World lock is the outermost lock. The script globals' mutex,
// the input spin lock and the prim and parts borrow cells are taken only
// inside it. Pack files are read with positional reads, under no lock.
//
// Threads and hand-offs: who owns what, and the one way each passes data on.
//
//   main ("frame")  SDL window and events, the GL context and the renderer,
//     the legacy dialog, save thumbnails and save writes (no writer thread).
//     Takes the World lock for each step of the frame (write to tick the
//     movie, take requests, update the scene and prepare it for the GPU; read
//     to look at it) and sends the VM its steps, holding no lock while it
//     waits for the reply.
//   "velk-vm"  the script VM (vm_worker): owns the ThreadManager and the
//     Parser. Gets commands over the VmCommandChannel (TickWithReply,
//     DissolveDoneWithReply), each answered on a std::promise/future while it
//     still holds the World write lock; the main thread waits on the future.
//   "velk-audio-dec"  the decode pool (DecodePool, at most as many as cores,
//     2 to 8): each takes the next turn of a playing sound (AudioEngine::start)
//     and decodes into its VoiceFeed (SPSC ring); a sound whose feed is full
//     is parked and handed back by the mixer, none holds a thread.
//     "velk-audio-strm": a live stream's sound (a WMV soundtrack, whose reads
//     wait for its writer) on a thread of its own, at most four.
//   "velk-audio-out"  the output: owns the mixer, reads every VoiceFeed,
//     takes VoiceControl commands (volume, pan, stop; published state is an
//     atomic) and the engine's started sounds only with try_lock, never waits.
//   WMV / MPEG decode threads (open_movie, detached): send MovieFrames over a
//     bounded Channel<MovieFrame> (the main thread's receive never blocks);
//     stopped through the shared DecodeControl (atomic stop flag).
//   MP4 decode thread (Mp4FrontEnd, joined on release): the same frame
//     channel and stop flag (DecodeControl); an atomic flag says it ended.
//   "wma-pcm-stream"  a WMV's soundtrack: writes PCM into a PcmStream (one
//     mutex, bounded 1 MiB); the audio engine's decode thread reads it through
//     a SharedAudioSource. Stops on the movie's DecodeControl.
//
// Other hand-offs: the VM (syscalls) and the main thread meet in the World,
// under its lock: request fields (window_mode_request,
// cursor_*_request, close_requested, the SaveManager's request flags,
// vm_halted) are set by one side and taken by the other. Process-wide
// singletons with a lock of their own (the script globals behind a spin
// lock, the legacy stores, the logger and its debug log ring) hold it only
// for one operation.
//
// Lock order (outer first): World lock, then the script globals, input spin
// lock, borrow cells, a legacy store or the audio engine lock.
// SharedAudioSource's mutex before its PcmStream's. The VM worker replies
// while it still holds the World write lock, so whoever waits on the reply
// must not hold the World lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "audio_player/channels.hpp"
#include "env_switches.hpp"
#include "script/nls.hpp"
#include "subsystem/resources/input_manager.hpp"
#include "subsystem/resources/motion_manager/mod.hpp"
#include "subsystem/resources/save_manager.hpp"
#include "subsystem/resources/text_manager.hpp"
#include "subsystem/resources/thread_manager.hpp"
#include "subsystem/resources/timer_manager.hpp"
#include "subsystem/resources/vfs.hpp"
#include "subsystem/resources/videoplayer/video_player_manager.hpp"
#include "text/font_registry.hpp"
#include "utils/error.hpp"
#include "velk_audio/audio_backend.hpp"

namespace velk {

class Scene;       // the application's scene interface (subsystem/orvik_scene)
struct AniCursor;  // one animated cursor (utils/ani)

// Map from cursor slot number to its loaded animated cursor.
using AniCursorTable = std::map<std::uint32_t, std::shared_ptr<AniCursor>>;

struct WindowModeRequest {
  std::uint32_t pending = 0;  // 0 or 1
  std::uint32_t mode = 0;
};

struct CursorWarpRequest {
  std::uint32_t pending = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const WindowSize&) const = default;
};

class World {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::uint8_t kCursorNoVisibleRequest = 2;
  static constexpr std::uint8_t kCursorNoIconRequest = 0xFF;

  // The start state (see the members).
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Members in this order; the comments give the start state.
  Vfs vfs;                                     // empty: no packs
  ThreadEventQueue thread_events;              // empty
  std::vector<HistoryEntry> history;           // empty
  HistoryEntry pending_history;                // name, content and voice absent
  std::map<std::uint8_t, std::uint8_t> flags;  // flag bytes (FlagSet / FlagGet); empty
  MotionManager motion_manager;
  FontRegistry font_registry;
  InputManager input_manager;
  TimerManager timer_manager;
  VideoPlayerManager video_player_manager;
  SaveManager save_manager;
  std::shared_ptr<Scene> pending_scene;  // none
  std::shared_ptr<AudioBackend> audio;   // shared with the two players
  SePlayer se_player;
  BgmPlayer bgm_player;
  AniCursorTable ani_cursors;             // empty
  HudThreadView hud_thread_view;          // empty, 0, 0
  WindowModeRequest window_mode_request;  // not pending, mode 0
  std::int32_t window_mode = 0;           // 0 windowed, 1 borderless, 2 exclusive
  bool exclusive_available = false;
  bool window_flag = true;
  WindowSize window_size;     // client area in physical pixels
  double scale_factor = 0.0;  // physical pixels per logical unit
  std::uint64_t frame_counter = 0;
  Clock::duration frame_delta{0};
  Clock::time_point frame_start;          // the time of World(), set again when the frame loop begins
  CursorWarpRequest cursor_warp_request;  // not pending
  std::uint8_t cursor_visible_request = kCursorNoVisibleRequest;  // 0 hide, 1 show, 2 none
  std::uint8_t cursor_icon_request = kCursorNoIconRequest;        // 0 arrow, 0xFF none
  std::uint32_t current_cursor_id = 0;
  std::uint32_t current_thread_id = 0;  // the thread whose instruction runs
  bool close_immediately = true;
  bool close_requested = false;
  bool exit_on_thread_end = false;
  std::uint32_t exit_watch_thread = 0;
  bool exit_thread_ended = false;
  bool vm_halted = false;  // while set the VM step runs no thread
  // The fault that stopped the script for good (an unknown opcode): set by the
  // VM worker, which then runs no more steps; the frame loop ends the program.
  std::optional<Error> vm_fault;
  // While set, the pooled motions move only below the custom root and the V3D
  // camera stands still; 0 at start.
  std::uint8_t gate = 0;
  // The random source of the snow effect; tests seed it.
  SnowRng snow_rng{std::random_device{}()};
  Nls nls = Nls::ShiftJIS;
  EnvSwitches env;  // read from the environment when the World is built
};

// The window's size in script units: each side divided by the integer part of
// `scale_factor`. Factors below 1 (and NaN) count as 1.
WindowSize scaled_window_size(const World& world);

// [SECTION] SharedWorld

class WorldWriteGuard {
 public:
  WorldWriteGuard(std::unique_lock<std::shared_mutex> lock, World& world)
      : lock_(std::move(lock)), world_(&world) {}
  World& operator*() const { return *world_; }
  World* operator->() const { return world_; }

 private:
  std::unique_lock<std::shared_mutex> lock_;
  World* world_;
};

class WorldReadGuard {
 public:
  WorldReadGuard(std::shared_lock<std::shared_mutex> lock, const World& world)
      : lock_(std::move(lock)), world_(&world) {}
  const World& operator*() const { return *world_; }
  const World* operator->() const { return world_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const World* world_;
};

// The shared handle to the locked World (copies share the same World).
//
// A C++ lock has no poisoned state: a handler that throws while the lock is
// held releases it during unwinding, and the next holder uses the World as the
// unwinding left it, which is what "ignores poisoning" asks.
class SharedWorld {
 public:
  explicit SharedWorld(std::unique_ptr<World> world);

  WorldWriteGuard write() const;
  WorldReadGuard read() const;
  // The read lock if it comes within `wait`, for work that must not wait
  // without bound (an end at once from inside another call); nothing when a
  // writer holds the World all that time, the calling thread too.
  std::optional<WorldReadGuard> try_read_for(std::chrono::steady_clock::duration wait) const;

  // Runs f(World&) under the write lock and returns its result.
  template <typename F>
  decltype(auto) with_write(F&& f) const {
    auto guard = write();
    return std::forward<F>(f)(*guard);
  }

 private:
  struct State {
    std::shared_mutex mutex;
    std::unique_ptr<World> world;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velk
