// Anchors: what a frame costs when drawn by the code a user could pick instead
// of velk's renderer, on the same GL driver in the same process.
//   SdlSceneAnchor  SDL2's own renderer (SDL_RenderGeometry, one call per quad,
//                   SDL's batching on) draws the quads of a bench scene into
//                   its window and presents
//   MinimalGlLoop   the least a GL program showing a still picture does, three
//                   ways: redraw it (clear, one full-window textured quad, swap),
//                   copy a kept picture in (one blit from a framebuffer holding
//                   it, swap: the GL work of velk's idle frame), or swap alone
// Each frame ends with glFinish, so the time covers the driver's drawing.
// Benches that run these beside velk's renderer call fix_heap_thresholds() first.
#pragma once

#include <SDL.h>
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>
#include <malloc.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "bench_scenes.hpp"

namespace velk::bench {

// Fixed heap thresholds for the whole process. glibc adapts its mmap and trim
// thresholds to the blocks freed so far, so whether the GL driver's large per-frame
// blocks (llvmpipe's bins, the upload of SDL's vertex arrays) were carved from heap
// pages that stay mapped, or given back and page-faulted in again every frame,
// depended on what velk's renderer had allocated and freed before in the same
// process: SDL's renderer paid several times what it pays in a program of its own
// (sdl_scene_plain), most of it in page faults. With fixed thresholds each side pays
// for its own work. The program itself runs on mimalloc, which keeps freed memory.
inline void fix_heap_thresholds() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

// The main of a bench that runs anchors beside velk's renderer.
inline int run_benchmarks_with_fixed_heap(int argc, char** argv) {
  fix_heap_thresholds();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

inline bool open_video() {
  if (std::getenv("SDL_VIDEODRIVER") == nullptr) setenv("SDL_VIDEODRIVER", "offscreen", 1);
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr) setenv("XDG_RUNTIME_DIR", "/tmp", 1);
  return SDL_WasInit(SDL_INIT_VIDEO) != 0 || SDL_Init(SDL_INIT_VIDEO) == 0;
}

// [SECTION] SDL2 renderer

class SdlSceneAnchor {
 public:
  SdlSceneAnchor() = default;
  SdlSceneAnchor(const SdlSceneAnchor&) = delete;
  SdlSceneAnchor& operator=(const SdlSceneAnchor&) = delete;
  ~SdlSceneAnchor() {
    for (auto& [id, texture] : textures_) SDL_DestroyTexture(texture);
    if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
  }

  // A window of the scene's size with an OpenGL SDL renderer, and one texture
  // per graph the quads use (additive quads get an additive texture).
  bool open(const MotionManager& scene, SceneSize size, const rendering::QuadList& quads) {
    if (!open_video()) return false;
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    SDL_SetHint(SDL_HINT_RENDER_BATCHING, "1");
    window_ = SDL_CreateWindow("sdl anchor", 0, 0, static_cast<int>(size.width),
                               static_cast<int>(size.height), SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (window_ == nullptr) return false;
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED);
    if (renderer_ == nullptr) return false;
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
    for (const rendering::DrawCmd& cmd : quads.draw_cmds()) {
      if (cmd.source != rendering::QuadSource::Graph || textures_.count(cmd.graph_id) != 0) continue;
      const GraphBuff& graph = scene.graphs[cmd.graph_id];
      if (!graph.image) return false;
      SDL_Texture* texture =
          SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC,
                            static_cast<int>(graph.image->width), static_cast<int>(graph.image->height));
      if (texture == nullptr) return false;
      SDL_UpdateTexture(texture, nullptr, graph.image->pixels.data(),
                        static_cast<int>(graph.image->width * 4));
      SDL_SetTextureBlendMode(texture, cmd.blend != 0 ? SDL_BLENDMODE_ADD : SDL_BLENDMODE_BLEND);
      textures_[cmd.graph_id] = texture;
    }
    vertices_.reserve(quads.vertices().size());
    return true;
  }

  // One frame: the quads' vertices in SDL's form, one SDL_RenderGeometry per
  // quad, present, and the GPU's work finished.
  void frame(const rendering::QuadList& quads) {
    vertices_.clear();
    for (const rendering::SpriteVertex& v : quads.vertices()) {
      vertices_.push_back(SDL_Vertex{{v.x, v.y},
                                     {static_cast<Uint8>(v.r * 255.0f), static_cast<Uint8>(v.g * 255.0f),
                                      static_cast<Uint8>(v.b * 255.0f), static_cast<Uint8>(v.a * 255.0f)},
                                     {v.u, v.v}});
    }
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    for (const rendering::DrawCmd& cmd : quads.draw_cmds()) {
      SDL_Texture* texture = nullptr;
      if (cmd.source == rendering::QuadSource::Graph) texture = textures_[cmd.graph_id];
      SDL_RenderGeometry(renderer_, texture, &vertices_[cmd.first_vertex], 6, nullptr, 0);
    }
    SDL_RenderPresent(renderer_);
    glFinish();  // SDL's GL context is current after its present
  }

