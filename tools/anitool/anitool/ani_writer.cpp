/*
 * Builds icon, cursor and RIFF animated-cursor files in memory by appending little-endian fields
 * to byte vectors. Images are encoded before the icon directory is written, because its entries
 * hold their sizes and offsets. RIFF files grow from the inside out: a Chunk holds just tag and
 * data, and its size field and padding are added when it is placed in a LIST or RIFF body. Sizes,
 * tags and pixel counts are not validated, so callers can also build inconsistent files.
 */
#include "anitool/ani_writer.hpp"

#include <stb/stb_image_write.h>

#include <cstring>

namespace anitool {
namespace {

// Keeps the low 16 bits only: 65536 is written as 0.
void put16(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void put32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// Writes exactly four bytes: shorter tags are padded with spaces, longer ones cut.
void put_tag(Bytes& out, const std::string& tag) {
  for (size_t i = 0; i < 4; ++i) out.push_back(i < tag.size() ? uint8_t(tag[i]) : uint8_t(' '));
}

// Supplied pixels are returned unchecked; the encoders expect width * height * 4 bytes.
std::vector<uint8_t> pixels_of(const IconImage& image) {
  if (!image.rgba.empty()) return image.rgba;
  std::vector<uint8_t> px(size_t(image.width) * image.height * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 255;
    px[i + 3] = 255;
  }
  return px;
}

Bytes encode_dib(const IconImage& image) {
  auto px = pixels_of(image);
  const uint32_t w = image.width, h = image.height;
  const uint32_t bpp = image.kind == ImageKind::Dib1 ? 1 : 32;
  Bytes out;
  put32(out, 40);
  put32(out, w);
  // The height counts the colour rows and the mask rows together, so a 32-pixel image stores 64.
  put32(out, h * 2);
  put16(out, 1);
  put16(out, bpp);
  for (int i = 0; i < 6; ++i) put32(out, 0);  // compression, size, ppm x/y, colours used/important
  if (bpp == 1) {
    put32(out, 0x00000000);  // black
    put32(out, 0x00FFFFFF);  // white
  }
  // Rows are padded to 4 bytes: at 1 bit per pixel, width 32 takes 4 bytes and width 33 takes 8.
  const uint32_t xor_stride = ((w * bpp + 31) / 32) * 4;
  const uint32_t and_stride = ((w + 31) / 32) * 4;
  for (uint32_t row = 0; row < h; ++row) {
    // DIB rows are stored bottom-up.
    uint32_t y = h - 1 - row;
    Bytes line(xor_stride, 0);
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = &px[(size_t(y) * w + x) * 4];
      if (bpp == 32) {
        // Reorders RGBA to the BGRA order of a 32-bit DIB.
        line[x * 4] = p[2];
        line[x * 4 + 1] = p[1];
        line[x * 4 + 2] = p[0];
        line[x * 4 + 3] = p[3];
      } else if (p[0] + p[1] + p[2] > 384) {
        // Bright pixels select palette entry 1, white. The leftmost pixel is the highest bit, so x
        // = 10 sets 0x20 in byte 1.
        line[x / 8] |= uint8_t(0x80 >> (x % 8));
      }
    }
    out.insert(out.end(), line.begin(), line.end());
  }
  // The AND mask follows at either depth. Only alpha 0 sets a bit; alpha 1 already counts as
  // opaque here.
  for (uint32_t row = 0; row < h; ++row) {
    uint32_t y = h - 1 - row;
    Bytes line(and_stride, 0);
    for (uint32_t x = 0; x < w; ++x)
      if (px[(size_t(y) * w + x) * 4 + 3] == 0) line[x / 8] |= uint8_t(0x80 >> (x % 8));
    out.insert(out.end(), line.begin(), line.end());
  }
  return out;
}

Bytes encode_png(const IconImage& image) {
  auto px = pixels_of(image);
  Bytes out;
  // A captureless lambda, as stb needs a plain function pointer; the output vector travels through
  // context.
  auto sink = [](void* context, void* data, int size) {
    auto* bytes = static_cast<Bytes*>(context);
    bytes->insert(bytes->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  };
  stbi_write_png_to_func(sink, &out, int(image.width), int(image.height), 4, px.data(), int(image.width * 4));
  return out;
}

}  // namespace

Bytes write_icon(const std::vector<IconImage>& images, bool cursor) {
  std::vector<Bytes> payloads;
  for (const auto& image : images)
    payloads.push_back(image.kind == ImageKind::Png ? encode_png(image) : encode_dib(image));
  Bytes out;
  put16(out, 0);
  put16(out, cursor ? 2 : 1);
  put16(out, uint32_t(images.size()));
  // Payloads start after the 6-byte header and 16 bytes per entry: at 38 for two images.
  uint32_t offset = 6 + 16 * uint32_t(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    const auto& image = images[i];
    // The field is one byte wide, and 0 stands for 256.
    out.push_back(uint8_t(image.width >= 256 ? 0 : image.width));
    out.push_back(uint8_t(image.height >= 256 ? 0 : image.height));
    out.push_back(0);
    out.push_back(0);
    // Cursors store the hotspot in the two fields where icons store planes and bit depth.
    put16(out, cursor ? image.hotspot_x : 1);
    put16(out, cursor ? image.hotspot_y : 32);
    put32(out, uint32_t(payloads[i].size()));
    put32(out, offset);
    offset += uint32_t(payloads[i].size());
  }
  for (const auto& p : payloads) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Chunk chunk(const std::string& tag, Bytes data) { return Chunk{tag, std::move(data)}; }

static void append_chunk(Bytes& out, const Chunk& c) {
  put_tag(out, c.tag);
  put32(out, uint32_t(c.data.size()));
  out.insert(out.end(), c.data.begin(), c.data.end());
  // The pad byte is not part of the size: 5 data bytes store size 5 but occupy 6.
  if (c.data.size() & 1) out.push_back(0);
}

Chunk list_chunk(const std::string& list_type, const std::vector<Chunk>& children) {
  Bytes data;
  put_tag(data, list_type);
  for (const auto& c : children) append_chunk(data, c);
  return Chunk{"LIST", std::move(data)};
}

Chunk anih_chunk(uint32_t frames, uint32_t display_rate, uint32_t flags) {
  Bytes data;
  // The structure's own size, this field included: nine 32-bit values.
  put32(data, 36);
  put32(data, frames);
  put32(data, frames);
  for (int i = 0; i < 4; ++i) put32(data, 0);  // width, height, bit count, planes
  put32(data, display_rate);
  put32(data, flags);
  return Chunk{"anih", std::move(data)};
}

Bytes write_riff(const std::string& form, const std::vector<Chunk>& chunks) {
  Bytes body;
  put_tag(body, form);
  for (const auto& c : chunks) append_chunk(body, c);
  Bytes out;
  put_tag(out, "RIFF");
  // Covers the form tag and the chunks, but not "RIFF" and this field.
  put32(out, uint32_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes write_ani(const std::vector<Bytes>& icon_files, uint32_t display_rate, uint32_t flags) {
  std::vector<Chunk> frames;
  Bytes rate, seq;
  for (size_t i = 0; i < icon_files.size(); ++i) {
    frames.push_back(Chunk{"icon", icon_files[i]});
    put32(rate, display_rate);
    // Plays the frames in reverse: three files give 2, 1, 0, so a reader that ignores the sequence
    // shows a different order.
    put32(seq, uint32_t(icon_files.size() - 1 - i));
  }
  return write_riff("ACON", {anih_chunk(uint32_t(icon_files.size()), display_rate, flags),
                             Chunk{"rate", rate}, Chunk{"seq ", seq}, list_chunk("fram", frames)});
}

}  // namespace anitool
