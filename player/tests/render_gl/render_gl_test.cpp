// Scenes built through the managers, rendered with GL, checked by read-back and
// dumped pixels.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "gl_fixture.hpp"
#include "hzc1_writer.hpp"
#include "render/render_test_support.hpp"
#include "subsystem/resources/hzc1/loaders.hpp"
#include "utils/letterbox.hpp"
#include "velk_render/gpu_counters.hpp"
#include "velk_render/srgb.hpp"

namespace velk {
namespace {

using render_gl_test::GlTest;
using Px = std::array<int, 4>;

// The stored (sRGB) value of a linear intensity.
int encode(float linear) {
  float s = linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
  return static_cast<int>(std::lround(s * 255.0f));
}

void expect_near(const Px& got, const Px& want, int tolerance, const char* what) {
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << what << " channel " << c;
}

std::vector<std::uint8_t> gradient_rgba(int w, int h) {
  std::vector<std::uint8_t> p;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      p.insert(p.end(),
               {static_cast<std::uint8_t>(40 * x + 10), static_cast<std::uint8_t>(50 * y + 5), 200, 255});
    }
  }
  return p;
}

TEST_F(GlTest, TilesShowTheirColourTableValuesExactly) {
  open(64, 48, 64, 48);
  MotionManager scene;
  scene.colors.item(10) = ColorItem{128, 64, 32, 255};
  scene.colors.item(11) = ColorItem{1, 200, 255, 255};
  scene.colors.item(12) = ColorItem{17, 99, 230, 255};
  render_test::make_tile(scene, 1, 0, 0, 0, 10, 10, 10);
  render_test::make_tile(scene, 2, 0, 20, 0, 10, 10, 11);
  render_test::make_tile(scene, 3, 0, 40, 0, 10, 10, 12);
  frame(scene);
  EXPECT_EQ(target_pixel(5, 5), (Px{128, 64, 32, 255}));
  EXPECT_EQ(target_pixel(25, 5), (Px{1, 200, 255, 255}));
  EXPECT_EQ(target_pixel(45, 5), (Px{17, 99, 230, 255}));
  EXPECT_EQ(target_pixel(5, 20), (Px{0, 0, 0, 255}));  // cleared to opaque black
}

TEST_F(GlTest, SpriteFromAnHzc1ImageUnderAGroupOffset) {
  open(64, 48, 64, 48);
  MotionManager scene;
  auto file =
      hzc1tool::write(hzc1tool::from_rgba_frames(hzc1tool::Kind::Single32Bit, 4, 3, {gradient_rgba(4, 3)}));
  ASSERT_TRUE(load_nvsg_single(scene.graphs[5], "pic.hzc", file).has_value());
  render_test::make_group(scene, 1, 0, 10, 20);
  render_test::make_sprite(scene, 2, 1, 3, 4, 5);
  frame(scene);
  // The image's pixel (x, y) lands at (13 + x, 24 + y), colours as stored.
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(target_pixel(13 + x, 24 + y), (Px{40 * x + 10, 50 * y + 5, 200, 255})) << x << "," << y;
    }
  }
  EXPECT_EQ(target_pixel(12, 24), (Px{0, 0, 0, 255}));
  EXPECT_EQ(target_pixel(17, 24), (Px{0, 0, 0, 255}));
  EXPECT_EQ(renderer_->prim_renderer().texture_count(), 1u);
}

// A sprite drawn texel for texel shows its texels; one that is zoomed, or
// placed on a target larger than the virtual screen, is filtered linearly
// between them (the renderer picks nearest filtering only where the two agree).
TEST_F(GlTest, SpritesAreFilteredLinearlyUnlessDrawnTexelForTexel) {
  open(64, 48, 64, 48);
  MotionManager scene;
  std::vector<std::uint8_t> black_white = {0, 0, 0, 255, 255, 255, 255, 255};
  ASSERT_TRUE(load_from_buff(scene.graphs[5], black_white, 2, 1, 2, 1, 0, 0, 0.0f).has_value());
  render_test::make_sprite(scene, 1, 0, 4, 4, 5);   // texel for texel
  render_test::make_sprite(scene, 2, 0, 4, 10, 5);  // 4 x wider: pixels 3 and 4 lie between the texels
  scene.prims.get_mut(2)->factor_x = 4000;
  frame(scene);
  EXPECT_EQ(target_pixel(4, 4), (Px{0, 0, 0, 255}));
  EXPECT_EQ(target_pixel(5, 4), (Px{255, 255, 255, 255}));
  EXPECT_EQ(target_pixel(4, 10), (Px{0, 0, 0, 255}));
  EXPECT_EQ(target_pixel(11, 10), (Px{255, 255, 255, 255}));
  // Centres 3.5 and 4.5 of 8 sample the texels at 0.875 and 1.125: 3/8 and 5/8 white in linear light.
  expect_near(target_pixel(7, 10), Px{encode(0.375f), encode(0.375f), encode(0.375f), 255}, 2, "left");
  expect_near(target_pixel(8, 10), Px{encode(0.625f), encode(0.625f), encode(0.625f), 255}, 2, "right");
}

// An opaque picture is drawn without blending (the same bytes); what follows
// it, and the same picture at a lower alpha, still blend.
TEST_F(GlTest, OpaquePicturesCoverAndWhatFollowsBlends) {
  open(64, 48, 64, 48);
  MotionManager scene;
  scene.colors.item(10) = ColorItem{0, 0, 255, 255};
  scene.colors.item(11) = ColorItem{255, 255, 255, 255};
  render_test::fill_graph(scene, 5, 8, 8, 200, 100, 50, 255);
  render_test::make_tile(scene, 1, 0, 0, 0, 64, 48, 10);  // blue ground
  render_test::make_sprite(scene, 2, 0, 0, 0, 5);         // opaque: covers
  render_test::make_sprite(scene, 3, 0, 20, 0, 5);        // half: blends with the blue
  scene.prims.get_mut(3)->alpha = 128;
  render_test::make_tile(scene, 4, 0, 4, 4, 8, 8, 11, 128);  // half white over the opaque picture
  frame(scene);
  EXPECT_EQ(target_pixel(1, 1), (Px{200, 100, 50, 255}));
  const Px blended = target_pixel(21, 1);
  EXPECT_GT(blended[2], 50);
  EXPECT_LT(blended[0], 200);
  const Px over = target_pixel(5, 5);
  EXPECT_GT(over[0], 200);
  EXPECT_GT(over[2], 50);
}

