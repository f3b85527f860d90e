/*
 * Draws textured sprites and solid fills with OpenGL. A pipeline fetches its shader program, which
 * is compiled on first use, uploads the matrix if it changed, sets blending and then draws from a
 * vertex buffer. Sprite batches remember the bound texture, sampler and blend mode to avoid
 * repeated GL calls, so that state must not be changed behind an open batch. A program that fails
 * to build makes its draws do nothing instead of stopping the frame. GL calls here need a current
 * context, including those in destructors that still own a GL object.
 */
#include "velk_render/pipelines.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "utils/logger.hpp"

namespace velk::render {

// [SECTION] matrices

Mat4 mat4_mul(const Mat4& a, const Mat4& b) {
  // Matrices are column-major: the element at (row, col) sits at col * 4 + row. The product
  // applies b to a vertex first and a second, so swapping the arguments changes the result.
  Mat4 out{};
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[col * 4 + k];
      out[col * 4 + row] = sum;
    }
  }
  return out;
}

Mat4 ortho_projection(std::uint32_t w, std::uint32_t h) {
  float fw = static_cast<float>(w < 1 ? 1 : w);
  float fh = static_cast<float>(h < 1 ? 1 : h);
  // Maps pixels with the origin at the top left to clip space. For 800 by 600, x = 0 gives -1 and
  // x = 800 gives 2/800 * 800 - 1 = 1, while y = 0 gives 1 and y = 600 gives -1. Sizes of 0 count
  // as 1 to avoid dividing by zero.
  return {2.0f / fw, 0, 0, 0, 0, -2.0f / fh, 0, 0, 0, 0, 1, 0, -1, 1, 0, 1};
}

// [SECTION] shaders

namespace {

constexpr const char* kSpriteVertex = R"(#version 330 core
uniform mat4 u_matrix;
layout(location = 0) in vec3 position;
layout(location = 1) in vec4 color;
layout(location = 2) in vec2 uv;
out vec4 v_color;
out vec2 v_uv;
void main() {
  gl_Position = u_matrix * vec4(position, 1.0);
  v_color = color;
  v_uv = uv;
}
)";

// The alpha stays separate from the colour here (not premultiplied), which is why the blend
// factors multiply the source by GL_SRC_ALPHA.
constexpr const char* kSpriteFragment = R"(#version 330 core
uniform sampler2D t_diffuse;
in vec4 v_color;
in vec2 v_uv;
out vec4 out_color;
void main() { out_color = texture(t_diffuse, v_uv) * v_color; }
)";

// The opaque draw's fragment stage: the sample alone (its vertex colour is
// always white, and a product with 1 changes no value).
constexpr const char* kPictureFragment = R"(#version 330 core
uniform sampler2D t_diffuse;
in vec2 v_uv;
out vec4 out_color;
void main() { out_color = texture(t_diffuse, v_uv); }
)";

constexpr const char* kFillVertex = R"(#version 330 core
uniform mat4 u_matrix;
layout(location = 0) in vec3 position;
void main() { gl_Position = u_matrix * vec4(position, 1.0); }
)";

constexpr const char* kFillFragment = R"(#version 330 core
uniform vec4 u_color;
out vec4 out_color;
void main() { out_color = u_color; }
)";

// On success the caller owns the shader and must delete it; on failure it is already deleted and
// the GL log is in the error.
Result<GLuint> compile(GLenum stage, const char* source, std::string_view label) {
  GLuint shader = glCreateShader(stage);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
    glDeleteShader(shader);
    return fail(ErrorKind::Other, "{}: shader compile failed: {}", label, log);
  }
  return shader;
}

}  // namespace