  SDL_Window* window() const { return window_; }

 private:
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  std::unordered_map<std::uint16_t, SDL_Texture*> textures_;
  std::vector<SDL_Vertex> vertices_;
};

// [SECTION] minimal GL loop

class MinimalGlLoop {
 public:
  // What a frame does before its swap.
  enum class Work : std::uint8_t {
    Redraw,    // clear and draw the picture as a full-window quad
    CopyKept,  // blit the picture from the framebuffer that keeps it, upside down
               // as velk copies its kept picture to the window
    SwapOnly,  // nothing: the floor of any frame
  };

  MinimalGlLoop() = default;
  MinimalGlLoop(const MinimalGlLoop&) = delete;
  MinimalGlLoop& operator=(const MinimalGlLoop&) = delete;
  ~MinimalGlLoop() {
    if (context_ != nullptr) {
      SDL_GL_MakeCurrent(window_, context_);
      glDeleteFramebuffers(1, &kept_);
      glDeleteTextures(1, &kept_texture_);
      glDeleteTextures(1, &texture_);
      glDeleteBuffers(1, &buffer_);
      glDeleteVertexArrays(1, &vao_);
      glDeleteProgram(program_);
      SDL_GL_DeleteContext(context_);
    }
    if (window_ != nullptr) SDL_DestroyWindow(window_);
  }

  // A GL 3.3 core window of w x h showing a w x h RGBA picture.
  bool open(std::uint32_t w, std::uint32_t h) {
    if (!open_video()) return false;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    window_ = SDL_CreateWindow("minimal gl", 0, 0, static_cast<int>(w), static_cast<int>(h),
                               SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (window_ == nullptr) return false;
    context_ = SDL_GL_CreateContext(window_);
    if (context_ == nullptr) return false;
    SDL_GL_MakeCurrent(window_, context_);
    SDL_GL_SetSwapInterval(1);
    width_ = w;
    height_ = h;
    const char* vs = R"(#version 330 core
layout(location = 0) in vec2 position;
out vec2 v_uv;
void main() { v_uv = vec2(position.x, 1.0 - position.y); gl_Position = vec4(position * 2.0 - 1.0, 0.0, 1.0); }
)";
    const char* fs = R"(#version 330 core
uniform sampler2D picture;
in vec2 v_uv;
out vec4 colour;
void main() { colour = texture(picture, v_uv); }
)";
    program_ = glCreateProgram();
    for (auto [stage, src] : {std::pair{GL_VERTEX_SHADER, vs}, std::pair{GL_FRAGMENT_SHADER, fs}}) {
      GLuint shader = glCreateShader(stage);
      glShaderSource(shader, 1, &src, nullptr);
      glCompileShader(shader);
      glAttachShader(program_, shader);
      glDeleteShader(shader);
    }
    glLinkProgram(program_);
    const float quad[12] = {0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1};
    glGenVertexArrays(1, &vao_);
    glBindVertexArray(vao_);
    glGenBuffers(1, &buffer_);
    glBindBuffer(GL_ARRAY_BUFFER, buffer_);
    glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, pixels.data());
    glUseProgram(program_);
    glUniform1i(glGetUniformLocation(program_, "picture"), 0);
    // The picture kept in a framebuffer of its own, for CopyKept, stored as the
    // window stores its pixels (the unsized format with the window's upload
    // layout: Mesa picks B8G8R8A8), as velk keeps its picture, so that the blit
    // needs no conversion.
    glGenTextures(1, &kept_texture_);
    glBindTexture(GL_TEXTURE_2D, kept_texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, GL_BGRA,
                 GL_UNSIGNED_INT_8_8_8_8_REV, pixels.data());
    glBindTexture(GL_TEXTURE_2D, texture_);
    glGenFramebuffers(1, &kept_);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, kept_);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, kept_texture_, 0);
    const bool complete = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return complete;
  }

  void make_current() { SDL_GL_MakeCurrent(window_, context_); }

  void frame(Work work = Work::Redraw) {
    const auto w = static_cast<GLint>(width_);
    const auto h = static_cast<GLint>(height_);
    switch (work) {
      case Work::Redraw:
        glViewport(0, 0, w, h);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        break;
      case Work::CopyKept:
        glBindFramebuffer(GL_READ_FRAMEBUFFER, kept_);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        glBlitFramebuffer(0, 0, w, h, 0, h, w, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        break;
      case Work::SwapOnly:
        break;
    }
    SDL_GL_SwapWindow(window_);
    glFinish();
  }

 private:
  SDL_Window* window_ = nullptr;
  SDL_GLContext context_ = nullptr;
  GLuint program_ = 0, vao_ = 0, buffer_ = 0, texture_ = 0, kept_texture_ = 0, kept_ = 0;
  std::uint32_t width_ = 0, height_ = 0;
};

}  // namespace velk::bench