// A picture drawn opaque and texel for texel over the whole target leaves the
// target holding its own bytes, every value of each channel included (the
// sRGB decode and encode of the draw give each stored value back).
TEST_F(GlTest, AnOpaquePictureTexelForTexelIsTheTargetsBytes) {
  open(256, 4, 256, 4);
  MotionManager scene;
  std::vector<std::uint8_t> picture;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 256; ++x) {
      picture.insert(picture.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(255 - x),
                                     static_cast<std::uint8_t>((x * 7 + y * 64) & 255), 255});
    }
  }
  scene.colors.item(10) = ColorItem{0, 0, 255, 255};
  render_test::make_tile(scene, 1, 0, 0, 0, 256, 4, 10);  // hidden under the picture
  ASSERT_TRUE(load_from_buff(scene.graphs[5], picture, 256, 4, 256, 4, 0, 0, 0.0f).has_value());
  render_test::make_sprite(scene, 2, 0, 0, 0, 5);
  frame(scene);
  EXPECT_EQ(renderer_->window_target().read_pixels(), picture);
  // The picture covers the target: it is copied in rather than drawn.
  auto& prims = renderer_->prim_renderer();
  auto cover = prims.find_cover(0, prims.draw_cmd_count());
  ASSERT_TRUE(cover.has_value());
  EXPECT_EQ(cover->index, prims.draw_cmd_count() - 1);
  EXPECT_EQ(cover->x, 0u);
  EXPECT_EQ(cover->y, 0u);

  EXPECT_TRUE(cover->copy);

  // Drawn over, or not covering every pixel, or not its own bytes: the draws
  // show, from the last one that covers the target (the blue ground tile).
  struct Case {
    const char* what;
    void (*change)(MotionManager&);
    std::optional<std::size_t> cover;
    bool copy;
  };
  const Case cases[] = {
      {"a half white tile over it",
       [](MotionManager& s) {
         s.colors.item(11) = ColorItem{255, 255, 255, 255};
         render_test::make_tile(s, 3, 0, 8, 1, 16, 2, 11, 128);
       },
       1, true},
      {"moved one pixel right", [](MotionManager& s) { s.prims.get_mut(2)->x = 1; }, 0, false},
      {"at alpha 254", [](MotionManager& s) { s.prims.get_mut(2)->alpha = 254; }, 0, false},
      {"at alpha 254 over a half blue ground",
       [](MotionManager& s) {
         s.prims.get_mut(2)->alpha = 254;
         s.prims.get_mut(1)->alpha = 128;
       },
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MotionManager changed;
    changed.colors.item(10) = ColorItem{0, 0, 255, 255};
    render_test::make_tile(changed, 1, 0, 0, 0, 256, 4, 10);
    ASSERT_TRUE(load_from_buff(changed.graphs[5], picture, 256, 4, 256, 4, 0, 0, 0.0f).has_value());
    render_test::make_sprite(changed, 2, 0, 0, 0, 5);
    c.change(changed);
    frame(changed);
    const auto found = prims.find_cover(0, prims.draw_cmd_count());
    ASSERT_EQ(found.has_value(), c.cover.has_value());
    if (found) {
      EXPECT_EQ(found->index, *c.cover);
      EXPECT_EQ(found->copy, c.copy);
    }
    const auto pixels = renderer_->window_target().read_pixels();
    if (c.copy) {
      EXPECT_NE(pixels, picture);  // the tile blends over it
      EXPECT_EQ(pixel(pixels, 256, 0, 0), pixel(picture, 256, 0, 0));
    } else if (changed.prims.get_mut(2)->x == 1) {
      EXPECT_EQ(pixel(pixels, 256, 0, 0), (Px{0, 0, 255, 255}));  // the blue tile shows at the left edge
      EXPECT_EQ(pixel(pixels, 256, 1, 0), pixel(picture, 256, 0, 0));
    }
  }
}

// A draw that writes every pixel without blending hides the clear and every
// draw before it, which are skipped: the picture is that of the scene without
// them. It need not be texel for texel (then it is drawn, not copied).
TEST_F(GlTest, AnOpaqueDrawOverTheWholeTargetHidesWhatCameBefore) {
  struct Case {
    const char* what;
    void (*cover)(MotionManager&);
    std::optional<Px> corner;  // the picture's top left pixel, when known exactly
  };
  const Case cases[] = {
      {"an opaque tile",
       [](MotionManager& s) {
         s.colors.item(12) = ColorItem{40, 160, 90, 255};
         render_test::make_tile(s, 10, 0, 0, 0, 64, 48, 12);
       },
       Px{40, 160, 90, 255}},
      {"a picture stretched sixteen times",
       [](MotionManager& s) {
         ASSERT_TRUE(load_from_buff(s.graphs[6], gradient_rgba(4, 3), 4, 3, 4, 3, 0, 0, 0.0f).has_value());
         render_test::make_sprite(s, 10, 0, 0, 0, 6);
         s.prims.get_mut(10)->factor_x = 16000;
         s.prims.get_mut(10)->factor_y = 16000;
       },
       std::nullopt},
      {"a picture a pixel beyond each edge",
       [](MotionManager& s) {
         ASSERT_TRUE(
             load_from_buff(s.graphs[7], gradient_rgba(66, 50), 66, 50, 66, 50, 0, 0, 0.0f).has_value());
         render_test::make_sprite(s, 10, 0, -1, -1, 7);
       },
       Px{50, 55, 200, 255}},
  };
  auto build = [](MotionManager& s, const Case& c, bool hidden) {
    s.colors.item(10) = ColorItem{255, 0, 0, 255};
    s.colors.item(11) = ColorItem{255, 255, 255, 255};
    if (hidden) {
      render_test::make_tile(s, 1, 0, 0, 0, 64, 48, 10);
      render_test::fill_graph(s, 5, 8, 8, 0, 0, 250, 200);
      render_test::make_sprite(s, 2, 0, 4, 4, 5);
      s.prims.get_mut(2)->blend = 1;
    }
    c.cover(s);
    render_test::make_tile(s, 20, 0, 8, 8, 16, 16, 11, 128);  // half white over it
  };
  open(64, 48, 64, 48);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MotionManager plain;
    build(plain, c, false);
    frame(plain);
    const auto want = renderer_->window_target().read_pixels();
    MotionManager scene;
    build(scene, c, true);
    frame(scene);
    auto& prims = renderer_->prim_renderer();
    const auto cover = prims.find_cover(0, prims.draw_cmd_count());
    ASSERT_TRUE(cover.has_value());
    EXPECT_EQ(cover->index, prims.draw_cmd_count() - 2);
    EXPECT_FALSE(cover->copy);
    EXPECT_EQ(renderer_->window_target().read_pixels(), want);
    if (c.corner) {
      EXPECT_EQ(pixel(want, 64, 0, 0), *c.corner);
    }
  }
}