Result<ShaderProgram> ShaderProgram::build(std::string_view label, const char* vertex_src,
                                           const char* fragment_src) {
  auto vs = compile(GL_VERTEX_SHADER, vertex_src, label);
  if (!vs) return std::unexpected(vs.error());
  auto fs = compile(GL_FRAGMENT_SHADER, fragment_src, label);
  if (!fs) {
    // The vertex shader has no owner object yet, so this early return has to delete it by hand.
    glDeleteShader(*vs);
    return std::unexpected(fs.error());
  }
  ShaderProgram program;
  program.program_ = glCreateProgram();
  glAttachShader(program.program_, *vs);
  glAttachShader(program.program_, *fs);
  // Attribute bindings take effect at link time, so this must come before glLinkProgram.
  glBindAttribLocation(program.program_, 0, "position");
  glLinkProgram(program.program_);
  // A shader marked for deletion stays alive while attached, so the program keeps both until it is
  // deleted itself. From here on the ShaderProgram destructor cleans up, also when linking failed.
  glDeleteShader(*vs);
  glDeleteShader(*fs);
  GLint ok = 0;
  glGetProgramiv(program.program_, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetProgramInfoLog(program.program_, sizeof(log), nullptr, log);
    return fail(ErrorKind::Other, "{}: shader link failed: {}", label, log);
  }
  // A uniform the shader lacks gets location -1, and GL ignores writes to it; the sprite programs
  // have no u_color, for example.
  program.matrix_location_ = glGetUniformLocation(program.program_, "u_matrix");
  program.color_location_ = glGetUniformLocation(program.program_, "u_color");
  GLint sampler = glGetUniformLocation(program.program_, "t_diffuse");
  if (sampler >= 0) {
    // glUniform1i writes to the program in use, so it must be bound first. Unit 0 matches the
    // GL_TEXTURE0 that the sprite draws select, and the value stays with the program.
    glUseProgram(program.program_);
    glUniform1i(sampler, 0);
  }
  return program;
}

ShaderProgram::~ShaderProgram() {
  if (program_ != 0) glDeleteProgram(program_);
}

// The source is left with program 0, so its destructor deletes nothing. The cached uniform values
// move along because they describe what that GL program holds.
ShaderProgram::ShaderProgram(ShaderProgram&& other) noexcept
    : program_(std::exchange(other.program_, 0)),
      matrix_location_(other.matrix_location_),
      color_location_(other.color_location_),
      matrix_(other.matrix_),
      color_(other.color_),
      matrix_set_(other.matrix_set_),
      color_set_(other.color_set_) {}

// Swapping hands the old program to `other`, whose destructor deletes it later. Location and cache
// must travel with the program, or a needed upload could be skipped.
ShaderProgram& ShaderProgram::operator=(ShaderProgram&& other) noexcept {
  std::swap(program_, other.program_);
  std::swap(matrix_location_, other.matrix_location_);
  std::swap(color_location_, other.color_location_);
  std::swap(matrix_, other.matrix_);
  std::swap(color_, other.color_);
  std::swap(matrix_set_, other.matrix_set_);
  std::swap(color_set_, other.color_set_);
  return *this;
}

// The program must already be in use, since glUniform writes to the current one. The cache holds
// the matrix after the flip, so the same input matrix is uploaded again when drawing moves between
// a flipped and an unflipped pass. Elements 1, 5, 9 and 13 form the row that yields clip-space y.
void ShaderProgram::set_matrix(const RenderPass& pass, const Mat4& matrix) {
  std::array<float, 16> data = matrix;
  if (pass.flip_y) {
    // Offscreen targets are stored top row first: mirror clip-space y.
    for (int col = 0; col < 4; ++col) data[static_cast<std::size_t>(col * 4 + 1)] *= -1.0f;
  }
  // Uniform values persist in the program object, so an equal matrix needs no upload. matrix_set_
  // covers the first call, when nothing has been uploaded yet.
  if (matrix_set_ && data == matrix_) return;
  glUniformMatrix4fv(matrix_location_, 1, GL_FALSE, data.data());
  matrix_ = data;
  matrix_set_ = true;
}

void ShaderProgram::set_color(const std::array<float, 4>& color) {
  if (color_set_ && color == color_) return;
  glUniform4fv(color_location_, 1, color.data());
  color_ = color;
  color_set_ = true;
}

// Builds the program on the first call and keeps it. A failure is logged once and remembered, so
// later calls return null without compiling again on each draw. The pointer refers to storage
// inside this object and must not outlive it.
ShaderProgram* LazyProgram::get() {
  if (program_) return &*program_;
  if (failed_) return nullptr;
  auto built = ShaderProgram::build(label_, vertex_src_, fragment_src_);
  if (!built) {
    failed_ = true;
    VELK_ERROR("velk::velk_render", "{:#}", built.error());
    return nullptr;
  }
  program_ = std::move(*built);
  return &*program_;
}

SpritePrograms::SpritePrograms()
    : sprite("velk_render.sprite_shader", kSpriteVertex, kSpriteFragment),
      picture("velk_render.picture_shader", kSpriteVertex, kPictureFragment) {}

