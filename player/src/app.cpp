// The application object and its frame loop.
//
// Index:
//   [SECTION] Start-up form (App::create, App::with_vfs)
//   [SECTION] Running form
//   [SECTION] Build
//   [SECTION] Event routing
//   [SECTION] The frame
//   [SECTION] Window modes
//   [SECTION] Run and drop
//
// The animated cursors (ani_cursors) and the scripted test input
// (scripted_input) have files of their own.
#include "app.hpp"

#include <SDL.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ani_cursors.hpp"
#include "audio_player/audio_setup.hpp"
#include "base_path.hpp"
#include "debug_ui/hud.hpp"
#include "debug_ui/log_ring.hpp"
#include "display/display_guard.hpp"
#include "display/lost_display.hpp"
#include "display/video_driver.hpp"
#include "exit_confirm_ui.hpp"
#include "host_api/native_fs.hpp"
#include "rendering/frame_renderer.hpp"
#include "save_frame_steps.hpp"
#include "script/globals.hpp"
#include "scripted_input.hpp"
#include "subsystem/components/syscalls/exit.hpp"
#include "subsystem/event_handler.hpp"
#include "subsystem/resources/motion_manager/motion_steps.hpp"
#include "subsystem/resources/text_steps.hpp"
#include "subsystem/resources/videoplayer/movie_steps.hpp"
#include "subsystem/resources/window.hpp"
#include "subsystem/save/save_startup.hpp"
#include "text/shared_fontconfig.hpp"
#include "utils/ffmpeg_log.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"
#include "utils/std_streams.hpp"
#include "velk_audio/audio_engine_backend.hpp"
#include "velk_render/gpu_context.hpp"
#include "velk_render/gpu_counters.hpp"
#include "vm_step_wait.hpp"
#include "vm_worker/vm_worker.hpp"

