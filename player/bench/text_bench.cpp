// Text slot rasterisation: a 1280x720 slot of 20 lines of mixed kanji and
// kana with ruby, outline and shadow, printed again and again into the same
// slot, beside a FreeType anchor doing the same drawing; and the markup
// tokeniser on 64 KiB of unmatched "<" and "[".
//
//   BM_SlotColdVsAnchor  a new print whose glyphs no cache holds (fresh faces
//                        and tile cache), interleaved with the anchor starting
//                        from an empty glyph cache
//   BM_SlotWarmVsAnchor  a print after a one-character change (glyphs from the
//                        caches), interleaved with the anchor compositing its
//                        cached glyph bitmaps
//
// The anchor is what a plain FreeType program does for the same picture: each
// distinct glyph loaded at the slot's glyph size, its 1-pixel outline made with
// FT_Stroker, both rendered once and kept in a map, and for every character
// shadow, outline and fill blended (straight alpha) into a cleared 1280x720
// RGBA surface. The text repeats its lines, so both sides render each
// distinct glyph once per cold print.
//
// Counters: velk_ms and anchor_ms per print, their ratio, and velk's heap
// allocations per print (a counting operator new in this program).
#include <benchmark/benchmark.h>
#include <ft2build.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_STROKER_H
#include FT_SIZES_H

#include "text/font_registry.hpp"
#include "text/font_scan.hpp"
#include "text/line_layout.hpp"
#include "text/markup.hpp"
#include "text/slot_raster.hpp"

// [SECTION] Counting allocator

