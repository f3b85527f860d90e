// HudStats: the snapshot of the game that one debug-HUD frame shows, copied
// under the World read lock so that the GUI frame and the painting work on the
// copy; the HUD's environment switches; and the input-mask names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "subsystem/resources/thread_manager.hpp"

namespace velk {

class World;

// One audio channel row as the players report it.
struct HudChannelRow {
  std::optional<std::string> name;
  std::optional<std::int32_t> sound_type;
  std::uint64_t slot = 0;
  double volume = 1.0;
  std::uint8_t muted = 0;
  bool loaded = false;
  bool playing = false;
};

// A prim-tile candidate, as the prim renderer records it.
struct HudTile {
  std::uint64_t generation = 0;
  std::uint16_t prim_id = 0;
  std::uint16_t graph_id = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t tone_r = 0, tone_g = 0, tone_b = 0;
  std::uint8_t kind = 0;  // 0 Sprt, 1 Text, 2 Snow
  std::uint8_t loaded = 0;
  bool cpu_present = false;
};
const char* hud_prim_kind_name(std::uint8_t kind);

// The renderer's counts of its last prepared frame, and the main loop's clock.
struct HudFrameCounts {
  std::uint64_t frame = 0;
  std::uint64_t vertex_count = 0;
  std::uint64_t draws = 0;
  std::uint64_t texture_count = 0;
  float dt_ms = 0.0f;
};

struct HudStats {
  std::string input_line;
  std::vector<HudChannelRow> se_rows;
  std::uint64_t se_slots = 256, se_loaded = 0, se_playing = 0;
  std::vector<HudChannelRow> bgm_rows;
  std::uint64_t bgm_slots = 4, bgm_loaded = 0, bgm_playing = 0;
  // The audio output: the mixed sound it holds ahead of the device when full
  // (0: no device) and the gaps of silence the device has played so far.
  double audio_queue_ms = 0.0;
  std::uint64_t audio_underruns = 0;
  std::vector<HudThreadEntry> threads;
  std::uint64_t vm_tick = 0;
  std::uint32_t current_thread = 0;
  std::vector<std::string> texture_lines;
  std::vector<std::string> text_slot_lines;
  std::vector<HudTile> tiles;
  std::uint64_t frame = 0, quads = 0, vertex_count = 0, draws = 0, texture_count = 0;
  float dt_ms = 0.0f;
};

// The VELK_HUD_* switches, read from the environment when a snapshot is taken.
struct HudSwitches {
  bool prim_tiles = false;               // VELK_HUD_PRIM_TILES or VELK_TRACE_PRIM_TILES exactly "1"
  std::uint64_t texture_list_max = 200;  // VELK_HUD_TEXTURE_LIST_MAX (0 allowed)
  bool texture_list_all = false;         // VELK_HUD_TEXTURE_LIST_ALL exactly "1"
  float tile_px = 96.0f;                 // VELK_HUD_PRIM_TILE_PX, clamped to 32..256
  bool input = false;                    // VELK_HUD_INPUT exactly "1"

  static HudSwitches from_env();
};
// The parsers behind from_env (a null value is an unset variable).
bool hud_switch_on(const char* value);
std::uint64_t hud_texture_list_max(const char* value);
float hud_prim_tile_px(const char* value);

// Names of the set input bits 0..25 joined with "|"; "-" when none is set.
std::string format_input_mask(std::uint32_t mask);

// Fills everything but the tiles and the renderer counts from the World
// (call it under the World read lock).
void fill_hud_stats(HudStats& stats, const World& world, const HudSwitches& switches,
                    const HudFrameCounts& counts);

}  // namespace velk