// [SECTION] buffers

GpuBuffer GpuBuffer::vertices(VertexLayout layout, std::size_t bytes, const void* data) {
  // The vertex array records the attribute layout together with the buffer bound to
  // GL_ARRAY_BUFFER when each pointer is set, so the buffer has to be bound before those calls.
  // Null data reserves the bytes with undefined contents, to be filled by a later write.
  GpuBuffer b;
  b.size_ = bytes;
  glGenVertexArrays(1, &b.vao_);
  glGenBuffers(1, &b.buffer_);
  glBindVertexArray(b.vao_);
  glBindBuffer(GL_ARRAY_BUFFER, b.buffer_);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes), data, GL_DYNAMIC_DRAW);
  if (layout == VertexLayout::Sprite) {
    const GLsizei stride = sizeof(SpriteVertex);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<void*>(offsetof(SpriteVertex, x)));
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<void*>(offsetof(SpriteVertex, r)));
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<void*>(offsetof(SpriteVertex, u)));
  } else {
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(FillVertex), nullptr);
  }
  // Unbinding keeps later attribute or index-buffer calls from altering this vertex array by
  // accident.
  glBindVertexArray(0);
  return b;
}

GpuBuffer GpuBuffer::indices16(std::span<const std::uint16_t> data) {
  GpuBuffer b;
  b.size_ = data.size_bytes();
  glGenBuffers(1, &b.buffer_);
  // The index-buffer binding is part of the bound vertex array. Binding 0 first keeps this upload
  // from replacing the index buffer of whichever mesh was drawn last.
  glBindVertexArray(0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, b.buffer_);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(b.size_), data.data(), GL_STATIC_DRAW);
  return b;
}

GpuBuffer::~GpuBuffer() { release(); }

void GpuBuffer::release() {
  if (vao_ != 0) glDeleteVertexArrays(1, &vao_);
  if (buffer_ != 0) glDeleteBuffers(1, &buffer_);
  // Zeroed names make a second release harmless, so the destructor may follow a move or an earlier
  // release.
  vao_ = buffer_ = 0;
  size_ = 0;
}

GpuBuffer::GpuBuffer(GpuBuffer&& other) noexcept
    : buffer_(std::exchange(other.buffer_, 0)),
      vao_(std::exchange(other.vao_, 0)),
      size_(std::exchange(other.size_, 0)) {}

GpuBuffer& GpuBuffer::operator=(GpuBuffer&& other) noexcept {
  // Without this check, self-assignment would delete the buffer that it is about to keep.
  if (this != &other) {
    release();
    buffer_ = std::exchange(other.buffer_, 0);
    vao_ = std::exchange(other.vao_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void GpuBuffer::write(const void* data, std::size_t bytes) {
  if (bytes == 0) return;
  // The buffer does not grow: bytes past its size are dropped, so a caller with more data must
  // create a larger one.
  if (bytes > size_) bytes = size_;
  glBindBuffer(GL_ARRAY_BUFFER, buffer_);
  glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(bytes), data);
}

void GpuBuffer::orphan_and_write(const void* data, std::size_t bytes) {
  if (bytes == 0) return;
  if (bytes > size_) bytes = size_;
  glBindBuffer(GL_ARRAY_BUFFER, buffer_);
  // Fresh storage of the same full size lets the driver keep the old block for draws still reading
  // it, so the write need not wait for them. Old contents are lost: bytes beyond those written now
  // are undefined.
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(size_), nullptr, GL_STREAM_DRAW);
  glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(bytes), data);
}

// Issues the draw alone; the caller has already set the program, blending and texture. It leaves
// the mesh's vertex array bound.
void draw_mesh(const DrawMesh& mesh) {
  if (mesh.vertex_buffer == nullptr || mesh.end <= mesh.start) return;
  glBindVertexArray(mesh.vertex_buffer->vertex_array());
  GLsizei count = static_cast<GLsizei>(mesh.end - mesh.start);
  // Only the number of instances reaches GL, so instance_start shifts nothing in the shader:
  // ranges 0 to 2 and 3 to 5 both draw two.
  GLsizei instances = static_cast<GLsizei>(mesh.instance_end - mesh.instance_start);
  if (instances <= 0) return;
  if (mesh.index_buffer != nullptr) {
    // This binding is stored in the vertex array, so it must follow glBindVertexArray.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh.index_buffer->buffer());
    // GL takes a byte offset, and each 16-bit index has 2 bytes: start 6 becomes offset 12.
    const void* offset = reinterpret_cast<const void*>(std::uintptr_t{mesh.start} * 2);
    glDrawElementsInstanced(GL_TRIANGLES, count, GL_UNSIGNED_SHORT, offset, instances);
  } else {
    glDrawArraysInstanced(GL_TRIANGLES, static_cast<GLint>(mesh.start), count, instances);
  }
}

