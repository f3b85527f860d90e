// Text slot rasterisation: a 1280x720 slot of 20 lines of mixed kanji and
// kana with ruby, outline and shadow, drawn cold (fresh faces, empty glyph
// caches) and warm (after a one-character change, glyphs from the cache),
// beside FreeType alone loading and rendering the same characters; and the
// markup tokeniser on 64 KiB of unmatched "<" and "[".
#include <benchmark/benchmark.h>
#include <ft2build.h>

#include <string>
#include FT_FREETYPE_H

#include "text/font_registry.hpp"
#include "text/font_scan.hpp"
#include "text/line_layout.hpp"
#include "text/markup.hpp"
#include "text/slot_raster.hpp"

namespace velk {
namespace {

constexpr std::uint8_t kSize = 28;
const char* const kLines[] = {
    "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。",
    "何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している。",
    "吾輩はここで始めて人間というものを見た。しかもあとで聞くとそれは書生という",
    "人間中で一番獰悪な種族であったそうだ。この書生というのは時々我々を捕えて煮て",
};

std::vector<std::uint8_t> gothic_bytes() {
  auto path = find_font_family_file("IPAGothic");
  if (!path) return {};
  return read_font_bytes(*path).value_or(std::vector<std::uint8_t>());
}

// The slot's tokens: 20 lines, each with one ruby group.
std::vector<TextToken> slot_tokens() {
  std::vector<TextToken> tokens;
  for (int line = 0; line < 20; ++line) {
    for (char32_t c : decode_utf8(kLines[line % 4])) tokens.push_back(CharToken{c});
    tokens.push_back(RubyToken{U"かんじ", U"漢字"});
    tokens.push_back(CharToken{U'\n'});
  }
  return tokens;
}

std::vector<TextItem> bench_slots() {
  std::vector<TextItem> slots(1);
  TextItem& slot = slots[0];
  slot.loaded = slot.dirty = slot.relayout = true;
  slot.text_font = slot.ruby_font = -2;
  slot.size = kSize;
  slot.ruby_size = 12;
  slot.ruby_mode = 2;
  slot.outline = 4;
  slot.ruby_outline = 4;
  slot.shadow = 4;
  slot.buff_width = 1280;
  slot.buff_height = 720;
  slot.fill_color = {255, 255, 255, 255};
  slot.outline_color = {0, 0, 0, 255};
  slot.shadow_color = {0, 0, 0, 128};
  slot.tokens = slot_tokens();
  slot.content = "x";
  return slots;
}

FontRegistry fresh_registry(const std::vector<std::uint8_t>& bytes) {
  FaceRef face = *Face::parse(bytes);
  FontRegistry registry;
  registry.set_builtin_faces({face, face, face, face});
  return registry;
}

void relayout(TextItem& slot) {
  slot.raster = {};
  slot.relayout = slot.dirty = true;
}

void BM_SlotCold(benchmark::State& state) {
  const auto bytes = gothic_bytes();
  for (auto _ : state) {
    state.PauseTiming();
    FontRegistry registry = fresh_registry(bytes);
    std::vector<TextItem> slots = bench_slots();
    state.ResumeTiming();
    benchmark::DoNotOptimize(rasterize_slot_if_needed(slots, 0, registry, nullptr, true));
  }
}
BENCHMARK(BM_SlotCold)->Unit(benchmark::kMillisecond);

void BM_SlotWarmAfterOneCharacterChange(benchmark::State& state) {
  const auto bytes = gothic_bytes();
  FontRegistry registry = fresh_registry(bytes);
  std::vector<TextItem> slots = bench_slots();
  (void)rasterize_slot_if_needed(slots, 0, registry, nullptr, true);
  std::size_t turn = 0;
  for (auto _ : state) {
    std::get<CharToken>(slots[0].tokens[5]).ch = (++turn % 2) ? U'犬' : U'猫';
    relayout(slots[0]);
    benchmark::DoNotOptimize(rasterize_slot_if_needed(slots, 0, registry, nullptr, true));
  }
}
BENCHMARK(BM_SlotWarmAfterOneCharacterChange)->Unit(benchmark::kMillisecond);

// FreeType alone: load and render every character of the slot once.
void BM_FreeTypeAlone(benchmark::State& state) {
  const auto bytes = gothic_bytes();
  std::vector<char32_t> chars;
  for (const TextToken& t : slot_tokens()) {
    if (const auto* c = std::get_if<CharToken>(&t); c && c->ch != U'\n') chars.push_back(c->ch);
    if (const auto* r = std::get_if<RubyToken>(&t)) {
      chars.insert(chars.end(), r->base.begin(), r->base.end());
      chars.insert(chars.end(), r->ruby.begin(), r->ruby.end());
    }
  }
  FT_Library library = nullptr;
  FT_Init_FreeType(&library);
  FT_Face face = nullptr;
  FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face);
  FT_Set_Pixel_Sizes(face, 0, kSize);
  for (auto _ : state) {
    for (char32_t c : chars) {
      FT_Load_Glyph(face, FT_Get_Char_Index(face, c), FT_LOAD_NO_HINTING);
      FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
      benchmark::DoNotOptimize(face->glyph->bitmap.buffer);
    }
  }
  state.counters["glyphs"] = static_cast<double>(chars.size());
  FT_Done_Face(face);
  FT_Done_FreeType(library);
}
BENCHMARK(BM_FreeTypeAlone)->Unit(benchmark::kMillisecond);

// Every opener is unmatched: each must cost one look-up, not a scan to the end.
void BM_TokenizeUnmatched(benchmark::State& state) {
  const std::string text(64 * 1024, static_cast<char>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tokenize_markup(text, 1, 2, 2));
  state.SetLabel(std::string(1, static_cast<char>(state.range(0))) + " x 64 KiB");
}
BENCHMARK(BM_TokenizeUnmatched)->Arg('<')->Arg('[')->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
