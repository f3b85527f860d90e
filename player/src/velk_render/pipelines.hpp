// The sprite pipelines (alpha and additive) and the fill pipeline, their GLSL
// 330 shaders, vertex buffers and draw meshes.
//
// The push constants (the matrix, and the fill's colour) are program
// uniforms, written only when their value changes: a pass's draws share one
// matrix, so it is written once per pass. (Rewriting one shared uniform buffer
// before every draw made the driver flush or copy its queued work each time.)
// SpriteDraws records a run of sprite draws with the pipeline state changed
// only where a draw needs another texture, filter or blend.
//
// Each program is compiled and linked at its first draw, not when the
// pipelines are made: a software rasteriser (llvmpipe) spends megabytes and
// milliseconds on every program, and a game that never fills or never draws a
// sprite never needs theirs. Both sprite pipelines share their programs.
#pragma once

#include <epoxy/gl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "utils/error.hpp"
#include "velk_render/gpu_context.hpp"

namespace velk::render {

using Mat4 = std::array<float, 16>;  // column-major

inline constexpr Mat4 kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A·B for column-major matrices.
Mat4 mat4_mul(const Mat4& a, const Mat4& b);
// Pixels (origin top left, y down) over w x h (each at least 1) to clip space.
Mat4 ortho_projection(std::uint32_t w, std::uint32_t h);

struct SpriteVertex {
  float x, y, z;
  float r, g, b, a;
  float u, v;
};
static_assert(sizeof(SpriteVertex) == 36);

struct FillVertex {
  float x, y, z;
};
static_assert(sizeof(FillVertex) == 12);

enum class VertexLayout : std::uint8_t { Sprite, Fill };

// A GL buffer with its vertex array (for vertex buffers) or an index buffer.
class GpuBuffer {
 public:
  GpuBuffer() = default;
  // A vertex buffer of `bytes` bytes (contents undefined unless `data` given).
  static GpuBuffer vertices(VertexLayout layout, std::size_t bytes, const void* data);
  static GpuBuffer indices16(std::span<const std::uint16_t> data);
  ~GpuBuffer();
  GpuBuffer(GpuBuffer&& other) noexcept;
  GpuBuffer& operator=(GpuBuffer&& other) noexcept;
  GpuBuffer(const GpuBuffer&) = delete;
  GpuBuffer& operator=(const GpuBuffer&) = delete;

  // Writes `bytes` at the start of the buffer (queue write).
  void write(const void* data, std::size_t bytes);
  // Gives the buffer fresh storage of its size before writing `bytes` at its
  // start, so the write never waits for (or copies under) draws still queued
  // on the old contents.
  void orphan_and_write(const void* data, std::size_t bytes);
  std::size_t size() const { return size_; }
  GLuint buffer() const { return buffer_; }
  GLuint vertex_array() const { return vao_; }

 private:
  void release();

  GLuint buffer_ = 0;
  GLuint vao_ = 0;
  std::size_t size_ = 0;
};

struct DrawMesh {
  const GpuBuffer* vertex_buffer = nullptr;
  const GpuBuffer* index_buffer = nullptr;  // none: non-indexed
  std::uint32_t start = 0;                  // vertex or index range
  std::uint32_t end = 0;
  std::uint32_t instance_start = 0;
  std::uint32_t instance_end = 1;
};

class ShaderProgram {
 public:
  static Result<ShaderProgram> build(std::string_view label, const char* vertex_src,
                                     const char* fragment_src);
  ShaderProgram() = default;
  ~ShaderProgram();
  ShaderProgram(ShaderProgram&& other) noexcept;
  ShaderProgram& operator=(ShaderProgram&& other) noexcept;
  GLuint id() const { return program_; }

  // The push constants: the matrix as the pass needs it (y mirrored for
  // offscreen targets) and, for the fill, the colour. Each is written only
  // when it differs from the value the program holds.
  void set_matrix(const RenderPass& pass, const Mat4& matrix);
  void set_color(const std::array<float, 4>& color);

 private:
  GLuint program_ = 0;
  GLint matrix_location_ = -1;
  GLint color_location_ = -1;
  std::array<float, 16> matrix_{};
  std::array<float, 4> color_{};
  bool matrix_set_ = false;
  bool color_set_ = false;
};

// A program built at its first use. The label and the sources are the
// caller's constants. A program that does not build logs its error once and
// is then never tried again: its draws are skipped.
class LazyProgram {
 public:
  LazyProgram(const char* label, const char* vertex_src, const char* fragment_src)
      : label_(label), vertex_src_(vertex_src), fragment_src_(fragment_src) {}
  // The program, built now if it is not yet; null when it does not build.
  ShaderProgram* get();
  bool built() const { return program_.has_value(); }

