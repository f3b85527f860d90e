// Face: one parsed TrueType/OpenType face (FreeType), owning its file bytes.
//
// A face is immutable once parsed and shared by reference counting between the
// font registry, every face chain and the dialogs. FreeType objects are not
// thread-safe, so each face keeps its own FreeType library and serialises
// every call through an internal mutex.
//
// Metrics are unscaled font units. Glyphs are drawn without hinting and
// without kerning at the scale px / (ascent - descent), and the coverage of
// each (glyph, pixel size) is kept in a bounded per-face cache so that drawing
// a slot again does not render every glyph again.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "utils/error.hpp"

namespace velk {

// The coverage of one glyph at one pixel size.
struct GlyphBitmap {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::int32_t left = 0;    // the bitmap's left edge relative to the pen
  std::int32_t bottom = 0;  // the bitmap's bottom edge above the baseline (negative below)
  float advance = 0.0f;     // scaled horizontal advance
  // width x height bytes, row-major, 0..255; null when not requested.
  std::shared_ptr<const std::vector<std::uint8_t>> coverage;

  std::span<const std::uint8_t> pixels() const {
    return coverage ? std::span<const std::uint8_t>(*coverage) : std::span<const std::uint8_t>();
  }
};

class Face;
using FaceRef = std::shared_ptr<const Face>;

class Face {
 public:
  // The largest font file accepted (large CJK collections are 20-60 MB).
  static constexpr std::size_t kMaxFileSize = std::size_t{256} << 20;
  // Coverage bytes a face keeps cached before it drops its least recently used glyphs.
  static constexpr std::size_t kCacheBudget = std::size_t{8} << 20;

  // Parses face 0 of the font (or collection) in `bytes`.
  static Result<FaceRef> parse(std::vector<std::uint8_t> bytes);
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // The glyph id of a character; 0 when the face has none.
  std::uint16_t glyph_id(char32_t ch) const;
  float ascent() const { return ascent_; }
  float descent() const { return descent_; }  // negative below the baseline
  // Unscaled horizontal advance of a glyph.
  float advance(std::uint16_t glyph) const;
  // The glyph at `px` (scale px / (ascent - descent)); coverage when asked.
  GlyphBitmap rasterize(std::uint16_t glyph, float px, bool want_coverage) const;

  // A number no other face of this run has (cache keys).
  std::uint64_t serial() const { return serial_; }

  // Cache statistics, for tests and the benchmark.
  std::size_t cached_glyphs() const;
  std::size_t cached_bytes() const;

 private:
  struct CacheKey {
    std::uint16_t glyph;
    std::uint32_t px_bits;
    bool operator==(const CacheKey&) const = default;
  };
  struct CacheKeyHash {
    std::size_t operator()(const CacheKey& k) const {
      return std::hash<std::uint64_t>()((std::uint64_t{k.px_bits} << 16) | k.glyph);
    }
  };
  using CacheList = std::list<std::pair<CacheKey, GlyphBitmap>>;

  Face() = default;
  GlyphBitmap render_locked(std::uint16_t glyph, float px, bool want_coverage) const;
  void remember_locked(const CacheKey& key, const GlyphBitmap& bitmap) const;

  std::vector<std::uint8_t> bytes_;
  std::uint64_t serial_ = 0;
  void* library_ = nullptr;  // FT_Library
  void* face_ = nullptr;     // FT_Face
  float ascent_ = 0.0f;
  float descent_ = 0.0f;
  mutable std::mutex mutex_;
  mutable CacheList lru_;  // most recently used first
  mutable std::unordered_map<CacheKey, CacheList::iterator, CacheKeyHash> index_;
  mutable std::size_t cache_bytes_ = 0;
};

}  // namespace velk
