// anitool: writes an animated cursor.
//   anitool OUT.ani [--frames N] [--rate JIFFIES] [--size PX] [--png] [--cur HX HY] [--rgba FILE]...
// Without --rgba the frames are a test pattern (opaque red and green in turn);
// each --rgba FILE gives one frame as raw RGBA8 pixels, PX x PX of them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "anitool/ani_writer.hpp"

// Exit status is 2 for a bad command line and 1 for a frame file that is too short or an output
// that could not be written.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: anitool OUT.ani [--frames N] [--rate J] [--size PX] [--png] [--cur HX HY] "
                 "[--rgba FILE]...\n");
    return 2;
  }
  uint32_t frames = 2, rate = 6, size = 32;
  bool png = false, cur = false;
  uint16_t hx = 0, hy = 0;
  std::vector<std::string> rgba_files;
  // Each option checks that its values exist before ++i steps onto them, so an option with a
  // missing value ends up in the unknown argument branch.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--frames" && i + 1 < argc)
      frames = uint32_t(std::atoi(argv[++i]));
    else if (a == "--rate" && i + 1 < argc)
      rate = uint32_t(std::atoi(argv[++i]));
    else if (a == "--size" && i + 1 < argc)
      size = uint32_t(std::atoi(argv[++i]));
    else if (a == "--png")
      png = true;
    else if (a == "--cur" && i + 2 < argc) {
      cur = true;
      hx = uint16_t(std::atoi(argv[++i]));
      hy = uint16_t(std::atoi(argv[++i]));
    } else if (a == "--rgba" && i + 1 < argc) {
      rgba_files.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "anitool: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // The number of files overrides --frames wherever it stands on the command line, which keeps
  // rgba_files[f] in range below.
  if (!rgba_files.empty()) frames = uint32_t(rgba_files.size());
  std::vector<anitool::Bytes> icons;
  for (uint32_t f = 0; f < frames; ++f) {
    anitool::IconImage image;
    image.width = image.height = size;
    image.kind = png ? anitool::ImageKind::Png : anitool::ImageKind::Dib32;
    image.rgba.assign(size_t(size) * size * 4, 0);
    if (!rgba_files.empty()) {
      std::ifstream in(rgba_files[f], std::ios::binary);
      in.read(reinterpret_cast<char*>(image.rgba.data()), std::streamsize(image.rgba.size()));
      // A file that could not be opened also ends here, because nothing was read and gcount is 0.
      // Bytes beyond the needed count are ignored.
      if (in.gcount() != std::streamsize(image.rgba.size())) {
        std::fprintf(stderr, "anitool: %s does not hold %ux%u RGBA pixels\n", rgba_files[f].c_str(), size,
                     size);
        return 1;
      }
    } else {
      for (size_t i = 0; i < image.rgba.size(); i += 4) {
        // Even frames come out green and odd ones red: for f = 0 red is 0 and green is 255. Blue
        // keeps the 0 from assign.
        image.rgba[i] = uint8_t(255 * (f % 2));
        image.rgba[i + 1] = uint8_t(255 * ((f + 1) % 2));
        image.rgba[i + 3] = 255;
      }
    }
    image.hotspot_x = hx;
    image.hotspot_y = hy;
    // Each frame becomes an icon of its own holding a single image.
    icons.push_back(anitool::write_icon({image}, cur));
  }
  auto bytes = anitool::write_ani(icons, rate);
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open is noticed here too, since writing to an unopened stream leaves it in a failed
  // state.
  return out ? 0 : 1;
}
