/*
 * Runs a second SDL window with its own GL and ImGui contexts and paints the debug panels in it.
 * Window events build up pointer state, update_snapshot copies the game's figures into stats_, and
 * render turns both into one painted frame through take_input and run_ui. update_tile_textures
 * walks the tiles the snapshot stored, so it belongs after update_snapshot. Code that switches the
 * GL or ImGui context puts the caller's back before it returns.
 */
#include "debug_ui/hud.hpp"

#include <backends/imgui_impl_opengl3.h>
#include <epoxy/gl.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "subsystem/world.hpp"

namespace velk {
namespace {

// Keeps the caller's GL context current again when a HUD call returns.
class ContextRestore {
 public:
  // The caller's window and context are captured here, so the object has to be constructed before
  // the first context switch in its scope.
  ContextRestore() : window_(SDL_GL_GetCurrentWindow()), context_(SDL_GL_GetCurrentContext()) {}
  ~ContextRestore() {
    if (context_ != nullptr) SDL_GL_MakeCurrent(window_, context_);
  }
  ContextRestore(const ContextRestore&) = delete;
  ContextRestore& operator=(const ContextRestore&) = delete;

 private:
  SDL_Window* window_;
  SDL_GLContext context_;
};

}  // namespace

std::vector<HudTile> hud_tiles_from(const std::vector<rendering::HudPrimTile>& tiles) {
  std::vector<HudTile> out;
  out.reserve(tiles.size());
  for (const rendering::HudPrimTile& t : tiles) {
    // The values are matched to HudTile's fields by position, so a change in that type's field
    // order has to be repeated here.
    out.push_back({t.generation, t.prim_id, t.graph_id, t.width, t.height, t.tone_r, t.tone_g, t.tone_b,
                   static_cast<std::uint8_t>(t.kind), t.loaded, t.cpu_present});
  }
  return out;
}

Result<std::unique_ptr<DebugHud>> DebugHud::create(int width, int height, std::shared_ptr<LogRing> log_ring) {
  // Held by a unique_ptr from the start: an early return below runs the destructor, which releases
  // whatever had been created by then.
  std::unique_ptr<DebugHud> hud(new DebugHud());
  hud->log_ring_ = std::move(log_ring);
  ContextRestore restore;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  // Sharing is with the context current when SDL_GL_CreateContext runs, so the caller's context
  // has to stay current until then.
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, SDL_GL_GetCurrentContext() != nullptr ? 1 : 0);
  hud->window_ = SDL_CreateWindow(
      "velk HUD", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, std::max(width, 1), std::max(height, 1),
      SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN | SDL_WINDOW_ALLOW_HIGHDPI);
  if (hud->window_ == nullptr)
    return fail("An error occured while building the HUD window: {}", SDL_GetError());
  hud->context_ = SDL_GL_CreateContext(hud->window_);
  // SDL attributes are global; without this reset, a context created later would share as well.
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
  if (hud->context_ == nullptr) return fail("Failed to create the HUD GL context: {}", SDL_GetError());
  SDL_GL_MakeCurrent(hud->window_, hud->context_);
  // Acts on the current context, so it has to follow SDL_GL_MakeCurrent.
  SDL_GL_SetSwapInterval(0);
  IMGUI_CHECKVERSION();
  ImGuiContext* previous = ImGui::GetCurrentContext();
  hud->gui_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(hud->gui_);
  // Null names keep ImGui from writing its settings and log files into the working directory.
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().LogFilename = nullptr;
  ImGui::StyleColorsDark();
  const bool ok = ImGui_ImplOpenGL3_Init("#version 330");
  ImGui::SetCurrentContext(previous);
  if (!ok) return fail("Failed to initialise the HUD renderer");
  hud->last_ticks_ = SDL_GetTicks64();
  return hud;
}

