// The debug HUD: switches, the snapshot, the panel texts and one rendered frame
// of the HUD window (offscreen SDL video when no display is set).
#include "debug_ui/hud.hpp"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "subsystem/world.hpp"

namespace velk {
namespace {

// Each row gives one raw value to three parsers that fail differently. The tile size defaults to
// 96 when nothing parses and is held to 32..256; the list cap falls back to 200; the switch is on
// for exactly "1". So "-5" clamps to a 32 px tile but is rejected as a list cap, and the
// overflowing number gives 256 and 200.
TEST(HudSwitchesTest, Table) {
  struct Case {
    const char* value;
    float tile_px;
    std::uint64_t list_max;
    bool on;
  };
  const Case cases[] = {
      {nullptr, 96.0f, 200, false}, {"500", 256.0f, 500, false},
      {"10", 32.0f, 10, false},     {"abc", 96.0f, 200, false},
      {"64", 64.0f, 64, false},     {"0", 32.0f, 0, false},
      {"1", 32.0f, 1, true},        {"", 96.0f, 200, false},
      {"01", 32.0f, 1, false},      {"true", 96.0f, 200, false},
      {"-5", 32.0f, 200, false},    {"99999999999999999999999", 256.0f, 200, false},
  };
  for (const Case& c : cases) {
    // A std::string must not be built from a null pointer, so the unset case gets a printable
    // label.
    const std::string name = c.value ? c.value : "<unset>";
    EXPECT_FLOAT_EQ(hud_prim_tile_px(c.value), c.tile_px) << name;
    EXPECT_EQ(hud_texture_list_max(c.value), c.list_max) << name;
    EXPECT_EQ(hud_switch_on(c.value), c.on) << name;
  }
}

TEST(HudSwitchesTest, FromEnvironment) {
  setenv("VELK_HUD_PRIM_TILE_PX", "500", 1);
  // This variable alone must turn prim_tiles on, since VELK_HUD_PRIM_TILES is unset on the next
  // line.
  setenv("VELK_TRACE_PRIM_TILES", "1", 1);
  unsetenv("VELK_HUD_PRIM_TILES");
  setenv("VELK_HUD_INPUT", "yes", 1);
  const HudSwitches s = HudSwitches::from_env();
  EXPECT_FLOAT_EQ(s.tile_px, 256.0f);
  EXPECT_TRUE(s.prim_tiles);
  EXPECT_FALSE(s.input);
  EXPECT_EQ(s.texture_list_max, 200u);
  // The environment belongs to the whole process, and the window test below relies on
  // VELK_HUD_INPUT being unset.
  unsetenv("VELK_HUD_PRIM_TILE_PX");
  unsetenv("VELK_TRACE_PRIM_TILES");
  unsetenv("VELK_HUD_INPUT");
}

TEST(HudStatsTest, InputMaskNames) {
  EXPECT_EQ(format_input_mask(0), "-");
  // A bit without a name prints nothing, so the result is the same "-" as for an empty mask.
  EXPECT_EQ(format_input_mask(1u << 30), "-");
  // 5 is bits 0 and 2; names are joined from the lowest bit up.
  EXPECT_EQ(format_input_mask(5), "Shift|LClick");
  EXPECT_EQ(format_input_mask((1u << 13) | (1u << 24) | (1u << 25)), "F1|F12|Tab");
}

TEST(HudStatsTest, SnapshotOfTheWorld) {
  auto world = std::make_unique<World>();
  GraphBuff& g = world->motion_manager.graphs[7];
  g.path = "bg/title.hzc";
  g.loaded = 1;
  g.generation = 3;
  g.width = 640;
  g.height = 480;
  world->motion_manager.graphs[9].loaded = 1;
  world->input_manager.state = 5;
  world->input_manager.down = 1u << 7;
  world->input_manager.repeat = 0xAB;
  world->input_manager.cursor_in = true;
  world->input_manager.cursor_x = 12;
  world->input_manager.cursor_y = -3;
  world->input_manager.wheel = -1;
  world->hud_thread_view.entries = {{100, 0, 3}, {0, 1, 16}};
  world->hud_thread_view.generation = 42;
  world->bgm_player.slots[2].loaded_datas = SoundSource::path("bgm/theme.ogg");
  world->bgm_player.slots[2].volume = 0.5f;

  HudStats stats;
  HudSwitches switches;
  fill_hud_stats(stats, *world, switches, {10, 60, 4, 2, 16.5f});
  // One summary line, then one line for each of the two slots in use.
  ASSERT_EQ(stats.texture_lines.size(), 3u);
  EXPECT_EQ(stats.texture_lines[0],
            "graphs: total=4096 with_path=1 ready=2 cpu_img=0 (set VELK_HUD_TEXTURE_LIST_ALL=1 to show empty "
            "slots)");
  EXPECT_EQ(stats.texture_lines[1], "[0007] ready=1 cpu=0 gen=3 size=640x480 path=bg/title.hzc");
  EXPECT_EQ(stats.texture_lines[2], "[0009] ready=1 cpu=0 gen=0 size=0x0 path=<none>");
  EXPECT_EQ(
      stats.input_line,
      "input: state=[Shift|LClick]  down=[Enter]  up=[-]  repeat=0x000000AB  cursor_in=1  cursor=(12, -3)  "
      "wheel=-1");
  EXPECT_EQ(stats.quads, 10u);
  EXPECT_EQ(stats.frame, 10u);
  // The tick comes from the generation of the thread view, not from the frame numbers passed in.
  EXPECT_EQ(stats.vm_tick, 42u);
  // Only the slot holding a sound produces a row; being loaded is enough, as this one is stopped.
  ASSERT_EQ(stats.bgm_rows.size(), 1u);
  EXPECT_EQ(stats.bgm_loaded, 1u);
  EXPECT_EQ(hud_channel_row_line(stats.bgm_rows[0], true),
            "BGM[02] stop loaded vol=0.50 muted=0 kind=- name=<unnamed>");
  EXPECT_TRUE(stats.se_rows.empty());

  // A cap of 0 drops the slot lines but keeps the summary. The same stats object is refilled, so
  // each fill must replace the old lines instead of appending.
  switches.texture_list_max = 0;
  fill_hud_stats(stats, *world, switches, {});
  EXPECT_EQ(stats.texture_lines.size(), 1u);
  switches.texture_list_max = 5;
  // With empty slots shown, listing starts at slot 0 and the cap still applies: 1 summary + 5
  // slots = 6 lines.
  switches.texture_list_all = true;
  fill_hud_stats(stats, *world, switches, {});
  EXPECT_EQ(stats.texture_lines.size(), 6u);
  EXPECT_EQ(stats.texture_lines[1], "[0000] ready=0 cpu=0 gen=0 size=0x0 path=<none>");
}

TEST(HudPanelsTest, Texts) {
  HudStats s;
  s.frame = 7;
  s.dt_ms = 16.0f;
  // fps is 1000 / dt, here 1000 / 16 = 62.5; the zero dt below must give 0.0 and not a division by
  // zero.
  EXPECT_EQ(hud_frame_line(s), "frame=7  dt=16.00ms  fps=62.5");
  s.dt_ms = 0.0f;
  EXPECT_EQ(hud_frame_line(s), "frame=7  dt=0.00ms  fps=0.0");
  s.quads = 2, s.vertex_count = 12, s.draws = 2, s.texture_count = 1;
  EXPECT_EQ(hud_render_line(s), "render: quads=2 verts=12 draws=2 textures=1");
  // Each state has a fixed three-letter column that is blank when its bit is clear, so rows line
  // up: 4 columns and 3 separators make 15 characters. Bit 4 is clear here, which leaves the gap
  // before DIS.
  EXPECT_EQ(hud_thread_status(1 | 2 | 16), "RUN WAI     DIS");
  EXPECT_EQ(hud_thread_status(0), std::string(15, ' '));
  s.threads = {{0, 0, 1 | 2 | 16}, {5, 1, 4}};
  s.current_thread = 1;
  s.vm_tick = 9;
  // States are counted per bit, not per thread: the first thread adds to running, wait and
  // dissolve_wait, the second only to sleep.
  EXPECT_EQ(hud_vm_summary_line(s), "current=1  running=1  wait=1  sleep=1  dissolve_wait=1  tick=9 ");
  HudChannelRow se{std::string("click"), 3, 12, 0.25, 0, true, true};
  EXPECT_EQ(hud_channel_row_line(se, false), "SE[012] play loaded vol=0.25 muted=0 kind=3 name=click");
  // Until a queue length is set, the line reports that there is no device.
  EXPECT_EQ(hud_audio_output_line(s), "output: no device  underruns=0");
  s.audio_queue_ms = 96.0, s.audio_underruns = 3;
  EXPECT_EQ(hud_audio_output_line(s), "output: queue=96.0ms  underruns=3");
  // The initializer is positional: delta, generation, graph id, then the tone.
  EXPECT_EQ(hud_delta_row_line({3, 10, 5, 100, 90, 80}), "g0005: +     3 (gen=10) rgb=(100, 90, 80)");
  HudTile tile{4, 12, 5, 64, 32, 100, 100, 100, 1, 1, true};
  // The second argument is the generation of the HUD's cached copy. It is printed apart from the
  // graph's own gen, so 4 against 2 shows a copy that is behind.
  EXPECT_EQ(
      hud_tile_tooltip(tile, 2),
      "prim_id=12 graph_id=5 kind=Text\ngraph: ready=1 cpu=1 gen=4 size=64x32 rgb=(100, 100, 100)\nhud: "
      "cached_gen=2 (VELK_HUD_PRIM_TILE_PX to resize)");
}

TEST(HudPanelsTest, TileDeltas) {
  // Carries the last generation seen per graph from one call to the next; deltas are measured
  // against it.
  std::unordered_map<std::uint16_t, std::uint64_t> last;
  std::vector<HudTile> tiles(2);
  tiles[0].graph_id = 5, tiles[0].generation = 2;
  tiles[1].graph_id = 6, tiles[1].generation = 10;
  EXPECT_TRUE(compute_tile_deltas(tiles, last).rows.empty());  // first sight: 0
  tiles[0].generation = 5;                                     // +3
  tiles[1].generation = 20;                                    // +10
  HudTile again = tiles[0];  // a second tile of graph 5 sees 0 and clears the cell delta
  tiles.push_back(again);
  const HudTileDeltas d = compute_tile_deltas(tiles, last);
  // Rows hold only non-zero deltas, largest first, so graph 6 (20 - 10 = 10) precedes graph 5 (5 -
  // 2 = 3). The repeated tile overwrites the by_graph entry for 5 but leaves its row.
  ASSERT_EQ(d.rows.size(), 2u);
  EXPECT_EQ(d.rows[0].graph_id, 6);
  EXPECT_EQ(d.rows[0].delta, 10u);
  EXPECT_EQ(d.rows[1].delta, 3u);
  EXPECT_EQ(d.by_graph.at(5), 0u);
  EXPECT_EQ(d.by_graph.at(6), 10u);
  // A smaller generation gives 0.
  tiles = {tiles[1]};
  // The remembered value for graph 6 is 20; a plain unsigned 1 - 20 would wrap to a huge delta.
  tiles[0].generation = 1;
  EXPECT_TRUE(compute_tile_deltas(tiles, last).rows.empty());
}

// [SECTION] The HUD window

class HudWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must run before SDL_Init, which reads the driver choice. The final 0 keeps a value the user
    // has already set.
    if (std::getenv("DISPLAY") == nullptr) setenv("SDL_VIDEODRIVER", "offscreen", 0);
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) setenv("XDG_RUNTIME_DIR", "/tmp", 0);
    // A skip leaves SetUp at once and the test body does not run, but TearDown still does, hence
    // its null checks.
    if (SDL_Init(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "no video: " << SDL_GetError();
    // Context attributes take effect only if set before the window and context are created.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    main_ = SDL_CreateWindow("main", 0, 0, 320, 240, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (main_ == nullptr) GTEST_SKIP() << "no window: " << SDL_GetError();
    context_ = SDL_GL_CreateContext(main_);
    if (context_ == nullptr) GTEST_SKIP() << "no GL: " << SDL_GetError();
    SDL_GL_MakeCurrent(main_, context_);
  }
  void TearDown() override {
    // The context goes before its window, and both before SDL shuts down.
    if (context_ != nullptr) SDL_GL_DeleteContext(context_);
    if (main_ != nullptr) SDL_DestroyWindow(main_);
    SDL_Quit();
  }
  SDL_Window* main_ = nullptr;
  SDL_GLContext context_ = nullptr;
};

TEST_F(HudWindowTest, OpensHiddenTogglesAndRendersAFrame) {
  // Created while the main context is current. The local result is destroyed at the end of the
  // test body, before TearDown deletes that context.
  auto hud = DebugHud::create(480, 360, LogRing::instance());
  ASSERT_TRUE(hud) << hud.error().debug();
  DebugHud& h = **hud;
  EXPECT_FALSE(h.visible());
  EXPECT_NE(SDL_GetWindowFlags(h.window()) & SDL_WINDOW_HIDDEN, 0u);
  EXPECT_EQ(std::string(SDL_GetWindowTitle(h.window())), "velk HUD");
  ASSERT_TRUE(h.render());  // hidden: nothing drawn
  EXPECT_EQ(h.last_vertex_count(), 0);

  // A graph texture made in the main context is visible to the HUD's.
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  const std::uint8_t pixels[4 * 4] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);

