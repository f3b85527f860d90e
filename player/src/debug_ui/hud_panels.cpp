/*
 * Turns a copied HudStats into text lines and lays them out as ImGui panels: a strip along the
 * top, then tiles, textures, text slots, audio and threads below. The line builders do no drawing;
 * the draw functions call them and pass the text on. Drawing has to happen between ImGui's
 * NewFrame and Render. The generations seen last are carried over in HudPanelState, and
 * compute_tile_deltas rewrites them as it compares.
 */
#include "debug_ui/hud_panels.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

namespace velk {

// [SECTION] Texts

HudTileDeltas compute_tile_deltas(const std::vector<HudTile>& tiles,
                                  std::unordered_map<std::uint16_t, std::uint64_t>& last_generations) {
  HudTileDeltas out;
  for (const HudTile& tile : tiles) {
    // A graph met for the first time has nothing to compare with and reports 0. With 5 remembered
    // and 8 now, the delta is 3 and 8 is remembered for the next call.
    std::uint64_t delta = 0;
    if (auto it = last_generations.find(tile.graph_id); it != last_generations.end()) {
      // A generation that went backwards counts as no change; the unsigned subtraction would wrap
      // to a huge number.
      delta = tile.generation > it->second ? tile.generation - it->second : 0;
    }
    last_generations[tile.graph_id] = tile.generation;
    out.by_graph[tile.graph_id] = delta;
    if (delta > 0)
      out.rows.push_back({delta, tile.generation, tile.graph_id, tile.tone_r, tile.tone_g, tile.tone_b});
  }
  // Largest change first; the stable sort keeps equal deltas in tile order, so rows do not swap
  // places at random.
  std::stable_sort(out.rows.begin(), out.rows.end(),
                   [](const HudDeltaRow& a, const HudDeltaRow& b) { return a.delta > b.delta; });
  return out;
}

std::string hud_frame_line(const HudStats& s) {
  // A zero time step shows 0 fps instead of dividing by zero; 20 ms gives 50.0.
  const double fps = s.dt_ms > 0.0f ? 1000.0 / s.dt_ms : 0.0;
  return fmt::format("frame={}  dt={:.2f}ms  fps={:.1f}", s.frame, s.dt_ms, fps);
}

std::string hud_render_line(const HudStats& s) {
  return fmt::format("render: quads={} verts={} draws={} textures={}", s.quads, s.vertex_count, s.draws,
                     s.texture_count);
}

std::string hud_delta_row_line(const HudDeltaRow& r) {
  return fmt::format("g{:04}: +{:6} (gen={}) rgb=({}, {}, {})", r.graph_id, r.delta, r.generation, r.r, r.g,
                     r.b);
}

std::string hud_channel_row_line(const HudChannelRow& row, bool bgm) {
  // The dash keeps a slot with no sound type distinct from one whose type is 0.
  const std::string kind = row.sound_type ? fmt::format("{}", *row.sound_type) : std::string("-");
  // Both branches yield a temporary string, and binding it to a const reference keeps it alive
  // until the function returns.
  const std::string& name = row.name ? *row.name : std::string("<unnamed>");
  const char* play = row.playing ? "play" : "stop";
  const char* loaded = row.loaded ? "loaded" : "empty";
  // The padding fits the slot counts: two digits for the 4 BGM slots, three for the 256 SE slots.
  if (bgm) {
    return fmt::format("BGM[{:02}] {} {} vol={:.2f} muted={} kind={} name={}", row.slot, play, loaded,
                       row.volume, row.muted, kind, name);
  }
  return fmt::format("SE[{:03}] {} {} vol={:.2f} muted={} kind={} name={}", row.slot, play, loaded,
                     row.volume, row.muted, kind, name);
}

std::string hud_audio_output_line(const HudStats& s) {
  // A queue length of zero or less is shown as having no device; the underrun count appears either
  // way.
  if (s.audio_queue_ms <= 0.0) return fmt::format("output: no device  underruns={}", s.audio_underruns);
  return fmt::format("output: queue={:.1f}ms  underruns={}", s.audio_queue_ms, s.audio_underruns);
}

std::string hud_vm_summary_line(const HudStats& s) {
  std::uint64_t running = 0, wait = 0, sleep = 0, dissolve = 0;
  for (const HudThreadEntry& t : s.threads) {
    // status is a bit mask and each comparison adds 0 or 1, so one thread can count in several
    // totals: 17 is 16 + 1 and raises both running and dissolve.
    running += (t.status & 1u) != 0;
    wait += (t.status & 2u) != 0;
    sleep += (t.status & 4u) != 0;
    dissolve += (t.status & 16u) != 0;
  }
  return fmt::format("current={}  running={}  wait={}  sleep={}  dissolve_wait={}  tick={} ",
                     s.current_thread, running, wait, sleep, dissolve, s.vm_tick);
}

std::string hud_thread_status(std::uint32_t status) {
  std::string out;
  // A clear bit is replaced by blanks of the same length, so each flag keeps its place: status 5
  // gives RUN, a blank field, SLP and another blank field.
  out += (status & 1u) != 0 ? "RUN " : "    ";
  out += (status & 2u) != 0 ? "WAI " : "    ";
  out += (status & 4u) != 0 ? "SLP " : "    ";
  out += (status & 16u) != 0 ? "DIS" : "   ";
  return out;
}

std::string hud_tile_tooltip(const HudTile& t, std::uint64_t cached_generation) {
  // gen comes from the snapshot and cached_gen from the cached texture entry, so a difference
  // shows that the entry is of another generation.
  return fmt::format(
      "prim_id={} graph_id={} kind={}\ngraph: ready={} cpu={} gen={} size={}x{} rgb=({}, {}, {})\nhud: "
      "cached_gen={} "
      "(VELK_HUD_PRIM_TILE_PX to resize)",
      t.prim_id, t.graph_id, hud_prim_kind_name(t.kind), t.loaded, t.cpu_present ? 1 : 0, t.generation,
      t.width, t.height, t.tone_r, t.tone_g, t.tone_b, cached_generation);
}

// [SECTION] GUI frame

namespace {

// Unformatted on purpose: a percent sign in a file or slot name would otherwise be read as a
// format specifier.
void label(const std::string& text) { ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size()); }

void draw_top_panel(const HudStats& s) {
  ImGui::TextUnformatted("velk debug");  // heading
  ImGui::SameLine();
  ImGui::TextUnformatted("|");
  ImGui::SameLine();
  label(hud_frame_line(s));
  ImGui::SameLine();
  label(s.input_line);
  ImGui::SameLine();
  ImGui::TextUnformatted("|");
  ImGui::SameLine();
  label(hud_render_line(s));
  ImGui::SameLine();
  ImGui::TextUnformatted("|");
  ImGui::SameLine();
  label(fmt::format("loaded textures={}", s.texture_lines.size()));
}

void draw_tile_cell(const HudTile& tile, const HudPanelState& state, const HudTileDeltas& deltas) {
  const float side = state.tile_size;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Taken before the button below, which moves the layout cursor past the cell.
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const ImVec2 p1(p0.x + side, p0.y + side);
  // The button reserves the cell's space and makes it hoverable; draw-list calls do neither. Its
  // id joins prim and graph ids to tell the cells apart.
  ImGui::InvisibleButton(fmt::format("tile{}_{}", tile.prim_id, tile.graph_id).c_str(), ImVec2(side, side));
  const auto cached = state.tile_textures.find(tile.graph_id);
  // An entry of zero width or height is treated as missing, since both are divisors below.
  if (cached != state.tile_textures.end() && cached->second.width > 0 && cached->second.height > 0) {
    const float sx = side / static_cast<float>(cached->second.width);
    const float sy = side / static_cast<float>(cached->second.height);
    // The smaller factor fits the whole image and keeps its proportions: a 200x50 texture in a
    // 100-pixel cell gets min(0.5, 2) = 0.5, is drawn 100x25 and starts 37.5 pixels down.
    const float k = std::min(sx, sy);
    const float w = cached->second.width * k, h = cached->second.height * k;
    const ImVec2 a(p0.x + (side - w) / 2, p0.y + (side - h) / 2);
    draw->AddImage(cached->second.texture_id, a, ImVec2(a.x + w, a.y + h), ImVec2(0, 0), ImVec2(1, 1));
  } else {
    draw->AddRectFilled(p0, p1, IM_COL32(20, 20, 20, 255));
  }
  ImFont* font = ImGui::GetFont();
  draw->AddText(font, 16.0f, ImVec2(p0.x + 2, p0.y + 2), IM_COL32(0, 255, 0, 255),
                fmt::format("{}", tile.prim_id).c_str());
  draw->AddText(font, 12.0f, ImVec2(p0.x + 2, p0.y + 18), IM_COL32(200, 200, 200, 255),
                fmt::format("g{}", tile.graph_id).c_str());
  if (auto it = deltas.by_graph.find(tile.graph_id); it != deltas.by_graph.end() && it->second != 0) {
    const std::string text = fmt::format("+{}", it->second);
    // Measured first, so that the text can end 2 pixels inside the bottom right corner however
    // many digits it has.
    const ImVec2 size = font->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, text.c_str());
    draw->AddText(font, 12.0f, ImVec2(p1.x - 2 - size.x, p1.y - 2 - size.y), IM_COL32(255, 220, 0, 255),
                  text.c_str());
  }
  // Refers to the last item submitted, which is still the invisible button; a widget added in
  // between would take over the tooltip.
  if (ImGui::IsItemHovered()) {
    const std::uint64_t cached_gen = cached != state.tile_textures.end() ? cached->second.generation : 0;
    ImGui::SetTooltip("%s", hud_tile_tooltip(tile, cached_gen).c_str());
  }
}