// [SECTION] pipelines

Result<SpritePipeline> SpritePipeline::create(std::shared_ptr<const GpuContext> gpu,
                                              TextureFormat target_format,
                                              std::shared_ptr<SpritePrograms> programs) {
  SpritePipeline p;
  p.gpu_ = std::move(gpu);
  // Pipelines given the same programs share one compiled copy and its uniform cache; without any,
  // this one gets its own set.
  p.programs_ = programs != nullptr ? std::move(programs) : std::make_shared<SpritePrograms>();
  p.format_ = target_format;
  return p;
}

SpriteDraws SpritePipeline::begin(const RenderPass& pass, const GpuBuffer& vertex_buffer,
                                  const Mat4& matrix) const {
  return begin_with(programs_->sprite.get(), pass, vertex_buffer, matrix);
}

// Sets what stays fixed for a batch: program, matrix, texture unit and vertex array. Blend
// factors, texture and sampler are left to bind(). With a null program the batch is marked skipped
// and its draws return early.
SpriteDraws SpritePipeline::begin_with(ShaderProgram* program, const RenderPass& pass,
                                       const GpuBuffer& vertex_buffer, const Mat4& matrix) const {
  // A target without sRGB encoding gets the stored bytes, so the window shows
  // the picture's own values rather than their linear decode.
  SpriteDraws draws(format_ == TextureFormat::Rgba8UnormSrgb || !gpu_->has_srgb_decode_control());
  // This is a plain pointer, so the batch must not outlive the context that the pipeline holds.
  draws.gpu_ = gpu_.get();
  if (program == nullptr) {
    draws.skipped_ = true;
    return draws;
  }
  glUseProgram(program->id());
  program->set_matrix(pass, matrix);
  glEnable(GL_BLEND);
  glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  glActiveTexture(GL_TEXTURE0);
  glBindVertexArray(vertex_buffer.vertex_array());
  return draws;
}

void SpriteDraws::bind(const BindGroup& bind_group, std::uint8_t additive, bool opaque) {
  if (skipped_) return;
  // Modes are 0 for normal alpha, 1 for additive and 2 for opaque; opaque wins when additive is
  // set too.
  const int blend = opaque ? 2 : additive != 0 ? 1 : 0;
  if (blend != additive_) {
    if (blend == 2) {
      glDisable(GL_BLEND);
    } else if (additive_ == 2) {
      glEnable(GL_BLEND);
    }
    if (blend == 2) {
    } else if (blend != 0) {
      // Adds source * alpha to the target and keeps the target's alpha: 0.5 at alpha 0.5 over 0.2
      // gives 0.45.
      glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE, GL_ZERO, GL_ONE);
    } else {
      // The colour is mixed by source alpha, while alpha itself uses GL_ONE so that coverage adds
      // up: 0.5 over 0.5 gives 0.5 + 0.5 * 0.5 = 0.75. Using GL_SRC_ALPHA there would give 0.5.
      glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    }
    additive_ = blend;
  }
  if (bind_group.texture != texture_) {
    glBindTexture(GL_TEXTURE_2D, bind_group.texture);
    texture_ = bind_group.texture;
  }
  const int nearest = bind_group.nearest ? 1 : 0;
  // The decode choice is fixed for the whole batch, so the filter alone decides whether the
  // sampler changes.
  if (nearest != nearest_) {
    glBindSampler(0, gpu_->sampler(bind_group.nearest, decode_));
    nearest_ = nearest;
  }
}

// Turns blending back on if the last draw was opaque. Resetting the mode to -1 makes a later
// bind() set its blend factors again.
void SpriteDraws::end() {
  if (additive_ == 2) glEnable(GL_BLEND);
  additive_ = -1;
}

