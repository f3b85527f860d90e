// textpng: draws a text slot with velk's slot rasteriser and writes it as PNG.
//
//   textpng OUT.png [--text TEXT] [--width W] [--height H] [--size N]
//           [--outline N] [--shadow N] [--scale S] [--ruby RUBY --base BASE]
//
// The text is plain characters ("\n" breaks a line); --ruby and --base append
// one ruby group. Fill is white, the outline black and the shadow grey.
#include <fmt/core.h>

#include <CLI/CLI.hpp>

#include "png_writer.hpp"
#include "text/line_layout.hpp"
#include "text/slot_raster.hpp"

int main(int argc, char** argv) {
  using namespace velk;
  CLI::App app("Draw a text slot as PNG");
  std::string out;
  std::string text = "吾輩は猫である。名前はまだ無い。\nどこで生れたかとんと見当がつかぬ。";
  std::string ruby;
  std::string base;
  int width = 640, height = 120, size = 24, outline = 4, shadow = 4;
  float scale = 1.0f;
  app.add_option("out", out, "PNG file to write")->required();
  app.add_option("--text", text);
  app.add_option("--width", width)->check(CLI::Range(1, 65535));
  app.add_option("--height", height)->check(CLI::Range(1, 65535));
  app.add_option("--size", size)->check(CLI::Range(0, 255));
  app.add_option("--outline", outline)->check(CLI::Range(0, 255));
  app.add_option("--shadow", shadow)->check(CLI::Range(0, 255));
  app.add_option("--scale", scale);
  app.add_option("--ruby", ruby);
  app.add_option("--base", base);
  CLI11_PARSE(app, argc, argv);

  auto fonts = FontRegistry::create();
  if (!fonts) {
    fmt::print(stderr, "Error: {:?}\n", fonts.error());
    return 1;
  }
  std::vector<TextItem> slots(1);
  TextItem& slot = slots[0];
  slot.loaded = slot.dirty = slot.relayout = true;
  slot.text_font = slot.ruby_font = -2;
  slot.size = static_cast<std::uint8_t>(size);
  slot.ruby_size = static_cast<std::uint8_t>(size / 2);
  slot.outline = slot.ruby_outline = static_cast<std::uint8_t>(outline);
  slot.shadow = static_cast<std::uint8_t>(shadow);
  slot.buff_width = static_cast<std::uint16_t>(width);
  slot.buff_height = static_cast<std::uint16_t>(height);
  slot.pos_x = slot.pos_y = 4;
  slot.ruby_mode = ruby.empty() ? 0 : 2;
  slot.scale = scale;
  slot.fill_color = {255, 255, 255, 255};
  slot.outline_color = {0, 0, 0, 255};
  slot.shadow_color = {64, 64, 64, 160};
  slot.content = text;
  for (char32_t c : decode_utf8(text)) slot.tokens.emplace_back(std::in_place_type<CharToken>, c);
  if (!ruby.empty())
    slot.tokens.emplace_back(std::in_place_type<RubyToken>, decode_utf8(ruby), decode_utf8(base));

  auto outcome = rasterize_slot_if_needed(slots, 0, *fonts, nullptr, true);
  if (!outcome) {
    fmt::print(stderr, "Error: {:?}\n", outcome.error());
    return 1;
  }
  if (outcome->status != RasterStatus::Complete) {
    fmt::print(stderr, "Error: the slot draws nothing\n");
    return 1;
  }
  if (!tools::write_rgba_png(out, slot.raster.visible, outcome->width, outcome->height)) {
    fmt::print(stderr, "Error: cannot write {}\n", out);
    return 1;
  }
  fmt::print("{}: {}x{} at ({}, {}), {} reveal units\n", out, outcome->width, outcome->height,
             outcome->offset_x, outcome->offset_y, slot.total);
  return 0;
}