void draw_prim_tiles(const HudStats& s, HudPanelState& state) {
  label(fmt::format("Prim Tiles (candidates): {}", s.tiles.size()));
  ImGui::Separator();
  // Runs even while the list below is collapsed, because it also moves the remembered generations
  // forward. Otherwise opening the list would show changes summed over many frames.
  const HudTileDeltas deltas = compute_tile_deltas(s.tiles, state.last_generations);
  if (!deltas.rows.empty() && ImGui::CollapsingHeader("Generation deltas (since last HUD frame)")) {
    // The rows are sorted, so the cut keeps the 20 largest changes.
    const std::size_t n = std::min<std::size_t>(deltas.rows.size(), 20);
    for (std::size_t i = 0; i < n; ++i) label(hud_delta_row_line(deltas.rows[i]));
  }
  ImGui::BeginChild("prim_tiles", ImVec2(0, state.tile_size + 12), false,
                    ImGuiWindowFlags_HorizontalScrollbar);
  for (std::size_t i = 0; i < s.tiles.size(); ++i) {
    // Keeps the tiles in a single row, which the child window scrolls sideways.
    if (i > 0) ImGui::SameLine();
    draw_tile_cell(s.tiles[i], state, deltas);
  }
  ImGui::EndChild();
}

void draw_lines_section(const char* title, const std::vector<std::string>& lines, float height) {
  ImGui::TextUnformatted(title);
  ImGui::Separator();
  // The title doubles as the child's id, so two sections in one parent need different titles. A
  // height of 0 takes up the space that is left.
  ImGui::BeginChild(title, ImVec2(0, height), false, ImGuiWindowFlags_HorizontalScrollbar);
  for (const std::string& line : lines) label(line);
  // ImGui wants EndChild whatever BeginChild returned.
  ImGui::EndChild();
}