// Frames whose first draws stay alike start from a kept picture of them and
// draw only what follows; each frame's picture is the one a renderer without
// that picture draws of the same scene, whatever changes from frame to frame.
TEST_F(GlTest, AKeptPictureOfTheFirstDrawsGivesTheSamePicture) {
  using Step = void (*)(MotionManager&);
  const Step steps[] = {
      [](MotionManager& s) {
        s.colors.item(20) = ColorItem{200, 30, 40, 255};
        ASSERT_TRUE(
            load_from_buff(s.graphs[5], gradient_rgba(64, 48), 64, 48, 64, 48, 0, 0, 0.0f).has_value());
        render_test::make_sprite(s, 1, 0, 0, 0, 5);  // the ground
        render_test::fill_graph(s, 6, 20, 30, 90, 200, 120, 160);
        render_test::make_sprite(s, 2, 0, 10, 10, 6);  // a half transparent character
        render_test::fill_graph(s, 7, 6, 6, 250, 240, 100, 200);
        render_test::make_sprite(s, 3, 0, 2, 20, 7);  // a sprite that turns and moves over them
        s.prims.get_mut(3)->blend = 1;
      },
      [](MotionManager&) {},
      [](MotionManager&) {},
      [](MotionManager& s) { render_test::fill_graph(s, 6, 20, 30, 30, 60, 220, 200); },  // new pixels
      [](MotionManager&) {},
      [](MotionManager& s) { s.prims.get_mut(2)->x = 14; },  // the character moves
      [](MotionManager&) {},
      [](MotionManager& s) { render_test::fade_to_colour(s, 20, 0.5f); },  // a fade over it all
      [](MotionManager& s) { s.dissolve.progress = 0.25f; },
      [](MotionManager& s) { s.prims.get_mut(2)->draw = 0; },  // hidden
      [](MotionManager& s) { s.prims.get_mut(2)->draw = 1; },  // shown again as it was kept
      [](MotionManager&) {},
  };
  auto move = [](MotionManager& s, std::size_t step) {
    s.prims.get_mut(3)->x = static_cast<std::int16_t>(2 + step * 3);
    s.prims.get_mut(3)->angle = static_cast<std::int16_t>(step * 170);
  };
  open(64, 48, 64, 48);
  MotionManager scene;
  std::vector<std::vector<std::uint8_t>> pictures;
  std::vector<std::size_t> kept;
  for (std::size_t step = 0; step < std::size(steps); ++step) {
    steps[step](scene);
    move(scene, step);
    renderer_->prepare_scene(scene);
    kept.push_back(renderer_->prim_renderer().kept_prefix());
    renderer_->render_virtual_pass();
    pictures.push_back(renderer_->window_target().read_pixels());
  }
  // The kept picture is used while the ground and the character stay alike.
  EXPECT_EQ(kept[2], 2u);
  EXPECT_EQ(kept[3], 0u);  // new pixels in the character
  EXPECT_EQ(kept[5], 0u);  // moved
  EXPECT_EQ(kept[8], 2u);  // the fade follows the main tree
  EXPECT_EQ(kept[9], 0u);
  EXPECT_EQ(kept[10], 2u);

  for (std::size_t step = 0; step < std::size(steps); ++step) {
    SCOPED_TRACE(step);
    renderer_.reset();
    auto fresh = rendering::FrameRenderer::create(window_, 64, 48);
    ASSERT_TRUE(fresh.has_value());
    renderer_ = std::move(*fresh);
    MotionManager alone;
    for (std::size_t k = 0; k <= step; ++k) steps[k](alone);
    move(alone, step);
    frame(alone);
    EXPECT_EQ(renderer_->window_target().read_pixels(), pictures[step]);
  }
}

TEST_F(GlTest, AlphaAndAdditiveBlending) {
  open(64, 48, 64, 48);
  MotionManager scene;
  scene.colors.item(10) = ColorItem{255, 255, 255, 255};
  scene.colors.item(11) = ColorItem{0, 0, 255, 255};
  scene.colors.item(12) = ColorItem{255, 0, 0, 255};
  render_test::make_tile(scene, 1, 0, 0, 0, 10, 10, 10, 128);  // half white over black
  render_test::make_tile(scene, 2, 0, 20, 0, 10, 10, 11);      // blue
  render_test::make_tile(scene, 3, 0, 20, 0, 10, 10, 12);      // red added over it
  scene.prims.get_mut(3)->blend = 1;
  frame(scene);
  // Blending happens in linear light: half of white is linear 0.5.
  int half = encode(128.0f / 255.0f);
  expect_near(target_pixel(5, 5), Px{half, half, half, 255}, 1, "alpha");
  EXPECT_EQ(target_pixel(25, 5), (Px{255, 0, 255, 255}));  // additive keeps the target's alpha
}

TEST_F(GlTest, LetterboxedInAWiderWindow) {
  open(1000, 600, 800, 600);
  MotionManager scene;
  scene.colors.item(10) = ColorItem{128, 64, 32, 255};
  render_test::make_tile(scene, 1, 0, 0, 0, 800, 600, 10);
  renderer_->configure_surface(1000, 600);
  renderer_->release_graph_textures(scene);
  renderer_->prepare(scene);
  renderer_->render_virtual_pass();
  renderer_->begin_present_pass();
  auto surface = render::read_surface_pixels(1000, 600);
  renderer_->present();
  EXPECT_EQ(pixel(surface, 1000, 50, 300), (Px{0, 0, 0, 255}));   // left bar
  EXPECT_EQ(pixel(surface, 1000, 950, 300), (Px{0, 0, 0, 255}));  // right bar
  EXPECT_EQ(pixel(surface, 1000, 100, 0), (Px{128, 64, 32, 255}));
  EXPECT_EQ(pixel(surface, 1000, 899, 599), (Px{128, 64, 32, 255}));
  EXPECT_EQ(pixel(surface, 1000, 99, 300), (Px{0, 0, 0, 255}));
  EXPECT_EQ(pixel(surface, 1000, 900, 300), (Px{0, 0, 0, 255}));
}