DebugHud::~DebugHud() {
  ContextRestore restore;
  if (gui_ != nullptr) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    // The ImGui backend deletes its GL objects during shutdown, so the HUD's context must be
    // current, and that context and its window have to outlive the GUI.
    if (context_ != nullptr) SDL_GL_MakeCurrent(window_, context_);
    ImGui::SetCurrentContext(gui_);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext(gui_);
    // If the GUI just destroyed was the current one, restoring it would leave ImGui with a
    // dangling pointer.
    ImGui::SetCurrentContext(previous == gui_ ? nullptr : previous);
  }
  if (context_ != nullptr) SDL_GL_DeleteContext(context_);
  if (window_ != nullptr) SDL_DestroyWindow(window_);
}

void DebugHud::set_visible(bool visible) {
  visible_ = visible;
  if (visible) {
    SDL_ShowWindow(window_);
  } else {
    SDL_HideWindow(window_);
  }
}

bool DebugHud::handle_event(const SDL_Event& event) {
  const std::uint32_t id = window_id();
  switch (event.type) {
    case SDL_WINDOWEVENT:
      // SDL queues the events of all windows together; returning false leaves those of other
      // windows to the caller.
      if (event.window.windowID != id) return false;
      if (event.window.event == SDL_WINDOWEVENT_CLOSE) set_visible(false);
      // With no cursor, the next frame reports the pointer as absent rather than resting at its
      // last position.
      if (event.window.event == SDL_WINDOWEVENT_LEAVE) cursor_.reset();
      return true;
    case SDL_MOUSEMOTION:
      if (event.motion.windowID != id) return false;
      cursor_ = std::pair{static_cast<float>(event.motion.x), static_cast<float>(event.motion.y)};
      return true;
    case SDL_MOUSEWHEEL:
      if (event.wheel.windowID != id) return false;
      scroll_ += static_cast<float>(event.wheel.y) * 24.0f;  // SDL reports lines
      return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (event.button.windowID != id) return false;
      // Other buttons are claimed for this window but not recorded.
      if (event.button.button == SDL_BUTTON_LEFT) left_down_ = event.type == SDL_MOUSEBUTTONDOWN;
      return true;
    default:
      return false;
  }
}

void DebugHud::update_snapshot(const World& world, const HudFrameCounts& counts,
                               const std::vector<HudTile>& tiles) {
  // Read anew for each snapshot, and before fill_hud_stats, which is given the result.
  switches_ = HudSwitches::from_env();
  fill_hud_stats(stats_, world, switches_, counts);
  if (switches_.prim_tiles) {
    stats_.tiles = tiles;
  } else {
    // stats_ outlives the frame, so tiles from before the switch went off would otherwise stay on
    // show.
    stats_.tiles.clear();
  }
}

