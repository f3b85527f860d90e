// The debug HUD's panels: the texts of one GUI frame built from a HudStats
// snapshot (pure functions, testable without a window) and the Dear ImGui
// frame that shows them: a top panel and a central panel with the prim tiles
// and two columns of sections.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "debug_ui/hud_stats.hpp"

namespace velk {

// A graph's texture as the GUI sees it.
struct HudTileTexture {
  void* texture_id = nullptr;  // ImTextureID
  std::uint64_t generation = 0;
  std::uint32_t width = 0, height = 0;
};

struct HudDeltaRow {
  std::uint64_t delta = 0;
  std::uint64_t generation = 0;
  std::uint16_t graph_id = 0;
  std::uint8_t r = 0, g = 0, b = 0;
};

struct HudTileDeltas {
  std::map<std::uint16_t, std::uint64_t> by_graph;  // the tile deltas
  std::vector<HudDeltaRow> rows;                    // sorted, largest delta first (stable)
};

// Generation deltas since the previous HUD frame; updates `last_generations`.
HudTileDeltas compute_tile_deltas(const std::vector<HudTile>& tiles,
                                  std::unordered_map<std::uint16_t, std::uint64_t>& last_generations);

std::string hud_frame_line(const HudStats& stats);
std::string hud_render_line(const HudStats& stats);
std::string hud_delta_row_line(const HudDeltaRow& row);
std::string hud_channel_row_line(const HudChannelRow& row, bool bgm);
std::string hud_audio_output_line(const HudStats& stats);
std::string hud_vm_summary_line(const HudStats& stats);
std::string hud_thread_status(std::uint32_t status);
std::string hud_tile_tooltip(const HudTile& tile, std::uint64_t cached_generation);

// The HUD's state that persists across frames, used by the panels.
struct HudPanelState {
  std::unordered_map<std::uint16_t, HudTileTexture> tile_textures;
  std::unordered_map<std::uint16_t, std::uint64_t> last_generations;
  float tile_size = 96.0f;
};

// One ImGui frame's panels (between ImGui::NewFrame and ImGui::Render).
void draw_hud_panels(const HudStats& stats, HudPanelState& state);

}  // namespace velk
