/*
 * Turns font bytes into glyph ids, advances and coverage bitmaps through FreeType. A face is built
 * from bytes it owns (parse) or from a path that is mapped at the first question
 * (open_on_first_use); both ways end in open_bytes. The glyph calls first go through use(), which
 * opens a deferred face once and names the face that answers, and only then take that face's
 * mutex. rasterize looks in the cache, renders on a miss and stores results that were asked for
 * with coverage; the helpers ending in _locked rely on the mutex it holds.
 */
#include "text/font_face.hpp"

#include <fcntl.h>
#include <ft2build.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BBOX_H
#include FT_ADVANCES_H

#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {
namespace {

// Unscaled outlines: no hinting, no embedded bitmaps, no transform.
constexpr FT_Int32 kLoadFlags =
    FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP | FT_LOAD_IGNORE_TRANSFORM;
// A glyph bitmap larger than this many pixels is measured but not drawn.
constexpr std::uint64_t kMaxGlyphPixels = std::uint64_t{1} << 26;

FT_Face ft(void* p) { return static_cast<FT_Face>(p); }

std::atomic<std::uint64_t> next_serial{1};

constexpr const char* kLogTarget = "velk::subsystem::resources::text_manager";

// An open file descriptor, closed on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `path` for reading and gives its size, refusing empty and oversized files.
Result<std::size_t> open_font_file(const std::string& path, Fd& file) {
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return fail(ErrorKind::Io, "cannot open {}: {}", path, std::strerror(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0)
    return fail(ErrorKind::Io, "cannot read {}: {}", path, std::strerror(errno));
  if (!S_ISREG(info.st_mode) || info.st_size <= 0)
    return fail(ErrorKind::Io, "cannot read {}: not a non-empty file", path);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > Face::kMaxFileSize)
    return fail(ErrorKind::CapacityExceeded, "font file too large: {} bytes (at most {})", size,
                Face::kMaxFileSize);
  return static_cast<std::size_t>(size);
}

}  // namespace

// What a face opened on first use knows before it is opened.
struct Face::Deferred {
  std::string path;
  std::string error_context;
  FaceRef stand_in;
  std::once_flag once;
  const Face* answer = nullptr;
};

Face::Face() : serial_(next_serial.fetch_add(1)) {}

FaceRef Face::open_on_first_use(std::string path, std::string error_context, FaceRef stand_in) {
  std::shared_ptr<Face> face(new Face());
  face->deferred_ = std::make_unique<Deferred>();
  face->deferred_->path = std::move(path);
  face->deferred_->error_context = std::move(error_context);
  face->deferred_->stand_in = std::move(stand_in);
  return face;
}

Result<void> Face::check_file(const std::string& path) {
  Fd file;
  VELK_TRY(open_font_file(path, file));
  // TrueType, OpenType (CFF), Apple TrueType and collections.
  std::uint8_t tag[4] = {};
  if (::pread(file.fd, tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag))
    return fail(ErrorKind::Io, "short read of {}", path);
  const bool font = std::memcmp(tag, "\0\1\0\0", 4) == 0 || std::memcmp(tag, "OTTO", 4) == 0 ||
                    std::memcmp(tag, "true", 4) == 0 || std::memcmp(tag, "ttcf", 4) == 0;
  if (!font) return fail(ErrorKind::InvalidData, "not a readable font (no font header)");
  return {};
}

bool Face::opened() const { return face_ != nullptr; }

const Face& Face::use() const {
  if (!deferred_) return *this;
  // Threads that arrive during the opening wait here until answer is set; later calls go straight
  // on, and a failed opening is not tried again.
  std::call_once(deferred_->once, [this] { open_deferred(); });
  return *deferred_->answer;
}

