// The sprite pipelines (alpha and additive) and the fill pipeline, their GLSL
// 330 shaders, vertex buffers and draw meshes.
//
// Per-draw data travels in a uniform block with the 80-byte push-constant
// layout (mat4 matrix, vec4 colour, std140): the sprite shader reads the
// matrix, the fill shader both.
#pragma once

#include <epoxy/gl.h>

#include <array>
#include <cstdint>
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

// The 80-byte uniform block that stands in for push constants.
class PushConstantBlock {
 public:
  PushConstantBlock();
  ~PushConstantBlock();
  PushConstantBlock(const PushConstantBlock&) = delete;
  PushConstantBlock& operator=(const PushConstantBlock&) = delete;
  void write(const RenderPass& pass, const Mat4& matrix, const float* color4);

 private:
  GLuint buffer_ = 0;
};

class ShaderProgram {
 public:
  static Result<ShaderProgram> build(std::string_view label, const char* vertex_src,
                                     const char* fragment_src);
  ShaderProgram() = default;
  ~ShaderProgram();
  ShaderProgram(ShaderProgram&& other) noexcept : program_(other.program_) { other.program_ = 0; }
  ShaderProgram& operator=(ShaderProgram&& other) noexcept;
  GLuint id() const { return program_; }

 private:
  GLuint program_ = 0;
};

// Sprite drawing for one target format: alpha or additive blending.
class SpritePipeline {
 public:
  static Result<SpritePipeline> create(std::shared_ptr<const GpuContext> gpu, TextureFormat target_format);
  void draw(const RenderPass& pass, const DrawMesh& mesh, const BindGroup& bind_group, const Mat4& matrix,
            std::uint8_t additive) const;
  TextureFormat target_format() const { return format_; }

 private:
  std::shared_ptr<const GpuContext> gpu_;
  std::shared_ptr<ShaderProgram> program_;
  std::shared_ptr<PushConstantBlock> push_;
  TextureFormat format_ = TextureFormat::Rgba8UnormSrgb;
};

class FillPipeline {
 public:
  static Result<FillPipeline> create();
  // `color` is linear (the caller converts script colours from sRGB).
  void draw(const RenderPass& pass, const DrawMesh& mesh, const Mat4& matrix,
            const std::array<float, 4>& color) const;

 private:
  std::shared_ptr<ShaderProgram> program_;
  std::shared_ptr<PushConstantBlock> push_;
};

void draw_mesh(const DrawMesh& mesh);

}  // namespace velk::render