TEST_F(GlTest, LetterboxScalesATallerWindow) {
  open(320, 480, 160, 120);  // scale 2, 120-pixel bars above and below
  MotionManager scene;
  scene.colors.item(10) = ColorItem{10, 250, 90, 255};
  render_test::make_tile(scene, 1, 0, 0, 0, 80, 120, 10);  // left half of the picture
  renderer_->prepare(scene);
  renderer_->render_virtual_pass();
  renderer_->begin_present_pass();
  auto surface = render::read_surface_pixels(320, 480);
  renderer_->present();
  EXPECT_EQ(pixel(surface, 320, 10, 119), (Px{0, 0, 0, 255}));
  EXPECT_EQ(pixel(surface, 320, 10, 120), (Px{10, 250, 90, 255}));
  EXPECT_EQ(pixel(surface, 320, 159, 359), (Px{10, 250, 90, 255}));
  EXPECT_EQ(pixel(surface, 320, 161, 300), (Px{0, 0, 0, 255}));
  EXPECT_EQ(pixel(surface, 320, 10, 360), (Px{0, 0, 0, 255}));
}

// A window size and UI scale the present is tried with.
struct WindowCase {
  const char* what;
  int window_w, window_h;
  double ui_scale;
};

// When the window has the target's size the pass draws straight into the
// window; the window and the picture read back hold the bytes of the pass
// drawn into the target and presented, frame after frame: a full-screen
// picture copied in, the kept picture of the first draws, sprites turned to
// every angle (edges through pixel centres), additive and alpha blending, a
// fade, and a size the route does not take (bars).
TEST_F(GlTest, ThePassDrawnIntoTheWindowGivesTheTargetsBytes) {
  const WindowCase cases[] = {
      {"the window of the virtual size", 96, 64, 1.0},
      {"twice the size, UI scale 2", 192, 128, 2.0},
      {"bars left and right", 128, 64, 1.0},
  };
  const std::function<void(MotionManager&)> steps[] = {
      [](MotionManager& s) {
        std::vector<std::uint8_t> ground;
        for (int i = 0; i < 96 * 64; ++i) {
          ground.insert(ground.end(), {static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i / 3),
                                       static_cast<std::uint8_t>(i * 13 + 5), 255});
        }
        ASSERT_TRUE(load_from_buff(s.graphs[5], ground, 96, 64, 96, 64, 0, 0, 0.0f).has_value());
        render_test::make_sprite(s, 1, 0, 0, 0, 5);                // the ground
        render_test::fill_graph(s, 6, 21, 31, 90, 200, 120, 160);  // a half transparent character
        render_test::make_sprite(s, 2, 0, 10, 9, 6);
        render_test::fill_graph(s, 7, 7, 5, 250, 240, 100, 200);
        for (int k = 0; k < 24; ++k) {  // sparkles that turn
          render_test::make_sprite(s, 10 + k, 0, (k * 29) % 88, (k * 17) % 58, 7);
          s.prims.get_mut(10 + k)->blend = k % 3 == 0 ? 0 : 1;
        }
      },
      [](MotionManager&) {},
      [](MotionManager& s) { s.prims.get_mut(2)->x = 14; },  // the character moves
      [](MotionManager&) {},
      [](MotionManager& s) { render_test::fade_to_colour(s, 20, 0.5f); },  // a fade over it all
      [](MotionManager& s) { s.prims.get_mut(1)->draw = 0; },              // no ground: cleared
      [](MotionManager&) {},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<std::uint8_t>> windows[2], pictures[2];
    for (int route = 0; route < 2; ++route) {
      open(c.window_w, c.window_h, 96, 64);
      renderer_->allow_window_pass(route == 1);
      renderer_->configure_surface(static_cast<std::uint32_t>(c.window_w),
                                   static_cast<std::uint32_t>(c.window_h));
      MotionManager scene;
      scene.colors.item(20) = ColorItem{30, 60, 200, 255};
      for (std::size_t step = 0; step < std::size(steps); ++step) {
        steps[step](scene);
        for (int k = 0; k < 24; ++k) {
          scene.prims.get_mut(10 + k)->angle = static_cast<std::int16_t>((k * 150 + step * 450) % 3600);
        }
        renderer_->update_target_size(c.ui_scale);
        renderer_->prepare_scene(scene);
        renderer_->render_virtual_pass();
        pictures[route].push_back(renderer_->window_target().read_pixels());
        renderer_->begin_present_pass();
        windows[route].push_back(render::read_surface_pixels(c.window_w, c.window_h));
        renderer_->present();
      }
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
      renderer_.reset();
      SDL_DestroyWindow(window_);
      window_ = nullptr;
    }
    for (std::size_t step = 0; step < std::size(steps); ++step) {
      SCOPED_TRACE(step);
      EXPECT_TRUE(pictures[0][step] == pictures[1][step]);
      EXPECT_TRUE(windows[0][step] == windows[1][step]);
    }
  }
}

// A window that leaves the virtual size (entering fullscreen) after the pass
// was drawn into it: the first scaled present brings the picture back into the
// target and shows it as the route through the target does, sRGB-encoded like
// every present after it.
TEST_F(GlTest, TheFirstScaledPresentAfterTheWindowPassShowsThePicture) {
  std::vector<std::uint8_t> windows[2];
  for (int route = 0; route < 2; ++route) {
    open(144, 96, 96, 64);
    renderer_->allow_window_pass(route == 1);
    MotionManager scene;
    render_test::fill_graph(scene, 5, 96, 64, 90, 160, 40, 255);
    render_test::make_sprite(scene, 1, 0, 0, 0, 5);
    scene.colors.item(10) = ColorItem{200, 30, 120, 255};
    render_test::make_tile(scene, 2, 0, 20, 10, 30, 20, 10, 128);
    renderer_->configure_surface(96, 64);
    renderer_->render_frame(scene, 1);
    renderer_->configure_surface(144, 96);
    renderer_->prepare_scene(scene);
    renderer_->render_virtual_pass();
    renderer_->begin_present_pass();
    windows[route] = render::read_surface_pixels(144, 96);
    renderer_->present();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(pixel(windows[route], 144, 5, 5), (Px{90, 160, 40, 255}));
    TearDown();
    renderer_.reset();
    window_ = nullptr;
  }
  EXPECT_TRUE(windows[0] == windows[1]);
}