 private:
  const char* label_;
  const char* vertex_src_;
  const char* fragment_src_;
  std::optional<ShaderProgram> program_;
  bool failed_ = false;
};

// The sprite programs, shared by the sprite pipelines of every target format.
struct SpritePrograms {
  LazyProgram sprite;   // the sample times the vertex colour
  LazyProgram picture;  // draw_opaque: the sample alone
  SpritePrograms();
};

class SpritePipeline;

// A run of sprite draws from one vertex buffer with one matrix, recorded by
// SpritePipeline::begin. Binds a texture, a filter or a blend only when the
// draw before used another one.
class SpriteDraws {
 public:
  // Binds what a draw with `bind_group` and `additive` needs; `opaque`
  // (alpha blending of fragments whose alpha is exactly 1, which gives the
  // fragment's own values) draws without blending.
  void bind(const BindGroup& bind_group, std::uint8_t additive, bool opaque = false);
  // Vertices [first, end) of the buffer, as triangles.
  void draw(const BindGroup& bind_group, std::uint8_t additive, std::uint32_t first, std::uint32_t end,
            bool opaque = false);
  // Leaves blending on, as the other pipelines expect it.
  void end();

 private:
  friend class SpritePipeline;
  explicit SpriteDraws(bool decode) : decode_(decode) {}
  // A run whose program did not build: its draws do nothing.
  bool skipped_ = false;

  static constexpr int kDrawsPerFlush = 64;

  const GpuContext* gpu_ = nullptr;
  bool decode_;
  int draws_since_flush_ = 0;
  GLuint texture_ = 0;
  int nearest_ = -1;
  int additive_ = -1;  // the blending set: 0 alpha, 1 additive, 2 none, -1 not yet
};

// Sprite drawing for one target format: alpha or additive blending.
class SpritePipeline {
 public:
  // `programs`: the ones shared with other sprite pipelines (none: its own).
  // Nothing is compiled here; each program is built at its first draw.
  static Result<SpritePipeline> create(std::shared_ptr<const GpuContext> gpu, TextureFormat target_format,
                                       std::shared_ptr<SpritePrograms> programs = nullptr);
  // One draw: the pipeline, the bind group, the matrix, the mesh.
  void draw(const RenderPass& pass, const DrawMesh& mesh, const BindGroup& bind_group, const Mat4& matrix,
            std::uint8_t additive) const;
  // One draw of a mesh whose vertex colour is white, writing the texture's
  // colours as they are, without blending: for a picture known to be opaque,
  // where blending and the colour product would give the same bytes at the
  // cost of reading the target.
  void draw_opaque(const RenderPass& pass, const DrawMesh& mesh, const BindGroup& bind_group,
                   const Mat4& matrix) const;
  // The same draw for a nearest-filtered picture, without the sRGB decode of
  // the sample and the encode of the result: nearest filtering writes one
  // texel's stored bytes either way, as the decode and encode of an 8-bit value
  // give it back (a software rasterizer spends most of such a draw on them).
  // A linear filter goes through draw_opaque.
  void draw_stored(const RenderPass& pass, const DrawMesh& mesh, const BindGroup& bind_group,
                   const Mat4& matrix) const;
  // Sets the pipeline, the matrix and `vertex_buffer` for a run of draws.
  SpriteDraws begin(const RenderPass& pass, const GpuBuffer& vertex_buffer, const Mat4& matrix) const;
  TextureFormat target_format() const { return format_; }
  const SpritePrograms* programs() const { return programs_.get(); }

 private:
  // Sets `program` (null: the run's draws are skipped), the matrix and
  // `vertex_buffer` for a run of draws.
  SpriteDraws begin_with(ShaderProgram* program, const RenderPass& pass, const GpuBuffer& vertex_buffer,
                         const Mat4& matrix) const;

  std::shared_ptr<const GpuContext> gpu_;
  std::shared_ptr<SpritePrograms> programs_;
  TextureFormat format_ = TextureFormat::Rgba8UnormSrgb;
};

class FillPipeline {
 public:
  // Nothing is compiled here; the program is built at the first draw.
  static Result<FillPipeline> create();
  bool program_built() const { return program_ != nullptr && program_->built(); }
  // `color` is linear (the caller converts script colours from sRGB).
  void draw(const RenderPass& pass, const DrawMesh& mesh, const Mat4& matrix,
            const std::array<float, 4>& color) const;

 private:
  std::shared_ptr<LazyProgram> program_;
};

void draw_mesh(const DrawMesh& mesh);

}  // namespace velk::render