void SpriteDraws::draw(const BindGroup& bind_group, std::uint8_t additive, std::uint32_t first,
                       std::uint32_t end, bool opaque) {
  // An empty or reversed range must stop here, before the unsigned subtraction can wrap to a huge
  // count.
  if (end <= first || skipped_) return;
  bind(bind_group, additive, opaque);
  glDrawArrays(GL_TRIANGLES, static_cast<GLint>(first), static_cast<GLsizei>(end - first));
  // A software rasterizer (llvmpipe) stores a copy of its whole shader state
  // (tens of kilobytes) in the frame's scene at every texture change; one
  // scene holding thousands of them is fresh memory, page faults and copies on
  // each frame. Handing the scene over every so many draws keeps it small and
  // its memory reused; the picture is the same.
  if (++draws_since_flush_ == kDrawsPerFlush) {
    glFlush();
    draws_since_flush_ = 0;
  }
}

void SpritePipeline::draw(const RenderPass& pass, const DrawMesh& mesh, const BindGroup& bind_group,
                          const Mat4& matrix, std::uint8_t additive) const {
  if (mesh.vertex_buffer == nullptr) return;
  SpriteDraws draws = begin(pass, *mesh.vertex_buffer, matrix);
  if (draws.skipped_) return;
  // One unindexed instance takes the plain array draw; indexed or instanced meshes need draw_mesh.
  if (mesh.index_buffer == nullptr && mesh.instance_end == mesh.instance_start + 1) {
    draws.draw(bind_group, additive, mesh.start, mesh.end);
    return;
  }
  draws.bind(bind_group, additive);
  draw_mesh(mesh);
}

void SpritePipeline::draw_opaque(const RenderPass& pass, const DrawMesh& mesh, const BindGroup& bind_group,
                                 const Mat4& matrix) const {
  if (mesh.vertex_buffer == nullptr) return;
  SpriteDraws draws = begin_with(programs_->picture.get(), pass, *mesh.vertex_buffer, matrix);
  if (draws.skipped_) return;
  draws.bind(bind_group, 0);
  // This has to come after begin_with, which enables blending. It is enabled again after the draw
  // to leave the state other draws expect.
  glDisable(GL_BLEND);
  draw_mesh(mesh);
  glEnable(GL_BLEND);
}

// Copies stored texel values unchanged by skipping both the sRGB decode on sampling and the encode
// on writing: a stored 128 is written as 128. This is limited to nearest filtering, since linear
// filtering would mix encoded values instead of linear light. Other cases go through draw_opaque.
void SpritePipeline::draw_stored(const RenderPass& pass, const DrawMesh& mesh, const BindGroup& bind_group,
                                 const Mat4& matrix) const {
  if (!bind_group.nearest || !gpu_->has_srgb_decode_control()) {
    draw_opaque(pass, mesh, bind_group, matrix);
    return;
  }
  if (mesh.vertex_buffer == nullptr) return;
  ShaderProgram* program = programs_->picture.get();
  if (program == nullptr) return;
  glUseProgram(program->id());
  program->set_matrix(pass, matrix);
  glDisable(GL_BLEND);
  glDisable(GL_FRAMEBUFFER_SRGB);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, bind_group.texture);
  glBindSampler(0, gpu_->sampler(true, false));
  draw_mesh(mesh);
  glEnable(GL_BLEND);
  // Restores the encoding that begin_render_pass chose, or the rest of an sRGB pass would be
  // written without it.
  if (pass.format == TextureFormat::Rgba8UnormSrgb) glEnable(GL_FRAMEBUFFER_SRGB);
}

Result<FillPipeline> FillPipeline::create() {
  FillPipeline p;
  // Nothing is compiled yet, so create() succeeds even if the shader is broken; the error is
  // logged at the first draw. Copies of the pipeline share this program.
  p.program_ = std::make_shared<LazyProgram>("velk_render.fill_shader", kFillVertex, kFillFragment);
  return p;
}

void FillPipeline::draw(const RenderPass& pass, const DrawMesh& mesh, const Mat4& matrix,
                        const std::array<float, 4>& color) const {
  ShaderProgram* program = program_->get();
  if (program == nullptr) return;
  // The program must be in use before set_matrix and set_color, which write to the current one.
  // Blend state is set in full because an earlier sprite draw may have left additive factors.
  glUseProgram(program->id());
  glEnable(GL_BLEND);
  glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  program->set_matrix(pass, matrix);
  program->set_color(color);
  draw_mesh(mesh);
}

}  // namespace velk::render