void draw_audio(const HudStats& s) {
  ImGui::TextUnformatted("Audio");
  ImGui::Separator();
  label(hud_audio_output_line(s));
  label(fmt::format("BGM: loaded_datas={} playing_slots={} (slots={})", s.bgm_loaded, s.bgm_playing,
                    s.bgm_slots));
  const float line = ImGui::GetTextLineHeightWithSpacing();
  // The box grows with its rows up to a cap and then scrolls: at 17 pixels a line, 3 rows take 68
  // and 12 or more stop at 220. The extra line also keeps the height above 0 when there are no
  // rows, which ImGui would read as all remaining space.
  ImGui::BeginChild("bgm_rows", ImVec2(0, std::min(220.0f, line * (s.bgm_rows.size() + 1))));
  for (const HudChannelRow& row : s.bgm_rows) label(hud_channel_row_line(row, true));
  ImGui::EndChild();
  ImGui::Separator();
  label(
      fmt::format("SE: loaded_datas={} playing_slots={} (slots={})", s.se_loaded, s.se_playing, s.se_slots));
  ImGui::BeginChild("se_rows", ImVec2(0, std::min(280.0f, line * (s.se_rows.size() + 1))));
  for (const HudChannelRow& row : s.se_rows) label(hud_channel_row_line(row, false));
  ImGui::EndChild();
}