// The present pass shows the virtual target's stored bytes, every value of
// each channel, each window pixel the target texel under its centre (nearest):
// copied texel for texel, scaled, letterboxed, with a UI scale.
TEST_F(GlTest, ThePresentShowsTheTargetsBytes) {
  const WindowCase cases[] = {
      {"the window of the virtual size", 256, 8, 1.0},   {"twice the virtual size", 512, 16, 1.0},
      {"twice the size, UI scale 2", 512, 16, 2.0},      {"bars above and below", 256, 16, 1.0},
      {"bars left and right, UI scale 2", 768, 16, 2.0},
  };
  std::vector<std::uint8_t> picture;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 256; ++x) {
      picture.insert(picture.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(255 - x),
                                     static_cast<std::uint8_t>((x * 7 + y * 32) & 255), 255});
    }
  }
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.what);
    open(c.window_w, c.window_h, 256, 8);
    MotionManager scene;
    ASSERT_TRUE(load_from_buff(scene.graphs[5], picture, 256, 8, 256, 8, 0, 0, 0.0f).has_value());
    render_test::make_sprite(scene, 1, 0, 0, 0, 5);
    renderer_->configure_surface(static_cast<std::uint32_t>(c.window_w),
                                 static_cast<std::uint32_t>(c.window_h));
    renderer_->update_target_size(c.ui_scale);
    renderer_->prepare_scene(scene);
    renderer_->render_virtual_pass();
    renderer_->begin_present_pass();
    const auto surface = render::read_surface_pixels(c.window_w, c.window_h);
    renderer_->present();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const auto& target = renderer_->window_target();
    const auto texels = target.read_pixels();
    const Letterbox box = Letterbox::fit(c.window_w, c.window_h, 256, 8);
    const double texel = c.ui_scale / box.scale;  // target texels per window pixel
    int mismatches = 0;
    for (int y = 0; y < c.window_h; ++y) {
      for (int x = 0; x < c.window_w; ++x) {
        Px want{0, 0, 0, 255};
        if (box.contains(x + 0.5, y + 0.5)) {
          want = pixel(texels, target.texture_width(), static_cast<std::uint32_t>((x + 0.5 - box.ox) * texel),
                       static_cast<std::uint32_t>((y + 0.5 - box.oy) * texel));
        }
        if (pixel(surface, c.window_w, x, y) != want && ++mismatches <= 3) {
          ADD_FAILURE() << "window pixel " << x << "," << y;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
    TearDown();
    renderer_.reset();
    window_ = nullptr;
  }
}

// An 8 x 1 rule: the values 0, 128, 255, 64, each two pixels wide, so that the
// linear filter of the stretched mask reads one value in the middle of each
// 16-pixel screen column.
std::vector<std::uint8_t> rule_rgba() {
  const std::uint8_t values[] = {0, 128, 255, 64};
  std::vector<std::uint8_t> p;
  for (int x = 0; x < 8; ++x) p.insert(p.end(), {0, 0, 0, values[x / 2]});
  return p;
}

TEST_F(GlTest, MaskFadeOutAtHalfProgressFollowsTheRule) {
  open(64, 48, 64, 48);
  MotionManager scene;
  scene.colors.item(10) = ColorItem{255, 255, 255, 255};
  render_test::make_tile(scene, 1, 0, 0, 0, 64, 48, 10);
  auto file = hzc1tool::write(hzc1tool::from_rgba_frames(hzc1tool::Kind::Single8Bit, 8, 1, {rule_rgba()}));
  ASSERT_TRUE(load_nvsg_single8bit(scene.dissolve_mask_graph, "rule.hzc", file).has_value());
  scene.dissolve.kind = rendering::kDissolveMaskFadeOut;
  scene.dissolve.progress = 0.5f;  // level 255: alpha = the rule value
  frame(scene);
  // The rule stretched over 64 x 48: a value per 16-pixel column.
  EXPECT_EQ(target_pixel(8, 10), (Px{255, 255, 255, 255}));  // rule 0
  EXPECT_EQ(target_pixel(40, 10), (Px{0, 0, 0, 255}));       // rule 255
  int mid = encode(1.0f - 128.0f / 255.0f);
  expect_near(target_pixel(24, 10), Px{mid, mid, mid, 255}, 1, "rule 128");
}

TEST_F(GlTest, MaskFadeInShowsTheSnapshotWhereTheRuleIsAboveTheThreshold) {
  open(64, 48, 64, 48);
  MotionManager scene;
  scene.colors.item(10) = ColorItem{200, 0, 0, 255};
  scene.colors.item(11) = ColorItem{0, 0, 200, 255};
  render_test::make_tile(scene, 1, 0, 0, 0, 64, 48, 10);
  frame(scene, 1);                    // the old screen: red
  scene.prims.get_mut(1)->tile = 11;  // the new screen: blue
  auto file = hzc1tool::write(hzc1tool::from_rgba_frames(hzc1tool::Kind::Single8Bit, 8, 1, {rule_rgba()}));
  ASSERT_TRUE(load_nvsg_single8bit(scene.dissolve_mask_graph, "rule.hzc", file).has_value());
  scene.dissolve.kind = rendering::kDissolveMaskFadeIn;
  scene.dissolve.serial = 1;
  scene.dissolve.progress = 0.5f;  // threshold 127
  frame(scene, 2);
  EXPECT_EQ(target_pixel(8, 5), (Px{0, 0, 200, 255}));   // rule 0: new screen
  EXPECT_EQ(target_pixel(24, 5), (Px{200, 0, 0, 255}));  // rule 128: snapshot
  EXPECT_EQ(target_pixel(40, 5), (Px{200, 0, 0, 255}));  // rule 255
  EXPECT_EQ(target_pixel(56, 5), (Px{0, 0, 200, 255}));  // rule 64
}

// A read-back right after the present pass (another framebuffer bound, the
// virtual pass possibly still on the rasterizer's threads) sees that pass, not
// the picture before it: the dissolve snapshot and the save thumbnail of the
// next frame read the target at exactly this point.
TEST_F(GlTest, ReadBackAfterThePresentPassSeesTheLastVirtualPass) {
  open(320, 240, 1280, 960);  // a large target keeps the rasterizer busy
  MotionManager scene;
  scene.colors.item(10) = ColorItem{200, 0, 0, 255};
  scene.colors.item(11) = ColorItem{0, 0, 200, 255};
  for (int id = 1; id <= 24; ++id) render_test::make_tile(scene, id, 0, 0, 0, 1280, 960, 10);
  for (int i = 1; i <= 4; ++i) {
    const std::uint8_t colour = i % 2 == 0 ? 11 : 10;
    for (int id = 1; id <= 24; ++id) scene.prims.get_mut(id)->tile = colour;
    frame(scene, static_cast<std::uint64_t>(i));
    const Px want = i % 2 == 0 ? Px{0, 0, 200, 255} : Px{200, 0, 0, 255};
    ASSERT_EQ(target_pixel(1279, 959), want) << "frame " << i;
  }
}

TEST_F(GlTest, FillsCoverTheTreeAndTheCustomRootDrawsAbove) {
  open(64, 48, 64, 48);
  MotionManager scene;
  scene.colors.item(10) = ColorItem{255, 255, 255, 255};
  scene.colors.item(20) = ColorItem{128, 64, 32, 255};
  scene.colors.item(30) = ColorItem{9, 180, 70, 255};
  render_test::make_tile(scene, 1, 0, 0, 0, 64, 48, 10);
  render_test::make_tile(scene, 100, -1, 0, 0, 8, 8, 30);
  scene.prims.set_custom_root(100);
  render_test::fade_to_colour(scene, 20, 1.0f);  // at full strength
  frame(scene);
  EXPECT_EQ(target_pixel(30, 30), (Px{128, 64, 32, 255}));
  EXPECT_EQ(target_pixel(4, 4), (Px{9, 180, 70, 255}));
  EXPECT_EQ(renderer_->prim_renderer().split(), 1u);
  EXPECT_EQ(renderer_->prim_renderer().draw_cmd_count(), 2u);
}

// The warm-up's draws write no pixel: neither the kept picture of the
// virtual target nor the window changes, and the frames after it (sprites,
// tiles, additive blending, a fade, a scaled present) are drawn alike.
// Both in a letterboxed window and in one of the virtual size, where the pass
// is drawn straight into the window.
TEST_F(GlTest, TheWarmUpDrawsNothingAndTheFramesAfterItAreAlike) {
  for (const int window_width : {1000, 800}) {
    SCOPED_TRACE(window_width);
    renderer_.reset();
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    open(window_width, 600, 800, 600);
    MotionManager scene;
    scene.colors.item(10) = ColorItem{255, 255, 255, 255};
    scene.colors.item(12) = ColorItem{255, 0, 0, 255};
    scene.colors.item(20) = ColorItem{0, 0, 80, 255};
    render_test::make_tile(scene, 1, 0, 0, 0, 400, 300, 10, 128);
    render_test::make_tile(scene, 2, 0, 200, 100, 400, 300, 12);
    scene.prims.get_mut(2)->blend = 1;
    render_test::fade_to_colour(scene, 20, 0.25f);
    renderer_->configure_surface(window_width, 600);
    const auto draw = [&] {
      renderer_->prepare(scene);
      renderer_->render_virtual_pass();
      renderer_->begin_present_pass();
      auto surface = render::read_surface_pixels(window_width, 600);
      renderer_->present();
      return std::pair{renderer_->window_target().read_pixels(), std::move(surface)};
    };
    const auto before = draw();
    ASSERT_GT(renderer_->warm_ups_left(), 0u);
    while (renderer_->warm_up_next()) {
    }
    EXPECT_EQ(renderer_->warm_ups_left(), 0u);
    EXPECT_FALSE(renderer_->warm_up_next());
    EXPECT_TRUE(renderer_->window_target().read_pixels() == before.first);
    const auto after = draw();
    EXPECT_TRUE(after.first == before.first);
    EXPECT_TRUE(after.second == before.second);
  }
}

// The kept picture of the first draws, made ahead by the warm-up after the
// window changed between the picture's size (the pass drawn into the window)
// and another, holds nothing yet: the frames after it draw the whole picture
// until a pass has kept one in it.
TEST_F(GlTest, AKeptPictureMadeAheadAfterTheWindowChangedIsFilledBeforeUse) {
  const std::pair<std::uint32_t, std::uint32_t> widths[] = {{800, 1000}, {1000, 800}};  // before, after
  for (const auto& [before, after] : widths) {
    SCOPED_TRACE(before);
    open(1000, 600, 800, 600);
    MotionManager scene;
    scene.colors.item(10) = ColorItem{40, 120, 220, 255};
    scene.colors.item(12) = ColorItem{255, 0, 0, 255};
    render_test::make_tile(scene, 1, 0, 0, 0, 800, 600, 10);  // the ground: kept
    render_test::make_tile(scene, 2, 0, 0, 0, 50, 50, 12);    // moves every frame
    renderer_->configure_surface(before, 600);
    for (int i = 0; i < 6; ++i) {
      if (i == 3) {
        renderer_->configure_surface(after, 600);
        while (renderer_->warm_up_next()) {
        }
        EXPECT_EQ(renderer_->warm_ups_left(), 0u);
      }
      scene.prims.get_mut(2)->x = static_cast<std::int16_t>(10 * i);
      frame(scene);
      EXPECT_EQ(target_pixel(400, 300), (Px{40, 120, 220, 255})) << "frame " << i;
      EXPECT_EQ(target_pixel(10 * i + 5, 5), (Px{255, 0, 0, 255})) << "frame " << i;
    }
    TearDown();
    renderer_.reset();
    window_ = nullptr;
  }
}

TEST_F(GlTest, PreviousFrameSprite) {
  open(64, 48, 64, 48);
  MotionManager scene;
  scene.colors.item(10) = ColorItem{50, 100, 150, 255};
  render_test::make_tile(scene, 1, 0, 0, 0, 32, 48, 10);  // left half
  frame(scene, 1);
  scene.prims.get_mut(1)->draw = 0;
  render_test::make_sprite(scene, 2, 0, 32, 0, -1);  // the previous frame, shifted right by 32
  frame(scene, 2);
  EXPECT_EQ(target_pixel(40, 10), (Px{50, 100, 150, 255}));
  EXPECT_EQ(target_pixel(10, 10), (Px{0, 0, 0, 255}));
}

// A frame whose scene has not changed keeps the picture it drew; whatever
// draws it differently (new pixels in a graph of the same size, a prim, a
// fill, a sprite of the previous frame) is drawn again.
TEST_F(GlTest, AnUnchangedSceneKeepsItsPictureAndEveryChangeIsDrawn) {
  open(64, 48, 64, 48);
  MotionManager scene;
  scene.colors.item(10) = ColorItem{50, 100, 150, 255};
  scene.colors.item(20) = ColorItem{200, 0, 0, 255};
  render_test::fill_graph(scene, 3, 8, 8, 10, 20, 30, 255);
  render_test::make_sprite(scene, 1, 0, 0, 0, 3);
  render_test::make_tile(scene, 2, 0, 32, 0, 8, 8, 10);
  const rendering::GpuPrimRenderer& prims = renderer_->prim_renderer();
  frame(scene, 1);
  renderer_->prepare(scene);
  EXPECT_TRUE(prims.matches_drawn());
  frame(scene, 2);
  EXPECT_EQ(target_pixel(2, 2), (Px{10, 20, 30, 255}));

  render_test::fill_graph(scene, 3, 8, 8, 90, 80, 70, 255);  // same size: rewritten in place
  frame(scene, 3);
  EXPECT_EQ(target_pixel(2, 2), (Px{90, 80, 70, 255}));

  scene.prims.get_mut(2)->x = 40;
  frame(scene, 4);
  EXPECT_EQ(target_pixel(33, 2), (Px{0, 0, 0, 255}));
  EXPECT_EQ(target_pixel(41, 2), (Px{50, 100, 150, 255}));

  render_test::fade_to_colour(scene, 20, 1.0f);  // a fill over the unchanged tree
  frame(scene, 5);
  EXPECT_EQ(target_pixel(2, 2), (Px{200, 0, 0, 255}));
  scene.dissolve.kind = 0;
  frame(scene, 6);
  EXPECT_EQ(target_pixel(2, 2), (Px{90, 80, 70, 255}));

  render_test::make_sprite(scene, 4, 0, 16, 0, -1);  // shows the previous frame, shifted
  frame(scene, 7);
  renderer_->prepare(scene);
  EXPECT_FALSE(prims.matches_drawn());
  frame(scene, 8);
  EXPECT_EQ(target_pixel(16 + 16 + 2, 2), (Px{90, 80, 70, 255}));  // two frames back, twice shifted
}

TEST_F(GlTest, FrameDumpWritesListedFramesAsPng) {
  open(64, 48, 64, 48);
  auto dir = std::filesystem::temp_directory_path() / "velk-render-gl-dump";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  setenv("VELK_DUMP_DIR", dir.c_str(), 1);
  setenv("VELK_DUMP_FRAMES", " 2,x", 1);
  MotionManager scene;
  scene.colors.item(10) = ColorItem{128, 64, 32, 255};
  render_test::make_tile(scene, 1, 0, 8, 8, 8, 8, 10);
  frame(scene, 1);
  frame(scene, 2);
  unsetenv("VELK_DUMP_FRAMES");
  unsetenv("VELK_DUMP_DIR");
  EXPECT_FALSE(std::filesystem::exists(dir / "frame_00001.png"));
  auto path = dir / "frame_00002.png";
  ASSERT_TRUE(std::filesystem::exists(path));
  int w = 0, h = 0, n = 0;
  unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, 4);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
  const unsigned char* p = data + (10 * 64 + 10) * 4;
  EXPECT_EQ((Px{p[0], p[1], p[2], p[3]}), (Px{128, 64, 32, 255}));
  stbi_image_free(data);
  std::filesystem::remove_all(dir);
}