void DebugHud::update_tile_textures(const HudTextureLookup& lookup) {
  panels_.tile_size = hud_prim_tile_px(std::getenv("VELK_HUD_PRIM_TILE_PX"));
  std::vector<std::uint16_t> seen;
  for (const HudTile& tile : stats_.tiles) {
    // Several tiles can show one graph; the lookup runs once per graph id.
    if (std::find(seen.begin(), seen.end(), tile.graph_id) != seen.end()) continue;
    seen.push_back(tile.graph_id);
    const std::optional<HudGraphTexture> tex = lookup ? lookup(tile.graph_id) : std::nullopt;
    if (!tex) continue;
    auto it = panels_.tile_textures.find(tile.graph_id);
    // An equal generation means the cached entry is still current, so the GL calls are skipped.
    if (it != panels_.tile_textures.end() && it->second.generation == tex->generation) continue;
    // Nearest filtering for the tile; the renderer samples through its own
    // sampler objects, which override these texture parameters.
    glBindTexture(GL_TEXTURE_2D, tex->texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
    // The ImGui backend carries a GL texture name in a pointer-sized id; going through uintptr_t
    // widens the 32-bit name first.
    panels_.tile_textures[tile.graph_id] = {
        reinterpret_cast<void*>(static_cast<std::uintptr_t>(tex->texture)), tex->generation, tex->width,
        tex->height};
  }
}

HudInput DebugHud::take_input() {
  int w = 1, h = 1, dw = 1, dh = 1;
  SDL_GetWindowSize(window_, &w, &h);
  SDL_GL_GetDrawableSize(window_, &dw, &dh);
  HudInput input;
  if (cursor_) {
    input.has_pointer = true;
    input.x = cursor_->first;  // SDL positions are already in points
    input.y = cursor_->second;
  }
  input.wheel = scroll_;
  // Scrolling is an amount, so it is handed out once; position and button are states and persist.
  // An extra call between frames would take the scroll away from the next one.
  scroll_ = 0.0f;
  input.primary_down = left_down_;
  return input;
}

void DebugHud::run_ui(int width, int height, float scale, const HudInput& input) {
  screen_w_ = static_cast<std::uint32_t>(std::max(width, 1));
  screen_h_ = static_cast<std::uint32_t>(std::max(height, 1));
  pixels_per_point_ = std::max(scale, 0.5f);
  ImGuiIO& io = ImGui::GetIO();
  // ImGui lays out in points: a 1600-pixel drawable at scale 2 is 800 points wide.
  io.DisplaySize = ImVec2(screen_w_ / pixels_per_point_, screen_h_ / pixels_per_point_);
  io.DisplayFramebufferScale = ImVec2(pixels_per_point_, pixels_per_point_);
  const std::uint64_t now = SDL_GetTicks64();
  // ImGui requires a positive time step, and two frames within one millisecond tick would give 0.
  io.DeltaTime = std::max(static_cast<float>(now - last_ticks_) / 1000.0f, 1.0f / 1000.0f);
  last_ticks_ = now;
  if (switches_.input) {
    if (input.has_pointer) {
      last_pointer_ = {input.x, input.y};
      io.MousePos = ImVec2(input.x, input.y);
    } else {
      // ImGui reads -FLT_MAX as "no mouse".
      io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }
    io.MouseDown[0] = input.primary_down;
    // Undoes the factor applied in handle_event: two wheel lines are stored as 48 and come out as
    // 2. With input switched off the amount is dropped, so it does not arrive in a burst later.
    if (input.wheel != 0.0f) io.MouseWheel += input.wheel / 24.0f;  // ImGui scrolls in lines
  } else {
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    io.MouseDown[0] = false;
  }
  // The backend's new-frame call prepares its GL objects and comes before ImGui's own.
  ImGui_ImplOpenGL3_NewFrame();
  ImGui::NewFrame();
  draw_hud_panels(stats_, panels_);
  ImGui::Render();
}

Result<void> DebugHud::render() {
  if (!visible_ || window_ == nullptr || context_ == nullptr) return {};
  ContextRestore restore;
  ImGuiContext* previous = ImGui::GetCurrentContext();
  SDL_GL_MakeCurrent(window_, context_);
  ImGui::SetCurrentContext(gui_);
  int dw = 1, dh = 1, w = 1, h = 1;
  SDL_GL_GetDrawableSize(window_, &dw, &dh);
  SDL_GetWindowSize(window_, &w, &h);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, std::max(dw, 1), std::max(dh, 1));
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // Pixels per point: a 1600-pixel drawable in an 800-point window gives 2. The test avoids a
  // division by zero.
  const float scale = w > 0 ? static_cast<float>(dw) / static_cast<float>(w) : 1.0f;
  run_ui(dw, dh, scale, take_input());
  ImDrawData* draw_data = ImGui::GetDrawData();
  last_vertex_count_ = draw_data != nullptr ? draw_data->TotalVtxCount : 0;
  ImGui_ImplOpenGL3_RenderDrawData(draw_data);
  // Error flags belong to the current context, so this is read before the destructor of restore
  // switches back.
  const GLenum error = glGetError();
  SDL_GL_SwapWindow(window_);
  ImGui::SetCurrentContext(previous == gui_ ? nullptr : previous);
  if (error == GL_OUT_OF_MEMORY) return fail("out of memory");
  return {};
}

}  // namespace velk
