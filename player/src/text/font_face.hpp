// Face: one parsed TrueType/OpenType face (FreeType), owning its file bytes.
//
// A face is immutable once parsed and shared by reference counting between the
// font registry, every face chain and the dialogs. FreeType objects are not
// thread-safe, so each face keeps its own FreeType library and serialises
// every call through an internal mutex.
//
// The built-in faces are opened on first use: their files are mapped into
// memory, not read, and parsed only when a glyph or a metric is first asked
// for, so a game that draws no text never opens them.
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
#include <string>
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
  // Face 0 of the font file at `path`, mapped and parsed on first use. When
  // that fails, `stand_in` answers in its place (null: a face without
  // glyphs), and the error is logged under `error_context` unless that is
  // empty.
  static FaceRef open_on_first_use(std::string path, std::string error_context, FaceRef stand_in);
  // Whether the font file at `path` can be opened and starts like a font
  // (a few bytes read); an InvalidData error when it does not look like one.
  static Result<void> check_file(const std::string& path);
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // The glyph id of a character; 0 when the face has none.
  std::uint16_t glyph_id(char32_t ch) const;
  float ascent() const { return use().ascent_; }
  float descent() const { return use().descent_; }  // negative below the baseline
  // Unscaled horizontal advance of a glyph.
  float advance(std::uint16_t glyph) const;
  // The glyph at `px` (scale px / (ascent - descent)); coverage when asked.
  GlyphBitmap rasterize(std::uint16_t glyph, float px, bool want_coverage) const;

  // A number no other face of this run has (cache keys).
  std::uint64_t serial() const { return serial_; }
  // Whether a face opened on first use has been opened (tests).
  bool opened() const;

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

  struct Deferred;

  Face();
  Result<void> open_bytes(std::span<const std::uint8_t> bytes) const;
  // The face that answers: this one, or for a face that could not be opened
  // on first use its stand-in. Opens a deferred face.
  const Face& use() const;
  void open_deferred() const;
  GlyphBitmap render_locked(std::uint16_t glyph, float px, bool want_coverage) const;
  void remember_locked(const CacheKey& key, const GlyphBitmap& bitmap) const;

  std::vector<std::uint8_t> bytes_;
  std::unique_ptr<Deferred> deferred_;
  // The mapped file of a face opened on first use.
  mutable void* map_ = nullptr;
  mutable std::size_t map_size_ = 0;
  std::uint64_t serial_ = 0;
  mutable void* library_ = nullptr;  // FT_Library
  mutable void* face_ = nullptr;     // FT_Face
  mutable float ascent_ = 1.0f;
  mutable float descent_ = 0.0f;
  mutable std::mutex mutex_;
  mutable CacheList lru_;  // most recently used first
  mutable std::unordered_map<CacheKey, CacheList::iterator, CacheKeyHash> index_;
  mutable std::size_t cache_bytes_ = 0;
};

}  // namespace velk