// A dialog over the letterboxed picture: the dump of that frame shows it where
// the window shows it, blended the same way, while the virtual target (save
// thumbnails, snapshots, the previous frame) keeps the scene alone.
TEST_F(GlTest, FrameDumpShowsTheOverlaysAsTheWindowDoes) {
  open(128, 48, 64, 48);  // L = 1, bars of 32 pixels left and right
  auto dir = std::filesystem::temp_directory_path() / "velk-render-gl-overlay-dump";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  setenv("VELK_DUMP_DIR", dir.c_str(), 1);
  setenv("VELK_DUMP_FRAMES", "1", 1);
  MotionManager scene;
  scene.colors.item(10) = ColorItem{40, 160, 90, 255};
  render_test::make_tile(scene, 1, 0, 0, 0, 64, 48, 10);
  renderer_->configure_surface(128, 48);

  // A half-transparent square at window pixels (40, 8)-(56, 24): virtual (8, 8)-(24, 24).
  CpuImage red;
  red.width = red.height = 1;
  red.pixels = {220, 30, 20, 128};
  auto texture = render::GpuTexture::create(*renderer_->state().gpu(), red, "overlay",
                                            render::TextureFormat::Rgba8UnormSrgb, true);
  ASSERT_NE(texture, nullptr);
  const render::SpriteVertex quad[4] = {{40, 8, 0, 1, 1, 1, 1, 0, 0},
                                        {56, 8, 0, 1, 1, 1, 1, 1, 0},
                                        {56, 24, 0, 1, 1, 1, 1, 1, 1},
                                        {40, 24, 0, 1, 1, 1, 1, 0, 1}};
  const std::uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
  const render::GpuBuffer vb = render::GpuBuffer::vertices(render::VertexLayout::Sprite, sizeof(quad), quad);
  const render::GpuBuffer ib = render::GpuBuffer::indices16(indices);
  const rendering::OverlayDraw overlays = [&](const render::RenderPass& pass,
                                              const render::SpritePipeline& pipeline,
                                              const render::Mat4& matrix) {
    pipeline.draw(pass, render::DrawMesh{&vb, &ib, 0, 6, 0, 1}, texture->bind_group(), matrix, 0);
  };

  renderer_->release_graph_textures(scene);
  renderer_->prepare(scene);
  renderer_->render_virtual_pass();
  renderer_->dump_frame_if_listed(1, overlays);
  const rendering::PresentPass present = renderer_->begin_present_pass();
  overlays(present.pass, renderer_->state().surface_sprite_pipeline(), present.window_projection);
  const auto surface = render::read_surface_pixels(128, 48);
  renderer_->present();
  unsetenv("VELK_DUMP_FRAMES");
  unsetenv("VELK_DUMP_DIR");
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  const auto path = dir / "frame_00001.png";
  int w = 0, h = 0, n = 0;
  unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, 4);
  ASSERT_NE(data, nullptr) << path;
  ASSERT_EQ(w, 64);
  ASSERT_EQ(h, 48);
  auto dumped = [&](int x, int y) {
    const unsigned char* p = data + (y * 64 + x) * 4;
    return Px{p[0], p[1], p[2], p[3]};
  };
  const Px under = pixel(surface, 128, 32 + 16, 16);
  EXPECT_NE(under, (Px{40, 160, 90, 255}));  // the overlay shows in the window
  EXPECT_EQ(dumped(16, 16), under);          // and in the dump, the same pixel
  EXPECT_EQ(dumped(8, 8), pixel(surface, 128, 40, 8));
  EXPECT_EQ(dumped(23, 23), pixel(surface, 128, 55, 23));
  EXPECT_EQ(dumped(4, 4), (Px{40, 160, 90, 255}));  // beside it the scene
  EXPECT_EQ(dumped(24, 16), (Px{40, 160, 90, 255}));
  stbi_image_free(data);
  EXPECT_EQ(target_pixel(16, 16), (Px{40, 160, 90, 255}));  // the picture itself is untouched

  // Without overlays the dump is the picture again.
  setenv("VELK_DUMP_DIR", dir.c_str(), 1);
  setenv("VELK_DUMP_FRAMES", "2", 1);
  renderer_->dump_frame_if_listed(2);
  unsetenv("VELK_DUMP_FRAMES");
  unsetenv("VELK_DUMP_DIR");
  data = stbi_load((dir / "frame_00002.png").c_str(), &w, &h, &n, 4);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(dumped(16, 16), (Px{40, 160, 90, 255}));
  stbi_image_free(data);
  std::filesystem::remove_all(dir);
}