namespace {
std::atomic<std::uint64_t> g_allocations{0};

void* counted_alloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* counted_aligned_alloc(std::size_t n, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (std::max<std::size_t>(n, 1) + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned_alloc(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned_alloc(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace velk {
namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// [SECTION] The slot

constexpr std::uint8_t kSize = 28;
constexpr std::uint8_t kRubySize = 12;
constexpr std::uint16_t kWidth = 1280;
constexpr std::uint16_t kHeight = 720;
const char* const kLines[] = {
    "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。",
    "何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している。",
    "吾輩はここで始めて人間というものを見た。しかもあとで聞くとそれは書生という",
    "人間中で一番獰悪な種族であったそうだ。この書生というのは時々我々を捕えて煮て",
};
const std::u32string kRuby = U"かんじ";
const std::u32string kRubyBase = U"漢字";

std::vector<std::uint8_t> gothic_bytes() {
  auto path = find_font_family_file("IPAGothic");
  if (!path) return {};
  return read_font_bytes(*path).value_or(std::vector<std::uint8_t>());
}

// The slot's tokens: 20 lines, each with one ruby group; `shift` rotates the
// lines so that each print is a new text of the same shape.
std::vector<TextToken> slot_tokens(int shift = 0) {
  std::vector<TextToken> tokens;
  for (int line = 0; line < 20; ++line) {
    for (char32_t c : decode_utf8(kLines[(line + shift) % 4])) tokens.push_back(CharToken{c});
    tokens.push_back(RubyToken{kRuby, kRubyBase});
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
  slot.ruby_size = kRubySize;
  slot.ruby_mode = 2;
  slot.outline = 4;
  slot.ruby_outline = 4;
  slot.shadow = 4;
  slot.buff_width = kWidth;
  slot.buff_height = kHeight;
  slot.fill_color = {255, 255, 255, 255};
  slot.outline_color = {0, 0, 0, 255};
  slot.shadow_color = {0, 0, 0, 128};
  slot.tokens = slot_tokens();
  slot.content = std::string("x");
  return slots;
}

FontRegistry fresh_registry(const std::vector<std::uint8_t>& bytes) {
  FaceRef face = *Face::parse(bytes);
  FontRegistry registry;
  registry.set_builtin_faces({face, face, face, face});
  return registry;
}

// What a new print does to the slot's raster state (TextManager::prepare_print).
void reprint(TextItem& slot) {
  slot.raster.drop();
  slot.total = slot.revealed = slot.next_event = 0;
  slot.relayout = slot.dirty = true;
}

// [SECTION] The FreeType anchor

struct AnchorGlyph {
  FT_BitmapGlyph fill = nullptr;
  FT_BitmapGlyph stroke = nullptr;
  int advance = 0;
};

// Straight-alpha "over" of one colour at coverage m.
inline void blend(std::uint8_t* p, const std::uint8_t colour[4], std::uint32_t m) {
  const std::uint32_t sa = m * colour[3] / 255;
  if (sa == 0) return;
  const std::uint32_t da = p[3];
  if (da == 0 || sa == 255) {
    p[0] = colour[0], p[1] = colour[1], p[2] = colour[2], p[3] = static_cast<std::uint8_t>(sa);
    return;
  }
  const std::uint32_t k = da * (255 - sa) / 255;
  const std::uint32_t oa = sa + k;
  for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((colour[c] * sa + p[c] * k) / oa);
  p[3] = static_cast<std::uint8_t>(oa);
}

class FreeTypeAnchor {
 public:
  explicit FreeTypeAnchor(const std::vector<std::uint8_t>& bytes)
      : surface_(std::size_t{kWidth} * kHeight * 4) {
    FT_Init_FreeType(&library_);
    FT_New_Memory_Face(library_, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face_);
    // One size object per glyph size: switching sizes is then free.
    for (float px : {kGlyphPx, kRubyPx}) {
      FT_Size size = nullptr;
      FT_New_Size(face_, &size);
      FT_Activate_Size(size);
      const float em = px * static_cast<float>(face_->units_per_EM) /
                       static_cast<float>(face_->ascender - face_->descender);
      FT_Set_Char_Size(face_, 0, static_cast<FT_F26Dot6>(em * 64.0f), 72, 72);
      (px == kGlyphPx ? text_size_ : ruby_size_) = size;
    }
    FT_Stroker_New(library_, &stroker_);
    FT_Stroker_Set(stroker_, 64, FT_STROKER_LINECAP_ROUND, FT_STROKER_LINEJOIN_ROUND, 0);
  }
  ~FreeTypeAnchor() {
    forget_glyphs();
    FT_Stroker_Done(stroker_);
    FT_Done_Face(face_);
    FT_Done_FreeType(library_);
  }
  bool ok() const { return face_ != nullptr && stroker_ != nullptr; }

  // One print: clear the surface, lay the lines out and draw every glyph,
  // each distinct glyph rendered once. Cold starts with no glyph rendered;
  // warm reuses what the previous prints rendered.
  void print(const std::vector<TextToken>& tokens, bool warm) {
    if (!warm) forget_glyphs();
    std::memset(surface_.data(), 0, surface_.size());
    int x = 0, y = kSize / 2 + kRubySize;
    for (const TextToken& t : tokens) {
      if (const auto* c = std::get_if<CharToken>(&t)) {
        if (c->ch == U'\n') {
          x = 0, y += kSize + kRubySize;
        } else {
          x += draw(c->ch, x, y, kGlyphPx);
        }
      } else if (const auto* r = std::get_if<RubyToken>(&t)) {
        const int start = x;
        for (char32_t ch : r->base) x += draw(ch, x, y, kGlyphPx);
        int rx = start + (x - start - static_cast<int>(r->ruby.size()) * kRubySize) / 2;
        for (char32_t ch : r->ruby) rx += draw(ch, rx, y - kSize, kRubyPx);
      }
    }
    benchmark::DoNotOptimize(surface_.data());
  }

 private:
  // The slot's glyph sizes: (size - outline / 2 - shadow / 4) x 0.95.
  static constexpr float kGlyphPx = (kSize - 2.0f - 1.0f) * 0.95f;
  static constexpr float kRubyPx = (kRubySize - 2.0f - 1.0f) * 0.95f;

  int draw(char32_t ch, int x, int baseline, float px) {
    const AnchorGlyph& glyph = cached_glyph(ch, px);
    static constexpr std::uint8_t kShadow[4] = {0, 0, 0, 128};
    static constexpr std::uint8_t kOutline[4] = {0, 0, 0, 255};
    static constexpr std::uint8_t kFill[4] = {255, 255, 255, 255};
    if (glyph.fill != nullptr) {
      composite(glyph.fill, x + 1, baseline + 1, kShadow);
      if (glyph.stroke != nullptr) composite(glyph.stroke, x, baseline, kOutline);
      composite(glyph.fill, x, baseline, kFill);
    }
    return glyph.advance + 2;
  }

  AnchorGlyph render(char32_t ch, float px) {
    AnchorGlyph out;
    FT_Activate_Size(px == kGlyphPx ? text_size_ : ruby_size_);
    if (FT_Load_Glyph(face_, FT_Get_Char_Index(face_, ch), FT_LOAD_NO_HINTING) != 0) return out;
    out.advance = static_cast<int>((face_->glyph->advance.x + 63) >> 6);
    FT_Glyph fill = nullptr;
    if (FT_Get_Glyph(face_->glyph, &fill) != 0) return out;
    FT_Glyph stroke = nullptr;
    FT_Glyph_Copy(fill, &stroke);
    FT_Glyph_StrokeBorder(&stroke, stroker_, 0, 1);
    FT_Glyph_To_Bitmap(&fill, FT_RENDER_MODE_NORMAL, nullptr, 1);
    FT_Glyph_To_Bitmap(&stroke, FT_RENDER_MODE_NORMAL, nullptr, 1);
    out.fill = reinterpret_cast<FT_BitmapGlyph>(fill);
    out.stroke = reinterpret_cast<FT_BitmapGlyph>(stroke);
    return out;
  }

  const AnchorGlyph& cached_glyph(char32_t ch, float px) {
    const std::uint64_t key = (std::uint64_t{std::bit_cast<std::uint32_t>(px)} << 32) | ch;
    auto it = cache_.find(key);
    if (it == cache_.end()) it = cache_.emplace(key, render(ch, px)).first;
    return it->second;
  }

  void forget_glyphs() {
    for (auto& [key, glyph] : cache_) {
      FT_Done_Glyph(reinterpret_cast<FT_Glyph>(glyph.fill));
      FT_Done_Glyph(reinterpret_cast<FT_Glyph>(glyph.stroke));
    }
    cache_.clear();
  }

  void composite(FT_BitmapGlyph glyph, int pen_x, int baseline, const std::uint8_t colour[4]) {
    const FT_Bitmap& b = glyph->bitmap;
    const int x0 = pen_x + glyph->left;
    const int y0 = baseline - glyph->top;
    const int i0 = std::max(0, -x0), i1 = std::min(static_cast<int>(b.width), kWidth - x0);
    const int j0 = std::max(0, -y0), j1 = std::min(static_cast<int>(b.rows), kHeight - y0);
    for (int j = j0; j < j1; ++j) {
      const std::uint8_t* row = b.buffer + j * b.pitch;
      std::uint8_t* out = &surface_[(static_cast<std::size_t>(y0 + j) * kWidth + x0) * 4];
      for (int i = i0; i < i1; ++i) {
        if (row[i] != 0) blend(out + i * 4, colour, row[i]);
      }
    }
  }

  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  FT_Stroker stroker_ = nullptr;
  FT_Size text_size_ = nullptr;
  FT_Size ruby_size_ = nullptr;
  std::vector<std::uint8_t> surface_;
  std::unordered_map<std::uint64_t, AnchorGlyph> cache_;
};

// [SECTION] Benchmarks

void report(benchmark::State& state, double velk_ms, double anchor_ms, std::uint64_t allocations) {
  const double n = static_cast<double>(state.iterations());
  state.counters["velk_ms"] = velk_ms / n;
  state.counters["anchor_ms"] = anchor_ms / n;
  state.counters["ratio"] = velk_ms / std::max(anchor_ms, 1e-9);
  state.counters["allocs_per_print"] = static_cast<double>(allocations) / n;
}

void BM_SlotColdVsAnchor(benchmark::State& state) {
  const auto bytes = gothic_bytes();
  FreeTypeAnchor anchor(bytes);
  if (bytes.empty() || !anchor.ok()) {
    state.SkipWithError("no IPAGothic font");
    return;
  }
  std::vector<TextItem> slots = bench_slots();
  const std::vector<TextToken> texts[2] = {slot_tokens(0), slot_tokens(1)};
  {
    // The slot has printed before: its surfaces exist.
    FontRegistry registry = fresh_registry(bytes);
    (void)rasterize_slot_if_needed(slots, 0, registry, nullptr, true);
  }
  double velk_ms = 0, anchor_ms = 0;
  std::uint64_t allocations = 0;
  int turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // New faces and tile cache: no glyph of the print is cached anywhere.
    FontRegistry registry = fresh_registry(bytes);
    TextItem& slot = slots[0];
    slot.tokens = texts[++turn % 2];
    reprint(slot);
    state.ResumeTiming();
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(rasterize_slot_if_needed(slots, 0, registry, nullptr, true));
    velk_ms += ms_since(start);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    start = Clock::now();
    anchor.print(slot.tokens, false);
    anchor_ms += ms_since(start);
    state.PauseTiming();
    registry = FontRegistry();  // the faces go outside the timed part
    state.ResumeTiming();
  }
  report(state, velk_ms, anchor_ms, allocations);
}
BENCHMARK(BM_SlotColdVsAnchor)->Unit(benchmark::kMillisecond);

void BM_SlotWarmVsAnchor(benchmark::State& state) {
  const auto bytes = gothic_bytes();
  FreeTypeAnchor anchor(bytes);
  if (bytes.empty() || !anchor.ok()) {
    state.SkipWithError("no IPAGothic font");
    return;
  }
  FontRegistry registry = fresh_registry(bytes);
  std::vector<TextItem> slots = bench_slots();
  TextItem& slot = slots[0];
  // Both sides have drawn both variants of the text once.
  for (char32_t ch : {U'犬', U'猫'}) {
    std::get<CharToken>(slot.tokens[5]).ch = ch;
    reprint(slot);
    (void)rasterize_slot_if_needed(slots, 0, registry, nullptr, true);
    anchor.print(slot.tokens, true);
  }
  double velk_ms = 0, anchor_ms = 0;
  std::uint64_t allocations = 0;
  std::size_t turn = 0;
  for (auto _ : state) {
    std::get<CharToken>(slot.tokens[5]).ch = (++turn % 2) ? U'犬' : U'猫';
    reprint(slot);
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(rasterize_slot_if_needed(slots, 0, registry, nullptr, true));
    velk_ms += ms_since(start);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    start = Clock::now();
    anchor.print(slot.tokens, true);
    anchor_ms += ms_since(start);
  }
  report(state, velk_ms, anchor_ms, allocations);
}
BENCHMARK(BM_SlotWarmVsAnchor)->Unit(benchmark::kMillisecond);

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