void Face::open_deferred() const {
  Deferred& d = *deferred_;
  d.answer = this;
  auto opened = [&]() -> Result<void> {
    Fd file;
    const std::size_t size = VELK_TRY(open_font_file(d.path, file));
    // The mapping stays valid after Fd closes the descriptor at the end of this lambda; FreeType
    // reads from it until the destructor unmaps it.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (map == MAP_FAILED) return fail(ErrorKind::Io, "cannot map {}: {}", d.path, std::strerror(errno));
    map_ = map;
    map_size_ = size;
    return open_bytes({static_cast<const std::uint8_t*>(map), size});
  }();
  if (opened) {
    VELK_DEBUG(kLogTarget, "font face opened: {}", d.path);
    return;
  }
  // open_bytes can fail after it has set face_, for instance on a missing Unicode map, so the
  // half-accepted face is dropped and the metrics return to 1 and 0. The library and the mapping
  // stay for the destructor.
  if (face_ != nullptr) FT_Done_Face(ft(face_));
  face_ = nullptr;
  ascent_ = 1.0f;
  descent_ = 0.0f;
  if (d.stand_in) d.answer = d.stand_in.get();
  if (!d.error_context.empty())
    VELK_ERROR_REPEATED(
        kLogTarget, "{:?}",
        std::move(opened).error().context(fmt::format("cannot parse {}", d.path)).context(d.error_context));
}

Result<FaceRef> Face::parse(std::vector<std::uint8_t> bytes) {
  if (bytes.size() > kMaxFileSize)
    return fail(ErrorKind::CapacityExceeded, "font file too large: {} bytes (at most {})", bytes.size(),
                kMaxFileSize);
  std::shared_ptr<Face> face(new Face());
  face->bytes_ = std::move(bytes);
  // The bytes are moved in first because FT_New_Memory_Face keeps a pointer to them and copies
  // nothing; bytes_ must not change while face_ lives.
  VELK_TRY_VOID(face->open_bytes(face->bytes_));
  return FaceRef(std::move(face));
}

Result<void> Face::open_bytes(std::span<const std::uint8_t> bytes) const {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return fail("FreeType could not be initialised");
  // Stored at once, like face_ below, so that the destructor frees it whichever check fails next.
  library_ = library;
  FT_Face ft_face = nullptr;
  const FT_Error err =
      FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &ft_face);
  if (err != 0) return fail(ErrorKind::InvalidData, "not a readable font (FreeType error {})", err);
  face_ = ft_face;
  if (ft_face->num_faces < 1) return fail(ErrorKind::InvalidData, "font collection holds no faces");
  if (ft_face->num_glyphs < 1 || (ft_face->face_flags & FT_FACE_FLAG_SCALABLE) == 0)
    return fail(ErrorKind::InvalidData, "font has no scalable glyphs");
  if (FT_Select_Charmap(ft_face, FT_ENCODING_UNICODE) != 0)
    return fail(ErrorKind::InvalidData, "font has no Unicode character map");
  ascent_ = static_cast<float>(ft_face->ascender);
  descent_ = static_cast<float>(ft_face->descender);
  // render_locked divides by this height, so zero or less is not kept: ascender 0, descender 0 and
  // 1000 units per em give ascent 1000 and descent 0.
  if (!(ascent_ - descent_ > 0.0f)) {
    // A face without vertical metrics: its em square stands in.
    ascent_ = static_cast<float>(ft_face->units_per_EM);
    descent_ = 0.0f;
  }
  return {};
}

Face::~Face() {
  // Released from the inside out: the face belongs to the library and reads the file bytes, so the
  // mapping goes last.
  if (face_ != nullptr) FT_Done_Face(ft(face_));
  if (library_ != nullptr) FT_Done_FreeType(static_cast<FT_Library>(library_));
  if (map_ != nullptr) ::munmap(map_, map_size_);
}

std::uint16_t Face::glyph_id(char32_t ch) const {
  if (const Face& f = use(); &f != this) return f.glyph_id(ch);
  if (face_ == nullptr) return 0;
  std::lock_guard lock(mutex_);
  const FT_UInt id = FT_Get_Char_Index(ft(face_), ch);
  // Ids are carried in 16 bits; a larger one counts as missing rather than being cut to another
  // glyph's id.
  return id > 0xFFFF ? 0 : static_cast<std::uint16_t>(id);
}

