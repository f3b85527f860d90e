#include "text/font_face.hpp"

#include <ft2build.h>

#include <atomic>
#include <bit>
#include <cmath>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BBOX_H
#include FT_ADVANCES_H

namespace velk {
namespace {

// Unscaled outlines: no hinting, no embedded bitmaps, no transform.
constexpr FT_Int32 kLoadFlags =
    FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP | FT_LOAD_IGNORE_TRANSFORM;
// A glyph bitmap larger than this many pixels is measured but not drawn.
constexpr std::uint64_t kMaxGlyphPixels = std::uint64_t{1} << 26;

FT_Face ft(void* p) { return static_cast<FT_Face>(p); }

}  // namespace

Result<FaceRef> Face::parse(std::vector<std::uint8_t> bytes) {
  if (bytes.size() > kMaxFileSize)
    return fail(ErrorKind::CapacityExceeded, "font file too large: {} bytes (at most {})", bytes.size(),
                kMaxFileSize);
  static std::atomic<std::uint64_t> next_serial{1};
  std::shared_ptr<Face> face(new Face());
  face->serial_ = next_serial.fetch_add(1);
  face->bytes_ = std::move(bytes);
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return fail("FreeType could not be initialised");
  face->library_ = library;
  FT_Face ft_face = nullptr;
  const FT_Error err = FT_New_Memory_Face(library, face->bytes_.data(),
                                          static_cast<FT_Long>(face->bytes_.size()), 0, &ft_face);
  if (err != 0) return fail(ErrorKind::InvalidData, "not a readable font (FreeType error {})", err);
  face->face_ = ft_face;
  if (ft_face->num_faces < 1) return fail(ErrorKind::InvalidData, "font collection holds no faces");
  if (ft_face->num_glyphs < 1 || (ft_face->face_flags & FT_FACE_FLAG_SCALABLE) == 0)
    return fail(ErrorKind::InvalidData, "font has no scalable glyphs");
  if (FT_Select_Charmap(ft_face, FT_ENCODING_UNICODE) != 0)
    return fail(ErrorKind::InvalidData, "font has no Unicode character map");
  face->ascent_ = static_cast<float>(ft_face->ascender);
  face->descent_ = static_cast<float>(ft_face->descender);
  if (!(face->ascent_ - face->descent_ > 0.0f)) {
    // A face without vertical metrics: its em square stands in.
    face->ascent_ = static_cast<float>(ft_face->units_per_EM);
    face->descent_ = 0.0f;
  }
  return FaceRef(std::move(face));
}

Face::~Face() {
  if (face_ != nullptr) FT_Done_Face(ft(face_));
  if (library_ != nullptr) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

std::uint16_t Face::glyph_id(char32_t ch) const {
  std::lock_guard lock(mutex_);
  const FT_UInt id = FT_Get_Char_Index(ft(face_), ch);
  return id > 0xFFFF ? 0 : static_cast<std::uint16_t>(id);
}

float Face::advance(std::uint16_t glyph) const {
  std::lock_guard lock(mutex_);
  FT_Fixed value = 0;
  if (FT_Get_Advance(ft(face_), glyph, kLoadFlags, &value) != 0) return 0.0f;
  return static_cast<float>(value);
}

GlyphBitmap Face::rasterize(std::uint16_t glyph, float px, bool want_coverage) const {
  std::lock_guard lock(mutex_);
  const CacheKey key{glyph, std::bit_cast<std::uint32_t>(px)};
  if (auto it = index_.find(key); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    GlyphBitmap found = it->second->second;
    if (!want_coverage) found.coverage.reset();
    return found;
  }
  GlyphBitmap bitmap = render_locked(glyph, px, want_coverage);
  if (want_coverage) remember_locked(key, bitmap);
  return bitmap;
}

GlyphBitmap Face::render_locked(std::uint16_t glyph, float px, bool want_coverage) const {
  GlyphBitmap out;
  FT_Face face = ft(face_);
  const float f = px / (ascent_ - descent_);
  if (FT_Load_Glyph(face, glyph, kLoadFlags) != 0) return out;
  FT_GlyphSlot slot = face->glyph;
  out.advance = static_cast<float>(slot->metrics.horiAdvance) * f;
  FT_Outline& outline = slot->outline;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE || outline.n_points == 0) return out;
  FT_BBox box{};
  if (FT_Outline_Get_BBox(&outline, &box) != 0) return out;
  const float left = std::floor(static_cast<float>(box.xMin) * f);
  const float right = std::ceil(static_cast<float>(box.xMax) * f);
  const float top = std::floor(-static_cast<float>(box.yMax) * f);
  const float bottom_edge = std::ceil(-static_cast<float>(box.yMin) * f);
  const double width = std::max(0.0, static_cast<double>(right) - left);
  const double height = std::max(0.0, static_cast<double>(bottom_edge) - top);
  if (!std::isfinite(width) || !std::isfinite(height) ||
      width * height > static_cast<double>(kMaxGlyphPixels))
    return out;
  out.width = static_cast<std::uint64_t>(width);
  out.height = static_cast<std::uint64_t>(height);
  out.left = static_cast<std::int32_t>(left);
  out.bottom = -static_cast<std::int32_t>(bottom_edge);
  if (!want_coverage || out.width == 0 || out.height == 0) return out;

  // Scale into 26.6 pixels with (left, top) at the grid origin; FreeType's
  // bitmap rows run from the top while its y axis points up, so y is moved
  // by the bottom edge instead of flipped.
  for (FT_Vector& p : std::span(outline.points, static_cast<std::size_t>(outline.n_points))) {
    p.x = std::lround((static_cast<float>(p.x) * f - left) * 64.0f);
    p.y = std::lround((static_cast<float>(p.y) * f + bottom_edge) * 64.0f);
  }
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(out.width * out.height, 0);
  FT_Bitmap target{};
  target.rows = static_cast<unsigned>(out.height);
  target.width = static_cast<unsigned>(out.width);
  target.pitch = static_cast<int>(out.width);
  target.buffer = pixels->data();
  target.num_grays = 256;
  target.pixel_mode = FT_PIXEL_MODE_GRAY;
  if (FT_Outline_Get_Bitmap(static_cast<FT_Library>(library_), &outline, &target) != 0) return out;
  out.coverage = std::move(pixels);
  return out;
}

void Face::remember_locked(const CacheKey& key, const GlyphBitmap& bitmap) const {
  const std::size_t size = bitmap.pixels().size() + sizeof(GlyphBitmap) + sizeof(CacheKey);
  if (size > kCacheBudget) return;
  while (cache_bytes_ + size > kCacheBudget && !lru_.empty()) {
    const auto& [old_key, old] = lru_.back();
    cache_bytes_ -= old.pixels().size() + sizeof(GlyphBitmap) + sizeof(CacheKey);
    index_.erase(old_key);
    lru_.pop_back();
  }
  lru_.emplace_front(key, bitmap);
  index_[key] = lru_.begin();
  cache_bytes_ += size;
}

std::size_t Face::cached_glyphs() const {
  std::lock_guard lock(mutex_);
  return lru_.size();
}

std::size_t Face::cached_bytes() const {
  std::lock_guard lock(mutex_);
  return cache_bytes_;
}

}  // namespace velk
