/*
 * Copies graph, input, audio and thread state from the World into a HudStats, turning the graphs
 * and input masks into text on the way. HudSwitches::from_env reads the environment through the
 * small parsers before it, and fill_hud_stats uses the two texture-list switches to choose which
 * graphs get a line. The same HudStats can be filled again and again, since its lists are rebuilt
 * and its counters overwritten; only the tiles stay as they were.
 */
#include "debug_ui/hud_stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "subsystem/world.hpp"
#include "velk_audio/audio_engine.hpp"

namespace velk {
namespace {

// The index is the bit number in the input mask, so the order matters; the size matches the loop
// bound in format_input_mask.
constexpr const char* kInputBitNames[26] = {"Shift", "Ctrl",  "LClick", "RClick", "MouseL", "MouseR", "Esc",
                                            "Enter", "Space", "Up",     "Down",   "Left",   "Right",  "F1",
                                            "F2",    "F3",    "F4",     "F5",     "F6",     "F7",     "F8",
                                            "F9",    "F10",   "F11",    "F12",    "Tab"};

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number: "12x" stops at the x, "-1" has no valid unsigned form, and
  // a value over 64 bits reports an error.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Rows of every slot that has something to show (loaded, playing, named or typed).
void fill_rows(std::vector<HudChannelRow>& rows, std::uint64_t& loaded, std::uint64_t& playing,
               const ChannelPlayer& player) {
  rows.clear();
  loaded = playing = 0;
  for (std::uint32_t i = 0; i < player.slot_count(); ++i) {
    std::optional<SlotInfo> info = player.slot_info(i);
    // An empty slot_info means there is nothing to show, so row indexes can differ from slot
    // numbers; each row carries its own slot.
    if (!info) continue;
    std::optional<std::int32_t> type;
    if (info->sound_type) type = static_cast<std::int32_t>(*info->sound_type);
    // The values follow the field order of HudChannelRow; the 0 is `muted`.
    rows.push_back({info->name, type, i, static_cast<double>(info->volume), 0, info->loaded, info->playing});
    loaded += info->loaded ? 1 : 0;
    playing += info->playing ? 1 : 0;
  }
}

}  // namespace

const char* hud_prim_kind_name(std::uint8_t kind) {
  switch (kind) {
    case 0:
      return "Sprt";
    case 1:
      return "Text";
    default:
      return "Snow";
  }
}

bool hud_switch_on(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

std::uint64_t hud_texture_list_max(const char* value) {
  if (value == nullptr) return 200;
  // "0" is a valid limit and stays 0, while "abc" or an empty value falls back to 200.
  return parse_u64(value).value_or(200);
}

float hud_prim_tile_px(const char* value) {
  if (value == nullptr) return 96.0f;
  std::string_view s(value);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // NaN parses without an error and would pass through std::clamp unchanged, so it is rejected
  // here; "inf" goes on and is clamped to 256.
  if (s.empty() || ec == std::errc::invalid_argument || ptr != s.data() + s.size() || std::isnan(v))
    return 96.0f;
  // from_chars leaves v at 0.0 in this case, so the sign picks the limit: "1e999" gives 256 and
  // "-1e999" gives 32.
  if (ec == std::errc::result_out_of_range) v = s.front() == '-' ? 32.0 : 256.0;
  return static_cast<float>(std::clamp(v, 32.0, 256.0));
}

HudSwitches HudSwitches::from_env() {
  HudSwitches s;
  s.prim_tiles = hud_switch_on(std::getenv("VELK_HUD_PRIM_TILES")) ||
                 hud_switch_on(std::getenv("VELK_TRACE_PRIM_TILES"));
  s.texture_list_max = hud_texture_list_max(std::getenv("VELK_HUD_TEXTURE_LIST_MAX"));
  s.texture_list_all = hud_switch_on(std::getenv("VELK_HUD_TEXTURE_LIST_ALL"));
  s.tile_px = hud_prim_tile_px(std::getenv("VELK_HUD_PRIM_TILE_PX"));
  s.input = hud_switch_on(std::getenv("VELK_HUD_INPUT"));
  return s;
}

std::string format_input_mask(std::uint32_t mask) {
  std::string out;
  for (std::uint32_t bit = 0; bit < 26; ++bit) {
    // Mask 0x5 has bits 0 and 2 set and gives "Shift|LClick"; bits from 26 up are ignored.
    if ((mask & (1u << bit)) == 0) continue;
    if (!out.empty()) out += '|';
    out += kInputBitNames[bit];
  }
  return out.empty() ? "-" : out;
}

void fill_hud_stats(HudStats& stats, const World& world, const HudSwitches& switches,
                    const HudFrameCounts& counts) {
  // Texture list: a summary line first, then the graphs worth listing.
  const auto& graphs = world.motion_manager.graphs;
  std::uint64_t with_path = 0, ready = 0, cpu = 0;
  stats.texture_lines.clear();
  for (std::size_t id = 0; id < graphs.size(); ++id) {
    const GraphBuff& g = graphs[id];
    const bool has_path = !g.path.empty();
    const bool has_cpu = g.image.has_value();
    with_path += has_path ? 1 : 0;
    ready += g.loaded != 0 ? 1 : 0;
    cpu += has_cpu ? 1 : 0;
    const bool listed = switches.texture_list_all || g.loaded != 0 || has_cpu || has_path;
    // The limit stops only the lines, not the loop, so the totals still cover every graph. The
    // summary line is not counted: a limit of 0 leaves just that line.
    if (listed && stats.texture_lines.size() < switches.texture_list_max) {
      stats.texture_lines.push_back(fmt::format("[{:04}] ready={} cpu={} gen={} size={}x{} path={}", id,
                                                g.loaded != 0 ? 1 : 0, has_cpu ? 1 : 0, g.generation, g.width,
                                                g.height, has_path ? g.path : std::string("<none>")));
    }
  }
  // Inserted at the front last, because the totals are known only after the loop.
  stats.texture_lines.insert(
      stats.texture_lines.begin(),
      fmt::format(
          "graphs: total={} with_path={} ready={} cpu_img={} (set VELK_HUD_TEXTURE_LIST_ALL=1 to show empty "
          "slots)",
          graphs.size(), with_path, ready, cpu));

  stats.text_slot_lines = world.motion_manager.text.dump_text_slots();

  const InputManager& in = world.input_manager;
  stats.input_line = fmt::format(
      "input: state=[{}]  down=[{}]  up=[{}]  repeat=0x{:08X}  cursor_in={}  cursor=({}, {})  wheel={}",
      format_input_mask(in.state), format_input_mask(in.down), format_input_mask(in.up), in.repeat,
      in.cursor_in ? 1 : 0, in.cursor_x, in.cursor_y, in.wheel);

  fill_rows(stats.se_rows, stats.se_loaded, stats.se_playing, world.se_player);
  stats.se_slots = SePlayer::kSlotCount;
  fill_rows(stats.bgm_rows, stats.bgm_loaded, stats.bgm_playing, world.bgm_player);
  stats.bgm_slots = BgmPlayer::kSlotCount;
  // Reset first, so that a World without an audio engine shows zeros and not the values of an
  // earlier fill.
  stats.audio_queue_ms = 0.0;
  stats.audio_underruns = 0;
  if (AudioEngine* engine = world.audio ? AudioEngineBackend::engine_of(*world.audio) : nullptr) {
    const AudioEngineStats audio = engine->stats();
    // Frames divided by the rate are seconds: a queue of a tenth of the rate reads as 100 ms.
    stats.audio_queue_ms = 1000.0 * static_cast<double>(audio.output_queue_frames) / kEngineRate;
    stats.audio_underruns = audio.output_underruns;
  }

  stats.threads = world.hud_thread_view.entries;
  stats.vm_tick = world.hud_thread_view.generation;
  stats.current_thread = world.hud_thread_view.current_id;

  stats.frame = counts.frame;
  stats.vertex_count = counts.vertex_count;
  // Six vertices make one quad, so 600 vertices count as 100 quads.
  stats.quads = counts.vertex_count / 6;
  stats.draws = counts.draws;
  stats.texture_count = counts.texture_count;
  stats.dt_ms = counts.dt_ms;
}

}  // namespace velk