float Face::advance(std::uint16_t glyph) const {
  if (const Face& f = use(); &f != this) return f.advance(glyph);
  if (face_ == nullptr) return 0.0f;
  std::lock_guard lock(mutex_);
  FT_Fixed value = 0;
  if (FT_Get_Advance(ft(face_), glyph, kLoadFlags, &value) != 0) return 0.0f;
  return static_cast<float>(value);
}

GlyphBitmap Face::rasterize(std::uint16_t glyph, float px, bool want_coverage) const {
  if (const Face& f = use(); &f != this) return f.rasterize(glyph, px, want_coverage);
  if (face_ == nullptr) return {};
  std::lock_guard lock(mutex_);
  const CacheKey key{glyph, std::bit_cast<std::uint32_t>(px)};
  if (auto it = index_.find(key); it != index_.end()) {
    // splice relinks the node without copying it, so the iterators in index_ stay valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    GlyphBitmap found = it->second->second;
    if (!want_coverage) found.coverage.reset();
    return found;
  }
  GlyphBitmap bitmap = render_locked(glyph, px, want_coverage);
  // A measured-only result is not stored: a later hit that wants coverage would get none.
  if (want_coverage) remember_locked(key, bitmap);
  return bitmap;
}

GlyphBitmap Face::render_locked(std::uint16_t glyph, float px, bool want_coverage) const {
  GlyphBitmap out;
  FT_Face face = ft(face_);
  // Pixels per font unit: ascent 880, descent -144 and px 32 give 32 / 1024 = 0.03125.
  const float f = px / (ascent_ - descent_);
  if (FT_Load_Glyph(face, glyph, kLoadFlags) != 0) return out;
  FT_GlyphSlot slot = face->glyph;
  out.advance = static_cast<float>(slot->metrics.horiAdvance) * f;
  FT_Outline& outline = slot->outline;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE || outline.n_points == 0) return out;
  FT_BBox box{};
  if (FT_Outline_Get_BBox(&outline, &box) != 0) return out;
  // Edges round outwards so that partly covered pixels are kept. At f = 0.03125 a box of x 50 to
  // 930 and y -70 to 800 gives left 1, right 30, top -25 and bottom_edge 3: 29 x 28 pixels, with
  // out.bottom -3.
  const float left = std::floor(static_cast<float>(box.xMin) * f);
  const float right = std::ceil(static_cast<float>(box.xMax) * f);
  const float top = std::floor(-static_cast<float>(box.yMax) * f);
  const float bottom_edge = std::ceil(-static_cast<float>(box.yMin) * f);
  const double width = std::max(0.0, static_cast<double>(right) - left);
  const double height = std::max(0.0, static_cast<double>(bottom_edge) - top);
  // Tested before the casts below, which are undefined for NaN and infinity; a refused glyph keeps
  // its advance and has zero size.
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
    // In the same example the point (50, -70) becomes ((1.5625 - 1) * 64, (-2.1875 + 3) * 64) =
    // (36, 52). The slot's outline is changed in place, which works because each render loads the
    // glyph afresh.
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
  // The fixed part makes blank glyphs count too, so they cannot fill the list without limit. The
  // eviction below must subtract by the same formula, or cache_bytes_ drifts.
  const std::size_t size = bitmap.pixels().size() + sizeof(GlyphBitmap) + sizeof(CacheKey);
  if (size > kCacheBudget) return;
  while (cache_bytes_ + size > kCacheBudget && !lru_.empty()) {
    const auto& [old_key, old] = lru_.back();
    cache_bytes_ -= old.pixels().size() + sizeof(GlyphBitmap) + sizeof(CacheKey);
    // old_key refers into the list node, so the index entry goes before pop_back destroys it.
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