void draw_vm(const HudStats& s) {
  ImGui::TextUnformatted("VM / Coroutine");
  ImGui::Separator();
  label(hud_vm_summary_line(s));
  ImGui::Separator();
  const float line = ImGui::GetTextLineHeightWithSpacing();
  // The two extra lines leave room for the heading row and some spacing.
  ImGui::BeginChild("vm_threads", ImVec2(0, std::min(420.0f, line * (s.threads.size() + 2))));
  // Unlike a child window, a table is ended only if BeginTable returned true.
  if (ImGui::BeginTable("threads", 3)) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted("id");
    ImGui::TableNextColumn();
    ImGui::TextUnformatted("status");
    ImGui::TableNextColumn();
    ImGui::TextUnformatted("wait_ms");
    for (const HudThreadEntry& t : s.threads) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      label(fmt::format("{}", t.id));
      ImGui::TableNextColumn();
      label(hud_thread_status(t.status));
      ImGui::TableNextColumn();
      label(fmt::format("{}", t.wait_time));
    }
    ImGui::EndTable();
  }
  ImGui::EndChild();
}

}  // namespace

void draw_hud_panels(const HudStats& stats, HudPanelState& state) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  const float top_h = ImGui::GetFrameHeightWithSpacing() + 8.0f;
  // Position and size are set anew each frame, so both windows follow a resize of the HUD window.
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(ImVec2(viewport->Size.x, top_h));
  ImGui::Begin("velk_hud_top", nullptr, flags | ImGuiWindowFlags_HorizontalScrollbar);
  draw_top_panel(stats);
  ImGui::End();

  ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x, viewport->Pos.y + top_h));
  // ImGui takes a size of 0 as a request to fit the contents, so a very low window still asks for
  // 1 pixel.
  ImGui::SetNextWindowSize(ImVec2(viewport->Size.x, std::max(viewport->Size.y - top_h, 1.0f)));
  ImGui::Begin("velk_hud_central", nullptr, flags);
  // Drawn before the table, so the columns share the height that the tiles leave.
  if (!stats.tiles.empty()) draw_prim_tiles(stats, state);
  if (ImGui::BeginTable("columns", 2, ImGuiTableFlags_SizingStretchSame)) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    // Textures get half of the remaining height, at least 60 pixels, and the text slots take what
    // is left under them.
    const float half = std::max(ImGui::GetContentRegionAvail().y / 2.0f, 60.0f);
    draw_lines_section("Textures", stats.texture_lines, half);
    draw_lines_section("Text Slots", stats.text_slot_lines, 0.0f);
    ImGui::TableNextColumn();
    draw_audio(stats);
    draw_vm(stats);
    ImGui::EndTable();
  }
  // End pairs with Begin whether or not the window was visible.
  ImGui::End();
}

}  // namespace velk
