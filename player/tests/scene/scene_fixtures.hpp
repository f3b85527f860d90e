// Small fixtures shared by the scene tests: an in-memory pack reader and HZC1
// files made with the writer.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "hzc1_writer.hpp"
#include "subsystem/resources/graph_buff.hpp"

namespace velk::scene_test {

struct FakePack {
  std::map<std::string, std::vector<std::uint8_t>> files;
  mutable int reads = 0;

  PackReader reader() const {
    return [this](std::string_view path) -> Result<std::vector<std::uint8_t>> {
      ++reads;
      auto it = files.find(std::string(path));
      if (it == files.end()) return fail(ErrorKind::NotFound, "not found: {}", path);
      return it->second;
    };
  }
};

// RGBA8 pixels of w x h whose alpha is 0 where (x + y) is odd.
inline std::vector<std::uint8_t> checker_rgba(int w, int h, std::uint8_t seed = 10) {
  std::vector<std::uint8_t> p;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      p.insert(p.end(),
               {static_cast<std::uint8_t>(seed + x), static_cast<std::uint8_t>(seed + y),
                static_cast<std::uint8_t>(seed * 2), static_cast<std::uint8_t>((x + y) % 2 ? 0 : 200)});
    }
  }
  return p;
}

inline std::vector<std::uint8_t> hzc1_file(hzc1tool::Kind kind, int w, int h,
                                           const std::vector<std::vector<std::uint8_t>>& frames,
                                           std::uint16_t offset_x = 0, std::uint16_t offset_y = 0) {
  auto image =
      hzc1tool::from_rgba_frames(kind, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), frames);
  image.offset_x = offset_x;
  image.offset_y = offset_y;
  return hzc1tool::write(image);
}

}  // namespace velk::scene_test