namespace velk {
namespace {

constexpr const char* kTarget = "velk::app";
// How long an end on a lost display waits for the World to write the global
// save file: a script step ends within moments.
constexpr std::chrono::milliseconds kLostDisplaySaveWait{2000};

std::string_view hint_text(const char* name) {
  const char* value = SDL_GetHint(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

// [SECTION] Start-up form (App::create, App::with_vfs)

App App::create(AppConfig config) {
  init_logger(config.logger_config);
  // Until the window's display is known (RunningApp::build).
  hold_log_output();
  route_ffmpeg_log();
  VELK_INFO(kTarget, "Starting the app, with the following configuration \\n {:?}", config);
  App app;
  app.config = std::move(config);
  // The audio engine opens the sound device when the window is built, once
  // there is a display to play on (RunningApp::build).
  app.world = std::make_unique<World>();
  return app;
}

Result<App> App::with_vfs(App app, Nls nls) {
  Vfs vfs = VELK_TRY(Vfs::create(nls));
  app.world->vfs = std::move(vfs);
  app.world->save_manager.storage = std::make_shared<NativeFs>(app_base_path());
  // The frames do not wait on the disk.
  app.save_writer = app.world->save_manager.use_background_writes(
      std::chrono::milliseconds(EnvSwitches::from_env().save_write_delay_ms));
  return app;
}

// [SECTION] Running form

namespace {

class RunningApp {
 public:
  explicit RunningApp(App& app) : app_(app) {}
  ~RunningApp();

  Result<void> build();
  Result<void> loop();
  // True once a VM step never ended and a close request came: the worker still
  // holds the World lock, so nothing may take it any more.
  bool vm_stuck() const { return vm_stuck_; }
  // True when build stopped because there is no display to show the game on.
  bool no_display() const { return no_display_; }

 private:
  void handle_event(const SDL_Event& event);
  bool about_to_wait();
  void redraw();
  // The frame's steps, in the order redraw calls them.
  void report_memory();
  void take_requests();
  FrameTime begin_frame();
  void advance_clock(World& world, FrameTime& frame);
  bool run_vm_step(const FrameTime& frame);
  template <typename T>
  bool wait_for_step(std::optional<std::future<T>> reply);
  void update_scene(const FrameTime& frame);
  void install_pending_scene();
  void render_frame();
  void warm_up_if_time_to_spare();
  void prepare_frame();
  void draw_frame();
  bool game_held() const;
  void render_hud_frame();
  void request_close();
  void apply_window_mode_request();
  void apply_cursor();
  float ui_scale() const;
  std::pair<std::uint32_t, std::uint32_t> surface_size() const;
  void push_scripted_input();

  App& app_;
  SDL_Window* window_ = nullptr;
  std::unique_ptr<rendering::FrameRenderer> renderer_;
  std::unique_ptr<DebugHud> hud_;  // test mode only
  EnvSwitches env_;
  std::uint64_t last_frame_ticks_ = 0;
  std::optional<SharedWorld> shared_;
  std::optional<VmCommandSender> sender_;
  double scale_factor_ = 1.0;
  bool legacy_close_mode_ = false;
  bool exit_requested_ = false;
  std::uint64_t frame_index_ = 0;
  std::uint64_t last_frame_ms_ = 0;
  std::chrono::steady_clock::time_point redraw_start_;
  std::chrono::steady_clock::duration frame_work_{};  // up to the present: no wait for the display
  std::int32_t last_fullscreen_kind_ = 1;
  std::optional<SavedGeometry> saved_geometry_;
  DissolveWatch dissolve_watch_;
  bool dissolve_ended_ = false;  // this frame, before the VM step
  // The time of a frame whose own step was put off to the next frame, which
  // passes it on with its own, and that frame's input with its own too.
  std::optional<std::uint64_t> deferred_step_ms_;
  bool vm_stuck_ = false;
  bool no_display_ = false;
  std::chrono::steady_clock::duration stuck_step_ran_{0};
  SaveFrameSteps save_steps_;
  // Set when the global save file could not be loaded, so the drop keeps the
  // user's file instead of overwriting it with defaults.
  bool global_save_load_failed_ = false;
  ScriptedInput scripted_;
  std::uint32_t mem_report_counter_ = 0;
  std::unique_ptr<ExitConfirmUi> exit_confirm_;
  std::unique_ptr<ExitConfirmOverlay> exit_overlay_;
  std::thread sound_preparation_;  // loads FFmpeg; joined at the drop
  bool movies_ = false;            // the script names a Movie syscall
  std::thread font_preparation_;   // loads fontconfig; joined before the font scan
};

void RunningApp::apply_cursor() {
  velk::apply_cursor(*shared_, window_, app_.virtual_width, app_.virtual_height);
}

// [SECTION] Build

Result<void> RunningApp::build() {
  // SIGINT and SIGTERM keep ending velk at once (utils/end_signals): SDL
  // would turn them into a quit event, which a game with the exit-confirm
  // dialog answers with the dialog, so the process could not be stopped.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // fontconfig reads its configuration and font caches (tens of
  // milliseconds) while the window and the renderer are built; the font scan
  // below then finds it loaded.
  try {
    font_preparation_ = std::thread([] {
      pthread_setname_np(pthread_self(), "velk-font-load");
      shared_fontconfig();
    });
  } catch (const std::system_error&) {
    // No thread to spare: the font scan loads it.
  }
  // SDL's start on the display and every wait of the start after it (the
  // window, its GL context) are guarded: a display that does not answer
  // never holds velk without a line, nor for ever (display_guard).
  const std::string asked(hint_text(SDL_HINT_VIDEODRIVER));
  const char* display = std::getenv("DISPLAY");
  const char* wayland_display = std::getenv("WAYLAND_DISPLAY");
  DisplayGuard display_guard(asked, display, wayland_display, std::getenv("XDG_RUNTIME_DIR"));
  // A DISPLAY that names no X display never reaches Xlib, which reads some
  // such names as another display's, or crashes on them: SDL tries its other
  // drivers only.
  std::vector<std::string> drivers;
  for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) drivers.emplace_back(SDL_GetVideoDriver(i));
  const std::optional<std::string> without_x11 = drivers_without_x11(asked, display, drivers);
  const bool tried = !without_x11 || !without_x11->empty();
  if (without_x11 && tried)
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, without_x11->c_str(), SDL_HINT_OVERRIDE);
  const int initialised = tried ? SDL_Init(SDL_INIT_VIDEO) : -1;
  if (without_x11 && tried) SDL_ResetHint(SDL_HINT_VIDEODRIVER);
  const std::string sdl_error = tried && initialised != 0 ? std::string(SDL_GetError()) : std::string();
  display_guard.sdl_returned(initialised == 0 ? SDL_GetCurrentVideoDriver() : "");
  const std::optional<DisplayProbe> x_answer = display_guard.x_answer();
  const std::optional<DisplayProbe> wayland_answer = display_guard.wayland_answer();
  const DisplayProbe* x_known = x_answer ? &*x_answer : nullptr;
  const DisplayProbe* wayland_known = wayland_answer ? &*wayland_answer : nullptr;
  // No driver that shows the game: one line that names each display and
  // what its server said; the window libraries' own words would only repeat
  // it.
  Result<void> shown = initialised == 0
                           ? check_video_driver(SDL_GetCurrentVideoDriver(), asked, display, wayland_display,
                                                x_known, wayland_known)
                           : std::unexpected(no_driver_error(asked, sdl_error, display, wayland_display,
                                                             x_known, wayland_known));
  if (!shown) {
    no_display_ = true;
    release_log_output(false);
    display_guard.drop_error_output();
    return std::unexpected(std::move(shown).error());
  }
  release_log_output(true);
  display_guard.pass_on_error_output();
  // The sound device is opened once there is a display: without one, the
  // message that says so is not buried under the sound libraries' own lines.
  // A script that uses sound has the device's output made and FFmpeg loaded
  // while the window and the renderer are built.
  use_audio_backend(*app_.world, AudioEngineBackend::create());
  if (app_.parser) {
    sound_preparation_ = prepare_sound(*app_.world, app_.parser->syscalls());
    movies_ = script_uses_movies(app_.parser->syscalls());
  }
  if (!app_.config.window_config) return fail("The window configuration has not been found");
  const WindowConfig& wc = *app_.config.window_config;
  Uint32 flags = SDL_WINDOW_ALLOW_HIGHDPI;
  flags |= wc.visibility ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN;
  if (wc.always_on_top) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
  if (!wc.decorations) flags |= SDL_WINDOW_BORDERLESS;
  if (wc.maximized) flags |= SDL_WINDOW_MAXIMIZED;
  if (wc.resizable) flags |= SDL_WINDOW_RESIZABLE;
  flags |= SDL_WINDOW_OPENGL;
  render::set_gl_window_attributes();
  // Every click reaches velk, which decides which one activated the window
  // (InputManager): SDL itself drops a click read with the focus gain, as one
  // given while velk starts is.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  int w = wc.dimensions ? int(wc.dimensions->first) : 1024;
  int h = wc.dimensions ? int(wc.dimensions->second) : 768;
  window_ = SDL_CreateWindow(app_.config.app_name.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                             w, h, flags);
  if (window_ == nullptr)
    return std::unexpected(
        Error(SDL_GetError()).context("An error occured while building the main game window"));
  end_on_lost_display(SDL_GetCurrentVideoDriver(), std::getenv("DISPLAY"));
  if (wc.min_dimensions)
    SDL_SetWindowMinimumSize(window_, int(wc.min_dimensions->first), int(wc.min_dimensions->second));
  if (wc.max_dimensions)
    SDL_SetWindowMaximumSize(window_, int(wc.max_dimensions->first), int(wc.max_dimensions->second));

  World& world = *app_.world;
  env_ = world.env;
  world.exclusive_available =
      find_exclusive_video_mode(window_, app_.virtual_width, app_.virtual_height).has_value();
  renderer_ = VELK_TRY(rendering::FrameRenderer::create(window_, app_.virtual_width, app_.virtual_height));
  if (env_.test_mode) {
    // The hidden "velk HUD" window, the main window's client size, with a GL
    // context that shares the renderer's textures; F2 shows it.
    auto [sw, sh] = surface_size();
    hud_ = VELK_TRY(DebugHud::create(int(std::max(sw, 1u)), int(std::max(sh, 1u)), LogRing::instance()));
  }
  const Parser& parser = *app_.parser;
  Globals::instance().init(parser.non_volatile_global_count(), parser.volatile_global_count());
  if (font_preparation_.joinable()) font_preparation_.join();
  if (auto fonts = scan_fonts(world); !fonts) return std::unexpected(std::move(fonts).error());
  remove_interrupted_writes(world);
  global_save_load_failed_ = !load_global_save(world);
  app_.thread_manager.start_thread(0, parser.entry_point());
  world.nls = parser.nls();
  world.ani_cursors = load_ani_cursor_table(env_);
  legacy_close_mode_ = std::any_of(parser.syscalls().begin(), parser.syscalls().end(),
                                   [](const SyscallEntry& e) { return e.name == "ConfigEtc"; });
  shared_.emplace(std::move(app_.world));
  // A lost display ends velk at once: the global save file is written first,
  // as the drop would (and likewise not over a file that did not load).
  if (!global_save_load_failed_) {
    before_end_on_lost_display(
        [shared = *shared_] { write_global_save_in_time(shared, kLostDisplaySaveWait); });
  }
  VmWorker worker =
      VELK_TRY(spawn_vm_worker(*shared_, std::move(*app_.parser), std::move(app_.thread_manager)));
  app_.parser.reset();
  sender_.emplace(worker.sender);
  save_steps_.create_dialog(renderer_->state().gpu(), legacy_dialog_font(*shared_));
  {
    // The dialogs draw with the registry's face of id -2 (MS Gothic).
    exit_confirm_ = std::make_unique<ExitConfirmUi>(
        std::make_shared<UiFont>(shared_->read()->font_registry.resolve_font(-2)));
    exit_overlay_ = ExitConfirmOverlay::create(renderer_->state().gpu());
  }
  scale_factor_ = 1.0;
  SharedPicturePool pictures;
  std::size_t picture_bytes = 0;
  {
    int lw = 0;
    SDL_GetWindowSize(window_, &lw, nullptr);
    auto [pw, ph] = surface_size();
    if (lw > 0) scale_factor_ = double(pw) / double(lw);
    auto guard = shared_->write();
    guard->scale_factor = scale_factor_;
    guard->cursor_warp_request = {};
    guard->cursor_visible_request = World::kCursorNoVisibleRequest;
    guard->cursor_icon_request = World::kCursorNoIconRequest;
    guard->window_size = WindowSize{pw, ph};
    VELK_INFO(kTarget, "main window \"{}\" {}x{}", SDL_GetWindowTitle(window_), pw, ph);
    if (movies_) {
      // A movie's pictures are converted at the window's size: the first one
      // gets a buffer mapped now (outside the lock).
      const WindowSize movie = scaled_window_size(*guard);
      pictures = guard->video_player_manager.picture_pool();
      picture_bytes = std::size_t{movie.width} * movie.height * 4;
    }
  }
  if (pictures) pictures->prepare(picture_bytes);
  {
    auto guard = shared_->write();
    if (app_.scene) app_.scene->enter(*guard);
    choose_start_cursor(*guard);
  }
  apply_cursor();
  scripted_ = ScriptedInput::load(env_.input_script, SDL_GetWindowID(window_));
  for (const std::string& error : scripted_.errors()) VELK_ERROR(kTarget, "{}", error);
  return {};
}

std::pair<std::uint32_t, std::uint32_t> RunningApp::surface_size() const {
  int w = 0, h = 0;
  if (window_) SDL_GetWindowSizeInPixels(window_, &w, &h);
  return {std::uint32_t(std::max(w, 0)), std::uint32_t(std::max(h, 0))};
}

float RunningApp::ui_scale() const {
  if (window_) return std::max(1.0f, float(scale_factor_));
  float f = float(scale_factor_);
  return std::isfinite(f) ? std::max(f, 1.0f) : 1.0f;
}

// [SECTION] Event routing

void RunningApp::request_close() {
  if (legacy_close_mode_ && exit_confirm_) {
    exit_confirm_->open();
    return;
  }
  auto world = shared_->write();
  if (world->close_immediately)
    exit_requested_ = true;
  else
    world->close_requested = true;
}

void RunningApp::handle_event(const SDL_Event& event) {
  if (event.type == SDL_QUIT) {
    request_close();
    return;
  }
  Uint32 main_id = SDL_GetWindowID(window_);
  Uint32 event_window = 0;
  switch (event.type) {
    case SDL_WINDOWEVENT:
      event_window = event.window.windowID;
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      event_window = event.key.windowID;
      break;
    case SDL_MOUSEMOTION:
      event_window = event.motion.windowID;
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      event_window = event.button.windowID;
      break;
    case SDL_MOUSEWHEEL:
      event_window = event.wheel.windowID;
      break;
    default:
      return;
  }
  if (hud_ != nullptr && event_window == hud_->window_id()) {
    // Close hides it; pointer, wheel and left button are kept for the GUI,
    // which takes them only when VELK_HUD_INPUT is "1".
    hud_->handle_event(event);
    return;
  }
  if (event_window != main_id) return;

  if (event.type == SDL_WINDOWEVENT) {
    if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
      auto [pw, ph] = surface_size();
      shared_->write()->window_size = WindowSize{pw, ph};
      renderer_->configure_surface(std::max(pw, 1u), std::max(ph, 1u));
    } else if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
      request_close();
    }
  } else if (event.type == SDL_KEYDOWN && event.key.repeat == 0 && !game_held()) {
    if (event.key.keysym.scancode == SDL_SCANCODE_F11) {
      auto world = shared_->write();
      std::int32_t m;
      if (world->window_mode == 1 || world->window_mode == 2)
        m = 0;
      else if (last_fullscreen_kind_ == 1 || last_fullscreen_kind_ == 2)
        m = last_fullscreen_kind_;
      else
        m = 1;
      world->window_mode = m;
      world->window_mode_request = WindowModeRequest{1, std::uint32_t(m)};
    } else if (event.key.keysym.scancode == SDL_SCANCODE_F2 && hud_ != nullptr) {
      hud_->toggle();
    }
  }
  // Forwarding: ExitConfirmUi::handle_key first, the save dialog next; then the
  // input manager.
  auto [pw, ph] = surface_size();
  int lw = 0;
  SDL_GetWindowSize(window_, &lw, nullptr);
  double ratio = lw > 0 ? double(pw) / double(lw) : 1.0;
  if (exit_confirm_) {
    SDL_Event physical = event;  // the dialog maps surface (physical) pixels
    if (physical.type == SDL_MOUSEMOTION) {
      physical.motion.x = int(std::lround(physical.motion.x * ratio));
      physical.motion.y = int(std::lround(physical.motion.y * ratio));
    }
    bool consumed = exit_confirm_->handle_key(physical, pw, ph, app_.virtual_width, app_.virtual_height);
    if (exit_confirm_->take_choice() == ExitConfirmUi::kYes) {
      auto world = shared_->write();
      if (world->close_immediately)
        exit_requested_ = true;
      else
        world->close_requested = true;
    }
    if (consumed || exit_confirm_->visible()) return;
  }
  if (save_steps_.handle_event(*shared_, event, {pw, ph, app_.virtual_width, app_.virtual_height, ratio}))
    return;
  auto world = shared_->write();
  handle_window_event(event, *world, pw, ph, app_.virtual_width, app_.virtual_height, ratio);
}

bool RunningApp::about_to_wait() {
  if (exit_requested_) return true;
  auto world = shared_->read();
  return world->exit_on_thread_end && world->exit_thread_ended;
}

// [SECTION] The frame

void RunningApp::redraw() {
  redraw_start_ = std::chrono::steady_clock::now();
  report_memory();
  take_requests();
  const FrameTime frame = begin_frame();
  if (!run_vm_step(frame)) return;  // the step never ended: the loop ends velk
  update_scene(frame);
  apply_window_mode_request();
  apply_cursor();
  install_pending_scene();
  render_frame();
}

// Every 300 frames when VELK_MEM_REPORT is set: one line of CPU and GPU memory.
void RunningApp::report_memory() {
  std::uint32_t before = mem_report_counter_++;
  if (before % 300 != 0 || !env_.mem_report) return;
  std::uint64_t images = 0, bytes = 0, evicted = 0;
  {
    auto world = shared_->read();
    for (const GraphBuff& graph : world->motion_manager.graphs) {
      if (graph.image) {
        images += 1;
        bytes += std::uint64_t{graph.image->width} * graph.image->height * 4;
      }
      evicted += graph.evicted != 0 ? 1 : 0;
    }
  }
  const render::GpuMemorySnapshot gpu = render::gpu_memory_snapshot();
  // The line keeps its first figure, a Metal device's memory, for readers of
  // its fixed layout; the GL renderer has no such device, so it is always 0.
  constexpr std::uint64_t kMetalDeviceMiB = 0;
  print_error_line(fmt::format(
      "mem: metal device {} MiB, gpu textures {} ({} MiB, {} made, {} MiB written), render targets {} "
      "({} MiB), cpu images {} ({} MiB), evicted {}",
      kMetalDeviceMiB, gpu.gpu_texture_count, gpu.gpu_texture_bytes >> 20, gpu.gpu_textures_made,
      gpu.gpu_upload_bytes >> 20, gpu.render_target_count, gpu.render_target_bytes >> 20, images, bytes >> 20,
      evicted));
}

// The script's exit request and the save dialog's request.
void RunningApp::take_requests() {
  if (take_exit_request()) request_close();
  save_steps_.take_dialog_request(*shared_);
}

// Under the write lock: the frame's clock, timers and input, then what runs
// before the VM step.
FrameTime RunningApp::begin_frame() {
  auto guard = shared_->write();
  World& world = *guard;
  set_text_dpi_scale(world, ui_scale());
  FrameTime frame;
  advance_clock(world, frame);
  // Only a step put off for a save carries its frame's input. A frame held by
  // a dialog gives its input to the dialog, and a load's step starts another
  // game: neither hands its frame's edges on.
  if (deferred_step_ms_) world.input_manager.carry_latched();
  world.input_manager.latch_frame();
  tick_movie(world);
  dissolve_ended_ = dissolve_watch_.take_ended(world);
  world.current_thread_id = 0;
  world.vm_halted = game_held();
  last_frame_ms_ = frame.ms;
  frame_index_ += 1;
  return frame;
}

// The frame counter and the frame's time, computed once here; the timers
// advance by it.
void RunningApp::advance_clock(World& world, FrameTime& frame) {
  auto now = World::Clock::now();
  world.frame_counter += 1;
  world.frame_delta = now - world.frame_start;
  world.frame_start = now;
  frame = FrameTime::from_delta(world.frame_delta);
  if (frame.ms > 0 && !world.timer_manager.suspended())
    world.timer_manager.tick(std::min<std::uint64_t>(frame.ms, 0xFFFFFFFFu));
}

// The VM worker's step (after DissolveDone when a dissolve just ended); the
// frame waits for it. False when a step never ended. A save that the
// DissolveDone step asked for holds the game as that step left it: the frame
// builds it, and its own step runs in the next frame with both frames' time
// and input (begin_frame carries the input).
bool RunningApp::run_vm_step(const FrameTime& frame) {
  const std::uint64_t ms = frame.ms + std::exchange(deferred_step_ms_, std::nullopt).value_or(0);
  if (dissolve_ended_) {
    if (!wait_for_step(sender_->send_dissolve_done())) return false;
    if (save_steps_.builds_save(*shared_)) {
      deferred_step_ms_ = ms;
      return true;
    }
  }
  return wait_for_step(sender_->send_tick(ms));
}

// Reads window events while the step runs; a close request once it has run for
// kStuckStepLimit gives up on it.
template <typename T>
bool RunningApp::wait_for_step(std::optional<std::future<T>> reply) {
  std::chrono::steady_clock::duration ran{0};
  const StepWait result = wait_for_vm_step(
      std::move(reply), SDL_GetWindowID(window_), [this] { push_scripted_input(); }, ran);
  if (result != StepWait::Stuck) return true;
  vm_stuck_ = true;
  stuck_step_ran_ = ran;
  return false;
}

// The scene update after the VM step, skipped while a dialog holds the game.
void RunningApp::update_scene(const FrameTime& frame) {
  auto guard = shared_->write();
  if (app_.scene && !game_held()) {
    app_.scene->update_after_vm(*guard, frame);
    app_.scene->post_update(*guard);
  }
  guard->current_thread_id = 0;
}

void RunningApp::install_pending_scene() {
  auto guard = shared_->write();
  switch_scene(app_.scene, 2, *guard);
}

// A dialog (the exit confirmation, the save dialog) holds the game: no VM step,
// no scene update.
bool RunningApp::game_held() const {
  return (exit_confirm_ && exit_confirm_->visible()) || save_steps_.holds_game();
}

// The virtual and present passes and the frame dumps: what the renderer needs
// is taken under the World write lock, then it draws without it.
void RunningApp::render_frame() {
  save_steps_.capture(*shared_, *renderer_);  // before a scale change can recreate the target
  renderer_->update_target_size(double(ui_scale()));
  prepare_frame();
  draw_frame();
  save_steps_.after_present(*shared_);
  warm_up_if_time_to_spare();
}

// Once start-up is over, a frame whose work took little of its time readies
// one more drawing state, so that the frame first drawing with it (a fade,
// the first text, a dialog) does not wait for its shader, and then the kept
// picture of the first draws (again after the window or the UI scale changed it).
void RunningApp::warm_up_if_time_to_spare() {
  constexpr std::uint64_t kStartUpFrames = 2;
  constexpr auto kSpare = std::chrono::milliseconds(4);
  if (frame_index_ <= kStartUpFrames || renderer_->warm_ups_left() == 0) return;
  if (frame_work_ > kSpare) return;
  renderer_->warm_up_next();
}

void RunningApp::prepare_frame() {
  auto guard = shared_->write();
  save_steps_.before_render(*guard);
  renderer_->prepare_scene(guard->motion_manager);
  trace_motions_if_due(guard->motion_manager, frame_index_);
}

void RunningApp::draw_frame() {
  const render::SurfaceConfiguration& surface = renderer_->state().surface();
  if (exit_overlay_) {
    exit_overlay_->prepare(*exit_confirm_, app_.virtual_width, app_.virtual_height, surface.width,
                           surface.height);
  }
  save_steps_.prepare_dialog(*shared_, app_.virtual_width, app_.virtual_height, surface.width,
                             surface.height);
  renderer_->render_virtual_pass();
  // A dump shows the open dialogs over the game picture, as the window does.
  rendering::OverlayDraw overlays;
  if ((exit_overlay_ && exit_confirm_->visible()) || save_steps_.holds_game()) {
    overlays = [this](const render::RenderPass& pass, const render::SpritePipeline& pipeline,
                      const render::Mat4& matrix) {
      save_steps_.draw_dialog(pipeline, pass, matrix);
      if (exit_overlay_) exit_overlay_->draw(*exit_confirm_, pipeline, pass, matrix);
    };
  }
  renderer_->dump_frame_if_listed(frame_index_, overlays);
  const rendering::PresentPass present = renderer_->begin_present_pass();
  save_steps_.draw_dialog(renderer_->state().surface_sprite_pipeline(), present.pass,
                          present.window_projection);
  if (exit_overlay_) {
    exit_overlay_->draw(*exit_confirm_, renderer_->state().surface_sprite_pipeline(), present.pass,
                        present.window_projection);
  }
  frame_work_ = std::chrono::steady_clock::now() - redraw_start_;
  renderer_->present();
}

// render_hud_frame: while the HUD is shown, one HUD frame after each main
// frame. The World read lock is held only for the snapshot (and the upload of
// tile graphs that have no texture yet); the GUI works on the copy.
void RunningApp::render_hud_frame() {
  if (hud_ == nullptr || !hud_->visible()) return;
  rendering::GpuPrimRenderer& prims = renderer_->prim_renderer();
  const bool tiles_on = hud_->switches().prim_tiles;
  {
    auto world = shared_->read();
    std::vector<HudTile> tiles;
    if (tiles_on && !prims.hud_tiles().empty()) {
      tiles = hud_tiles_from(prims.hud_tiles());
      prims.hud_prim_tiles(world->motion_manager.graphs);
    }
    const HudFrameCounts counts{world->frame_counter, prims.vertex_count(), prims.draw_cmd_count(),
                                prims.texture_count(), static_cast<float>(last_frame_ms_)};
    hud_->update_snapshot(*world, counts, tiles);
  }
  if (!hud_->stats().tiles.empty()) {
    hud_->update_tile_textures([&prims](std::uint16_t id) -> std::optional<HudGraphTexture> {
      const auto ref = prims.graph_texture(id);
      if (!ref) return std::nullopt;
      return HudGraphTexture{ref->texture->bind_group().texture, ref->generation, ref->texture->width(),
                             ref->texture->height()};
    });
  }
  if (auto rendered = hud_->render(); !rendered) {
    VELK_ERROR_REPEATED(kTarget, "render_hud_frame: {}", rendered.error().display());
  }
}

// [SECTION] Window modes

void RunningApp::apply_window_mode_request() {
  WindowModeRequest request;
  {
    auto world = shared_->write();
    request = world->window_mode_request;
    world->window_mode_request.pending = 0;
  }
  if (!request.pending || window_ == nullptr) return;
  switch (request.mode) {
    case 2: {
      auto mode = find_exclusive_video_mode(window_, app_.virtual_width, app_.virtual_height);
      if (mode) {
        last_fullscreen_kind_ = 2;
        if (!saved_geometry_) saved_geometry_ = save_geometry(window_);
        enter_exclusive(window_, *mode);
      } else {
        VELK_ERROR_REPEATED(
            kTarget,
            "WindowMode(-1): exact exclusive mode is unavailable during apply; restoring windowed mode");
        enter_windowed(window_, saved_geometry_);
        saved_geometry_.reset();
        shared_->write()->window_mode = 0;
      }
      break;
    }
    case 1:
      last_fullscreen_kind_ = 1;
      if (!saved_geometry_) saved_geometry_ = save_geometry(window_);
      enter_borderless(window_);
      break;
    case 0:
      enter_windowed(window_, saved_geometry_);
      saved_geometry_.reset();
      break;
    default:
      break;
  }
}

// Scripted input (test mode) for the coming frame, numbered from 1.
void RunningApp::push_scripted_input() {
  scripted_.push_due(frame_index_ + 1);
  if (auto scale = scripted_.scale_at(frame_index_ + 1)) scale_factor_ = *scale;
}

// [SECTION] Run and drop

Result<void> RunningApp::loop() {
  // The frame clock starts with the frames: the first frame's delta measures
  // one frame, not the start-up since the World was made (windows, GPU, fonts,
  // the global save, cursors), which would carry a motion the script starts in
  // its first step to its end before it was ever shown.
  shared_->write()->frame_start = World::Clock::now();
  while (true) {
    push_scripted_input();
    SDL_Event event;
    while (SDL_PollEvent(&event)) handle_event(event);
    if (about_to_wait()) return {};
    redraw();
    if (vm_stuck_) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stuck_step_ran_).count();
      VELK_ERROR(kTarget,
                 "close requested while the script step has run for {} s without yielding; ending velk",
                 seconds);
      return fail("the script step did not end: it ran for {} s without yielding", seconds);
    }
    if (std::optional<Error> fault = vm_fault(*shared_)) return std::unexpected(std::move(*fault));
    render_hud_frame();
    // Presentation paces the frames where the swap waits for the display;
    // drivers that do not wait (offscreen, Xvfb) are held to about 60 a second.
    std::uint64_t now = SDL_GetTicks64();
    if (now - last_frame_ticks_ < 16) SDL_Delay(std::uint32_t(16 - (now - last_frame_ticks_)));
    last_frame_ticks_ = SDL_GetTicks64();
  }
}