TEST(WindowToVirtualMatrixTest, InvertsTheLetterbox) {
  // 1000 x 600 window, 800 x 600 screen: window x 100 is virtual 0; 900 is 800.
  const render::Mat4 m = rendering::window_to_virtual_matrix(1000, 600, 800, 600);
  auto clip_x = [&](float x, float y) { return m[0] * x + m[4] * y + m[12]; };
  auto clip_y = [&](float x, float y) { return m[1] * x + m[5] * y + m[13]; };
  EXPECT_NEAR(clip_x(100, 0), -1.0f, 1e-6);
  EXPECT_NEAR(clip_x(900, 0), 1.0f, 1e-6);
  EXPECT_NEAR(clip_y(100, 0), 1.0f, 1e-6);
  EXPECT_NEAR(clip_y(100, 600), -1.0f, 1e-6);
  // 1280 x 960 window over 640 x 480: L = 2, no bars.
  const render::Mat4 m2 = rendering::window_to_virtual_matrix(1280, 960, 640, 480);
  EXPECT_NEAR(m2[0] * 640 + m2[12], 0.0f, 1e-6);
  EXPECT_NEAR(m2[5] * 480 + m2[13], 0.0f, 1e-6);
}

TEST_F(GlTest, ImageAboveTheTextureLimitIsShrunkWithoutAGlError) {
  open(64, 48, 64, 48);
  MotionManager scene;
  std::uint32_t too_wide = renderer_->state().gpu()->max_texture_dimension_2d() + 16;
  render_test::fill_graph(scene, 7, too_wide, 2, 30, 60, 90, 255);
  render_test::make_sprite(scene, 1, 0, 0, 0, 7);
  frame(scene);
  EXPECT_EQ(target_pixel(10, 1), (Px{30, 60, 90, 255}));
}