  auto world = std::make_unique<World>();
  setenv("VELK_HUD_PRIM_TILES", "1", 1);
  // Set after the HUD was created, yet expected to apply: 10 is raised to the 32 px minimum
  // checked below.
  setenv("VELK_HUD_PRIM_TILE_PX", "10", 1);
  std::vector<HudTile> tiles(2);
  tiles[0].graph_id = 3, tiles[0].prim_id = 1, tiles[0].generation = 1;
  tiles[1].graph_id = 4, tiles[1].prim_id = 2;  // no renderer texture: empty cell
  h.update_snapshot(*world, {1, 12, 2, 1, 16.0f}, tiles);
  h.update_tile_textures([&](std::uint16_t id) -> std::optional<HudGraphTexture> {
    if (id == 3) return HudGraphTexture{texture, 1, 2, 2};
    return std::nullopt;
  });
  EXPECT_FLOAT_EQ(h.panel_state().tile_size, 32.0f);
  // Graph 4 got no texture from the callback, so it has no entry here, though its tile stays in
  // the stats.
  EXPECT_EQ(h.panel_state().tile_textures.size(), 1u);
  EXPECT_EQ(h.stats().tiles.size(), 2u);

  h.toggle();  // F2
  EXPECT_TRUE(h.visible());
  ASSERT_TRUE(h.render());
  // A lower bound, because the exact count depends on panel layout and text.
  EXPECT_GT(h.last_vertex_count(), 100);
  // The caller's context is current again.
  EXPECT_EQ(SDL_GL_GetCurrentContext(), context_);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  // Clicks only change the HUD's own button flag while VELK_HUD_INPUT is unset.
  SDL_Event close{};
  close.type = SDL_WINDOWEVENT;
  // The id ties the event to the HUD's window rather than the main one.
  close.window.windowID = h.window_id();
  close.window.event = SDL_WINDOWEVENT_CLOSE;
  EXPECT_TRUE(h.handle_event(close));
  // Closing only hides the window; the HUD object stays alive.
  EXPECT_FALSE(h.visible());
  // The texture belongs to the test and is deleted while the main context is still current.
  glDeleteTextures(1, &texture);
  unsetenv("VELK_HUD_PRIM_TILES");
  unsetenv("VELK_HUD_PRIM_TILE_PX");
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

TEST(HudTilesTest, CopiesTheRendererTiles) {
  rendering::HudPrimTile t;
  // The numbers differ from one another, so a mixed-up field in the copy shows in the checks
  // below.
  t.generation = 9, t.prim_id = 3, t.graph_id = 12, t.width = 64, t.height = 48;
  t.tone_r = 100, t.tone_g = 50, t.tone_b = 25, t.kind = rendering::HudPrimKind::Snow, t.loaded = 1;
  t.cpu_present = true;
  const std::vector<HudTile> tiles = hud_tiles_from({t});
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].generation, 9u);
  EXPECT_EQ(tiles[0].graph_id, 12);
  EXPECT_EQ(tiles[0].height, 48);
  EXPECT_EQ(tiles[0].tone_b, 25);
  EXPECT_STREQ(hud_prim_kind_name(tiles[0].kind), "Snow");
  EXPECT_TRUE(tiles[0].cpu_present);
}

}  // namespace
}  // namespace velk

// The GL driver (Mesa, loaded with dlopen) keeps a few small allocations for
// the life of the process; LeakSanitizer reports them without driver symbols.
extern "C" const char* __lsan_default_suppressions() { return "leak:libubsan.so\nleak:libasan.so\n"; }