RunningApp::~RunningApp() {
  if (font_preparation_.joinable()) font_preparation_.join();
  if (sound_preparation_.joinable()) sound_preparation_.join();
  if (vm_stuck_) {
    // The step holds the World, so a slot file already handed over is waited
    // for through the writer alone, and not for long: a disk that does not
    // answer must not keep a game that no longer runs open.
    constexpr std::chrono::seconds kWriteWait{2};
    if (app_.save_writer && !app_.save_writer->wait_idle_for(kWriteWait))
      VELK_WARN(kTarget,
                "a save file was still being written after {} s; ending velk without it (its slot keeps the "
                "file it had)",
                kWriteWait.count());
    VELK_WARN(kTarget, "global savedata not written: the script step still holds the game state");
  } else if (shared_) {
    save_steps_.finish_writes(*shared_->write());
    auto world = shared_->read();
    if (global_save_load_failed_) {
      VELK_WARN(kTarget, "global savedata was not loaded at start-up; keeping the file on disk unchanged");
    } else {
      write_global_save(*world);
    }
  }
  before_end_on_lost_display({});  // written above, or kept as the stuck step leaves it
  // Nothing plays or decodes on a World being let go. A script step that never
  // ended still holds the World: the process ends without waiting for it.
  if (shared_ && !vm_stuck_) close_audio(*shared_->write());
  sender_.reset();  // closes the channel: the VM worker ends
  exit_overlay_.reset();
  hud_.reset();
  renderer_.reset();
  if (window_) SDL_DestroyWindow(window_);
  SDL_Quit();
}

}  // namespace

int App::run() {
  int status = 0;
  bool vm_stuck = false;
  {
    RunningApp running(*this);
    if (auto built = running.build(); !built) {
      // No display is the user's set-up, not a fault of the program: a
      // start-up error like a missing game.
      if (running.no_display()) {
        print_error_line("Error: " + built.error().debug());
        return 1;
      }
      print_error_line("failed to build velk app: " + built.error().debug());
      return 101;
    }
    if (auto ran = running.loop(); !ran) {
      // The loop's own failure is not a normal end: the status says so, and
      // standard error why. A fatal script fault's log lines also hold the
      // thread's backtrace.
      print_error_line("Error: " + ran.error().debug());
      status = 1;
    }
    vm_stuck = running.vm_stuck();
  }
  if (vm_stuck) {
    // The VM thread is still running the script and cannot be stopped: end
    // without the static destructors, which it could still be using.
    finish_log_output(true);
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace velk
