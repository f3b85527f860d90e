// DebugHud: the "velk HUD" window of test mode (JXT_TEST=1). A second SDL2
// window with its own GL context (shared with the main one, so the prim
// renderer's graph textures can be shown as tiles), drawn with Dear ImGui on
// the main thread, independently of the main window's frame.
//
// Per HUD frame (render_hud_frame): clear to black, take the HudStats snapshot
// (update_snapshot, under the World read lock only), refresh the tile textures,
// run the GUI frame on the copy and paint it, swap. The pointer reaches the GUI
// only when VELK_HUD_INPUT is "1"; the window's own pointer state is kept
// either way.
//
// GL has no frame-latency setting: the HUD context swaps without vsync (swap
// interval 0), so presenting the HUD never waits on the display and never holds
// up the main window's FIFO frame.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "debug_ui/hud_panels.hpp"
#include "debug_ui/hud_stats.hpp"
#include "debug_ui/log_ring.hpp"
#include "rendering/gpu_prim.hpp"
#include "utils/error.hpp"

struct ImGuiContext;

namespace velk {

class World;

// What the GUI is given each HUD frame.
struct HudInput {
  bool has_pointer = false;
  float x = 0.0f, y = 0.0f;  // points
  float wheel = 0.0f;        // pixels since the last HUD frame
  bool primary_down = false;
};

// A graph's texture in the prim renderer: GL name, generation and size.
struct HudGraphTexture {
  unsigned int texture = 0;
  std::uint64_t generation = 0;
  std::uint32_t width = 0, height = 0;
};
// The prim renderer's tile candidates as the HUD snapshot copies them.
std::vector<HudTile> hud_tiles_from(const std::vector<rendering::HudPrimTile>& tiles);

using HudTextureLookup = std::function<std::optional<HudGraphTexture>(std::uint16_t graph_id)>;

class DebugHud {
 public:
  // Opens the hidden "velk HUD" window (width x height, each at least 1) and its
  // GL context, shared with the context current on this thread. The current
  // context is current again when this returns.
  static Result<std::unique_ptr<DebugHud>> create(int width, int height, std::shared_ptr<LogRing> log_ring);
  ~DebugHud();
  DebugHud(const DebugHud&) = delete;
  DebugHud& operator=(const DebugHud&) = delete;

  SDL_Window* window() const { return window_; }
  std::uint32_t window_id() const { return SDL_GetWindowID(window_); }
  bool visible() const { return visible_; }
  // App::set_hud_visible: shows or hides the window.
  void set_visible(bool visible);
  void toggle() { set_visible(!visible_); }

  // Events of the HUD window: resize, close (hides), pointer, wheel, left button.
  // True when the event belonged to the HUD window.
  bool handle_event(const SDL_Event& event);

  // Copies the game's state (call under the World read lock, nothing else).
  void update_snapshot(const World& world, const HudFrameCounts& counts, const std::vector<HudTile>& tiles);
  // hud_prim_tile_view: tile size from VELK_HUD_PRIM_TILE_PX and the GUI
  // textures of the tiles' graphs (called outside the lock).
  void update_tile_textures(const HudTextureLookup& lookup);
  // One HUD frame; a no-op while hidden. Restores the caller's GL context.
  Result<void> render();

  const HudStats& stats() const { return stats_; }
  const HudPanelState& panel_state() const { return panels_; }
  const HudSwitches& switches() const { return switches_; }
  HudInput take_input();
  // Vertices the last painted GUI frame drew (0 before the first frame).
  int last_vertex_count() const { return last_vertex_count_; }

 private:
  DebugHud() = default;
  void run_ui(int width, int height, float scale, const HudInput& input);

  SDL_Window* window_ = nullptr;
  SDL_GLContext context_ = nullptr;
  ImGuiContext* gui_ = nullptr;
  std::shared_ptr<LogRing> log_ring_;  // kept, never read
  bool visible_ = false;
  std::optional<std::pair<float, float>> cursor_;  // window points
  bool left_down_ = false;
  float scroll_ = 0.0f;
  std::pair<float, float> last_pointer_{-FLT_MAX, -FLT_MAX};
  std::uint32_t screen_w_ = 1, screen_h_ = 1;
  float pixels_per_point_ = 1.0f;
  std::uint64_t last_ticks_ = 0;
  int last_vertex_count_ = 0;
  HudStats stats_;
  HudSwitches switches_;
  HudPanelState panels_;
};

}  // namespace velk
