// hzc1tool: writes an HZC1 image file from PNG files or raw pixels.
//   hzc1tool --kind multi32 --out face.hzc1 a.png b.png c.png
//   hzc1tool --kind single8 --raw 64x32 --out mask.hzc1 mask.rgba
#include <stb_image.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hzc1_writer.hpp"

namespace {

// One input as loaded. For a PNG the size comes from the decoder; for raw input main fills it from
// --raw, since the bytes carry no size.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;  // RGBA8, or stored pixels with --stored
};

// Returns false only when the file cannot be opened. An empty file succeeds with no bytes, so
// judging the length is left to main's size check.
bool read_file(const std::string& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Asking stb_image for 4 channels makes it convert grey or opaque images to RGBA; channels
// receives the file's own count and is not needed. stb_image owns the pixels, so they are copied
// into the frame before being freed.
bool load_png(const std::string& path, Frame& frame) {
  int channels = 0;
  stbi_uc* pixels = stbi_load(path.c_str(), &frame.width, &frame.height, &channels, 4);
  if (pixels == nullptr) return false;
  frame.bytes.assign(pixels, pixels + std::size_t(frame.width) * frame.height * 4);
  stbi_image_free(pixels);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes HZC1 image files of every pixel kind"};
  std::string kind_text = "single32";
  std::string out_path;
  std::string raw_size;
  bool stored = false;
  std::vector<int> offset{0, 0};
  std::vector<int> origin{0, 0};
  std::vector<std::string> inputs;
  app.add_option("--kind", kind_text, "single24, single32, multi32, single8 or single1")
      ->capture_default_str();
  app.add_option("--out", out_path, "the HZC1 file to write")->required();
  app.add_option("--raw", raw_size, "inputs are raw pixels of WxH (RGBA8 unless --stored)");
  app.add_flag("--stored", stored, "raw inputs are already in the kind's stored layout");
  app.add_option("--offset", offset, "drawing offset X Y")->expected(2);
  app.add_option("--origin", origin, "default origin X Y")->expected(2);
  // Being required, this guarantees at least one path, which the frames[0] reads below depend on.
  app.add_option("inputs", inputs, "PNG files (or raw files with --raw), one per frame")->required();
  CLI11_PARSE(app, argc, argv);

  auto kind = hzc1tool::parse_kind(kind_text);
  // Bad arguments found here exit with 2, while unreadable, mismatched or unwritable files exit
  // with 1.
  if (!kind) {
    std::fprintf(stderr, "hzc1tool: unknown kind %s\n", kind_text.c_str());
    return 2;
  }
  int raw_w = 0;
  int raw_h = 0;
  if (!raw_size.empty() && std::sscanf(raw_size.c_str(), "%dx%d", &raw_w, &raw_h) != 2) {
    std::fprintf(stderr, "hzc1tool: --raw takes WxH\n");
    return 2;
  }
  std::vector<Frame> frames;
  for (const auto& path : inputs) {
    Frame frame;
    bool ok = raw_size.empty() ? load_png(path, frame) : read_file(path, frame.bytes);
    if (!ok) {
      std::fprintf(stderr, "hzc1tool: cannot read %s\n", path.c_str());
      return 1;
    }
    if (!raw_size.empty()) {
      frame.width = raw_w;
      frame.height = raw_h;
      // A 64x32 single8 input must hold 64 * 32 * 1 = 2048 bytes with --stored, but 64 * 32 * 4 =
      // 8192 as RGBA8.
      std::size_t bpp = stored ? hzc1tool::stored_bytes_per_pixel(*kind) : 4;
      if (frame.bytes.size() != std::size_t(raw_w) * raw_h * bpp) {
        std::fprintf(stderr, "hzc1tool: %s holds %zu bytes, expected %zu\n", path.c_str(), frame.bytes.size(),
                     std::size_t(raw_w) * raw_h * bpp);
        return 1;
      }
    }
    // The image has one 16-bit width and height for all its frames, so later frames are compared
    // with the first, and the bound keeps the narrowing casts below from cutting off a large size.
    if (frame.width > 65535 || frame.height > 65535 ||
        (!frames.empty() && (frame.width != frames[0].width || frame.height != frames[0].height))) {
      std::fprintf(stderr, "hzc1tool: %s: frames must share one size below 65536\n", path.c_str());
      return 1;
    }
    frames.push_back(std::move(frame));
  }

  hzc1tool::Image image;
  image.kind = *kind;
  image.width = static_cast<std::uint16_t>(frames[0].width);
  image.height = static_cast<std::uint16_t>(frames[0].height);
  image.offset_x = static_cast<std::uint16_t>(offset[0]);
  image.offset_y = static_cast<std::uint16_t>(offset[1]);
  image.origin_x = static_cast<std::uint16_t>(origin[0]);
  image.origin_y = static_cast<std::uint16_t>(origin[1]);
  image.frame_count = static_cast<std::uint32_t>(frames.size());
  // Frames are appended in command-line order with nothing between them; conversion runs per frame
  // because stored_from_rgba yields one frame at a time.
  for (const auto& frame : frames) {
    auto bytes = stored ? frame.bytes : hzc1tool::stored_from_rgba(*kind, frame.bytes);
    image.payload.insert(image.payload.end(), bytes.begin(), bytes.end());
  }
  auto file = hzc1tool::write(image);
  std::ofstream out(out_path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!out) {
    std::fprintf(stderr, "hzc1tool: cannot write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}