TEST_F(GlTest, TextureCountersAndWritePixels) {
  open(64, 48, 64, 48);
  auto before = render::gpu_memory_snapshot();
  CpuImage img;
  img.width = 10;
  img.height = 10;
  img.pixels.assign(400, 7);
  {
    auto texture = render::GpuTexture::create(*renderer_->state().gpu(), img, "t",
                                              render::TextureFormat::Rgba8UnormSrgb, false);
    ASSERT_NE(texture, nullptr);
    CpuImage wider = img;
    wider.width = 11;
    wider.pixels.assign(440, 7);
    EXPECT_FALSE(texture->write_pixels(*renderer_->state().gpu(), wider));
    EXPECT_EQ(render::gpu_memory_snapshot().gpu_upload_bytes, before.gpu_upload_bytes);
    EXPECT_TRUE(texture->write_pixels(*renderer_->state().gpu(), img));
    EXPECT_EQ(render::gpu_memory_snapshot().gpu_upload_bytes, before.gpu_upload_bytes + 400);
  }
  auto after = render::gpu_memory_snapshot();
  EXPECT_EQ(after.gpu_textures_made, before.gpu_textures_made + 1);
  EXPECT_EQ(after.gpu_texture_bytes, before.gpu_texture_bytes);
  EXPECT_EQ(after.gpu_texture_count, before.gpu_texture_count);
  EXPECT_EQ(img.width, 10u);
  CpuImage empty;
  EXPECT_EQ(render::GpuTexture::create(*renderer_->state().gpu(), empty, "e",
                                       render::TextureFormat::Rgba8UnormSrgb, false),
            nullptr);
}

TEST_F(GlTest, RenderTargetReadBackAndZeroSize) {
  open(64, 48, 64, 48);
  auto gpu = renderer_->state().gpu();
  auto before = render::gpu_memory_snapshot();
  auto wide = render::RenderTarget::create(*gpu, 300, 2, 300, 2, "wide");
  auto pass = wide->begin_pass(render::ClearColor{1, 0, 0, 1});
  (void)pass;
  auto pixels = wide->read_pixels();
  ASSERT_EQ(pixels.size(), 1200u * 2);
  EXPECT_EQ(pixels[1200 + 299 * 4], 255);
  auto tiny = render::RenderTarget::create(*gpu, 0, 0, 0, 0, "tiny");
  EXPECT_EQ(tiny->texture_width(), 1u);
  EXPECT_EQ(render::gpu_memory_snapshot().render_target_bytes, before.render_target_bytes + 2400 + 4);
}

TEST_F(GlTest, VertexBufferGrowsByDoubling) {
  open(64, 48, 64, 48);
  MotionManager scene;
  scene.colors.item(10) = ColorItem{1, 2, 3, 255};
  int parent = 0;
  for (int id = 1; id <= 1025; ++id) render_test::make_tile(scene, id, parent, 0, 0, 1, 1, 10);
  frame(scene);
  EXPECT_EQ(renderer_->prim_renderer().vertex_count(), 6150u);
  EXPECT_EQ(renderer_->prim_renderer().vertex_capacity(), 12288u);
}

TEST_F(GlTest, ReleasedGraphTexturesAreDropped) {
  open(64, 48, 64, 48);
  MotionManager scene;
  render_test::fill_graph(scene, 3, 2, 2, 1, 2, 3, 255);
  render_test::make_sprite(scene, 1, 0, 0, 0, 3);
  frame(scene);
  EXPECT_EQ(renderer_->prim_renderer().texture_count(), 1u);
  scene.prims.get_mut(1)->draw = 0;
  GraphBuff::unload(scene, 3);
  frame(scene);
  EXPECT_EQ(renderer_->prim_renderer().texture_count(), 0u);
}

}  // namespace
}  // namespace velk
