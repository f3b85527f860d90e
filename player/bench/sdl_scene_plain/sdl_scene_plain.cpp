// SDL2's renderer drawing the render bench's 4096-prim scene in a program of its own,
// linking SDL2 and libepoxy only: what the renderer costs a plain program, to hold the
// render bench's in-process anchor (anchors.hpp, SdlSceneAnchor) against.
//
// The scene is bench_scenes.hpp's scene_4096 as velk's prim walk lays it out, 640x480:
// 64 groups of 63 prims, the even ones 32x32 sprites of one of 16 textures turned by k
// degrees about their top-left corner, the odd ones 16x16 tiles, all at alpha 200; from
// the first frame on, the groups and the tiles stand at x = frame & 63 (the bench's move).
// A frame: clear, one SDL_RenderGeometry per quad (or, with --sprite-calls, SDL's own
// SDL_RenderCopyEx and SDL_RenderFillRect), present, glFinish -- batching on.
//
//   sdl_scene_plain [--frames N] [--rounds R] [--sprite-calls]
// Prints the median over the rounds of the wall and process CPU time per frame.
#include <SDL.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kGroups = 64;
constexpr int kPerGroup = 63;
constexpr int kTextures = 16;
constexpr Uint8 kAlpha = 200;

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 != 0 ? v[h] : (v[h - 1] + v[h]) / 2;
}

struct Options {
  int frames = 30;
  int rounds = 5;
  bool sprite_calls = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--sprite-calls")) o.sprite_calls = true;
    if (i + 1 < argc && !std::strcmp(argv[i], "--frames")) o.frames = std::max(1, std::atoi(argv[++i]));
    if (i + 1 < argc && !std::strcmp(argv[i], "--rounds")) o.rounds = std::max(1, std::atoi(argv[++i]));
  }
  return o;
}

class Scene {
 public:
  explicit Scene(SDL_Renderer* renderer) : renderer_(renderer) {
    std::vector<Uint8> pixels(32 * 32 * 4);
    for (int g = 0; g < kTextures; ++g) {
      std::fill(pixels.begin(), pixels.end(), static_cast<Uint8>(g * 15));
      SDL_Texture* t =
          SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, 32, 32);
      SDL_UpdateTexture(t, nullptr, pixels.data(), 32 * 4);
      SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
      SDL_SetTextureAlphaMod(t, kAlpha);
      textures_[static_cast<std::size_t>(g)] = t;
    }
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
  ~Scene() {
    for (SDL_Texture* t : textures_) SDL_DestroyTexture(t);
  }

  void frame(int index, bool sprite_calls) {
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    const int moved = index & 63;
    for (int group = 0; group < kGroups; ++group) {
      const int group_x = index == 0 ? group * 8 : moved;
      for (int k = 0; k < kPerGroup; ++k) {
        const float y = static_cast<float>(k * 3);
        if (k % 2 == 0) {
          sprite(static_cast<float>(group_x + k * 4), y, k, sprite_calls);
        } else {
          tile(static_cast<float>(group_x + (index == 0 ? k * 4 : moved)), y, sprite_calls);
        }
      }
    }
    SDL_RenderPresent(renderer_);
    glFinish();  // the renderer's context is current
  }

 private:
  void sprite(float x, float y, int k, bool sprite_calls) {
    SDL_Texture* texture = textures_[static_cast<std::size_t>(k % kTextures)];
    const double degrees = -static_cast<double>(k);
    if (sprite_calls) {
      const SDL_FRect dst{x, y, 32, 32};
      const SDL_FPoint corner{0, 0};
      SDL_RenderCopyExF(renderer_, texture, nullptr, &dst, degrees, &corner, SDL_FLIP_NONE);
      return;
    }
    const auto c = static_cast<float>(std::cos(degrees * M_PI / 180));
    const auto s = static_cast<float>(std::sin(degrees * M_PI / 180));
    const SDL_Color white{255, 255, 255, kAlpha};
    auto at = [&](float u, float v) {
      return SDL_Vertex{{x + u * 32 * c - v * 32 * s, y + u * 32 * s + v * 32 * c}, white, {u, v}};
    };
    quad(texture, at(0, 0), at(1, 0), at(1, 1), at(0, 1));
  }

  void tile(float x, float y, bool sprite_calls) {
    const SDL_Color colour{128, 64, 32, kAlpha};
    if (sprite_calls) {
      const SDL_FRect rect{x, y, 16, 16};
      SDL_SetRenderDrawColor(renderer_, colour.r, colour.g, colour.b, colour.a);
      SDL_RenderFillRectF(renderer_, &rect);
      return;
    }
    quad(nullptr, {{x, y}, colour, {0, 0}}, {{x + 16, y}, colour, {0, 0}}, {{x + 16, y + 16}, colour, {0, 0}},
         {{x, y + 16}, colour, {0, 0}});
  }

  void quad(SDL_Texture* texture, SDL_Vertex a, SDL_Vertex b, SDL_Vertex c, SDL_Vertex d) {
    const SDL_Vertex six[6] = {a, b, c, a, c, d};
    SDL_RenderGeometry(renderer_, texture, six, 6, nullptr, 0);
  }

  SDL_Renderer* renderer_;
  std::array<SDL_Texture*, kTextures> textures_{};
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (std::getenv("SDL_VIDEODRIVER") == nullptr) setenv("SDL_VIDEODRIVER", "offscreen", 1);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
    return 1;
  }
  SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
  SDL_SetHint(SDL_HINT_RENDER_BATCHING, "1");
  SDL_Window* window =
      SDL_CreateWindow("sdl scene", 0, 0, kWidth, kHeight, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED) : nullptr;
  if (renderer == nullptr) {
    std::fprintf(stderr, "no SDL renderer: %s\n", SDL_GetError());
    return 1;
  }
  {
    Scene scene(renderer);
    scene.frame(0, options.sprite_calls);  // the driver builds its shaders at the first draws
    std::vector<double> wall, cpu;
    int index = 1;
    for (int round = 0; round < options.rounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = process_cpu_ms();
      for (int f = 0; f < options.frames; ++f) scene.frame(index++, options.sprite_calls);
      cpu.push_back((process_cpu_ms() - cpu_start) / options.frames);
      wall.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
          options.frames);
    }
    std::printf(
        "plain SDL2 %s, 4096-prim frame: wall %.2f ms, process cpu %.2f ms (median of %d rounds of %d "
        "frames)\n",
        options.sprite_calls ? "sprite calls" : "SDL_RenderGeometry", median(wall), median(cpu),
        options.rounds, options.frames);
  }
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}
