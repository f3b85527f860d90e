// HZC1 / NVSG decoding: header checks, the zlib payload, frame splitting and the
// conversion of one frame to a CPU image.
//
// Index
//   [SECTION] Names
//   [SECTION] Inflate
//   [SECTION] Decode
//   [SECTION] Frame conversion
#include "subsystem/resources/hzc1/nvsg_texture.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "utils/file_kind.hpp"

namespace velk {

// [SECTION] Names

std::string_view texture_type_name(TextureType type) {
  switch (type) {
    case TextureType::Single24Bit:
      return "Single24Bit";
    case TextureType::Single32Bit:
      return "Single32Bit";
    case TextureType::Multi32Bit:
      return "Multi32Bit";
    case TextureType::Single8Bit:
      return "Single8Bit";
    case TextureType::Single1Bit:
      return "Single1Bit";
    case TextureType::Clut8:
      return "Clut8";
    case TextureType::Clut4:
      return "Clut4";
  }
  return "Unknown";
}

std::size_t texture_type_bytes_per_pixel(TextureType type) {
  switch (type) {
    case TextureType::Single24Bit:
      return 3;
    case TextureType::Single32Bit:
    case TextureType::Multi32Bit:
      return 4;
    // Mask pixels take a whole byte each, even the 1-bit kind: a 10x4 Single1Bit frame is 40
    // bytes, not 5.
    case TextureType::Single8Bit:
    case TextureType::Single1Bit:
      return 1;
    default:
      return 0;
  }
}

// [SECTION] Inflate

namespace {

constexpr std::size_t kInputWindow = 32 * 1024;

// Little-endian: bytes 0x34, 0x12 read as 0x1234. There is no bounds check, so the caller must
// ensure that at + 1 lies inside the span.
std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Each byte is widened to 32 bits before its shift; a top byte of 128 or more would otherwise be
// shifted into the sign bit of an int.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Frees zlib's state on every return path. `open` is set only after inflateInit succeeds, so a
// failed init is not followed by inflateEnd.
struct InflateStream {
  z_stream stream{};
  bool open = false;
  ~InflateStream() {
    if (open) inflateEnd(&stream);
  }
};

// A failed allocation leaves the handle null, which inflate_payload takes as the signal to use
// zlib instead.
struct DeflateDecompressor {
  libdeflate_decompressor* handle = libdeflate_alloc_decompressor();
  ~DeflateDecompressor() {
    if (handle != nullptr) libdeflate_free_decompressor(handle);
  }
};

}  // namespace

Result<void> inflate_zlib_exact(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  InflateStream z;
  if (inflateInit(&z.stream) != Z_OK) return fail(ErrorKind::OutOfMemory, "zlib: inflateInit failed");
  z.open = true;
  z.stream.next_out = out.data();
  z.stream.avail_out = static_cast<uInt>(out.size());  // below kMaxDecompressedSize
  std::size_t consumed = 0;
  while (z.stream.avail_out > 0) {
    // Input is refilled only once the previous window is used up, since next_in is overwritten
    // here. A 70,000-byte stream goes in as 32,768, 32,768 and 4,464 bytes.
    if (z.stream.avail_in == 0) {
      if (consumed == input.size()) {
        return fail(ErrorKind::EndOfFile, "zlib: stream ended after {} of {} bytes",
                    out.size() - z.stream.avail_out, out.size());
      }
      std::size_t take = std::min(kInputWindow, input.size() - consumed);
      // zlib declares next_in without const by default, but inflate only reads through it.
      z.stream.next_in = const_cast<Bytef*>(input.data() + consumed);
      z.stream.avail_in = static_cast<uInt>(take);
      consumed += take;
    }
    // The loop stops as soon as the output is full, so the end of the stream and its checksum may
    // never be reached.
    int rc = inflate(&z.stream, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // The stream finished properly but gave fewer bytes than the header promised; that is an
      // error, not a short result.
      if (z.stream.avail_out > 0) {
        return fail(ErrorKind::EndOfFile, "zlib: stream ended after {} of {} bytes",
                    out.size() - z.stream.avail_out, out.size());
      }
      break;
    }
    if (rc == Z_BUF_ERROR) continue;  // needs more input: the loop feeds it or reports the end
    if (rc != Z_OK) {
      return fail(ErrorKind::InvalidData, "zlib: {}",
                  z.stream.msg != nullptr ? z.stream.msg : "corrupt stream");
    }
  }
  return {};
}

Result<void> inflate_payload(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  // One decompressor per thread, kept: libdeflate's holds no state between
  // calls, and making one for every image cost more than small images do.
  thread_local DeflateDecompressor d;
  if (d.handle != nullptr) {
    std::size_t in_used = 0;
    std::size_t out_used = 0;
    // The _ex form reports how much was consumed and written, so bytes after the end of the stream
    // do not make the call fail and a short output can be told from a full one.
    libdeflate_result rc = libdeflate_zlib_decompress_ex(d.handle, input.data(), input.size(), out.data(),
                                                         out.size(), &in_used, &out_used);
    if (rc == LIBDEFLATE_SUCCESS && out_used == out.size()) return {};
    // A stream that ends early would end early in zlib too, so it fails here without a second
    // attempt.
    if (rc == LIBDEFLATE_SHORT_OUTPUT || (rc == LIBDEFLATE_SUCCESS && out_used < out.size())) {
      return fail(ErrorKind::EndOfFile, "zlib: stream ended after {} of {} bytes", out_used, out.size());
    }
    // A stream longer than the buffer, or one whose damage lies past the needed
    // bytes (libdeflate also checks the trailing Adler-32): the streaming path
    // reads only what it needs, as the format asks.
  }
  // zlib starts again from the first byte of `out`, overwriting whatever the failed attempt left
  // there.
  return inflate_zlib_exact(input, out);
}

// [SECTION] Decode

namespace {

constexpr std::size_t kOuterHeaderSize = 12;
constexpr std::size_t kFullHeaderSize = 44;

// Runs before the payload buffer is allocated, because the size comes straight from the header.
// The 1 GiB limit also keeps the size within zlib's 32-bit avail_out.
Result<void> check_payload_bounds(std::uint64_t decompressed_size, std::size_t payload_len) {
  if (decompressed_size >= kMaxDecompressedSize) {
    return fail(ErrorKind::CapacityExceeded, "HZC1 decompressed size {} exceeds the limit of {} bytes",
                decompressed_size, kMaxDecompressedSize);
  }
  // 2 bytes of zlib header; the deflate data then bounds what can come out.
  std::uint64_t reachable = std::uint64_t{payload_len} * kMaxDeflateRatio;
  // A 10-byte payload can reach at most 10,320 bytes. An empty payload reaches 0, so it passes
  // only with a decompressed size of 0.
  if (decompressed_size > reachable) {
    return fail(ErrorKind::InvalidData, "HZC1 decompressed size {} cannot come from a {}-byte zlib stream",
                decompressed_size, payload_len);
  }
  return {};
}

void split_frames(NvsgTexture& texture, std::vector<std::uint8_t> payload) {
  std::uint64_t size = texture.frame_size();
  // Only whole frames are kept. With 16-byte frames, a header count of 3 and a 40-byte payload, 40
  // / 16 gives 2 frames and the last 8 bytes are dropped. The zero-size case avoids dividing by
  // zero; decode has by then limited its count to 1.
  std::uint64_t stored =
      size == 0 ? texture.frame_count : std::min<std::uint64_t>(texture.frame_count, payload.size() / size);
  texture.frames.clear();
  texture.frames.reserve(stored);
  // One stored frame of nonzero size means the payload holds at least `size` bytes, so the resize
  // can only cut off a tail, never pad the frame with zeros.
  if (stored == 1 && size > 0) {
    // The usual single image: hand the payload over instead of copying it.
    payload.resize(size);
    texture.frames.push_back(std::move(payload));
    return;
  }
  // Frames are copied out back to back, frame i starting at i * size. An image of zero width or
  // height also comes here and gets one empty block.
  for (std::uint64_t i = 0; i < stored; ++i) {
    auto begin = payload.begin() + static_cast<std::ptrdiff_t>(i * size);
    texture.frames.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(size));
  }
}

}  // namespace

// Validates the header first, then allocates and inflates, then splits the frames. The texture is
// built in a local and returned only when every step has succeeded, so a caller never sees a
// half-filled one.
Result<NvsgTexture> NvsgTexture::decode(std::string_view path, std::span<const std::uint8_t> bytes,
                                        std::span<const TextureType> accepted) {
  static constexpr std::uint8_t kHzc1[4] = {0x68, 0x7A, 0x63, 0x31};
  static constexpr std::uint8_t kNvsg[4] = {0x4E, 0x56, 0x53, 0x47};
  if (bytes.size() < 4 || std::memcmp(bytes.data(), kHzc1, 4) != 0) {
    if (std::optional<std::string_view> kind = known_file_kind(bytes))
      return fail(ErrorKind::WrongFormat, "it is {}, not an HZC1 image", *kind);
    return fail(ErrorKind::InvalidData, "Invalid HZC1 header");
  }
  if (bytes.size() < kOuterHeaderSize)
    return fail(ErrorKind::InvalidData, "buffer too small for HZC1 header");
  // The last header field ends at byte 44, so after this check all the fixed-offset reads below
  // are in bounds.
  if (bytes.size() < kFullHeaderSize) return fail(ErrorKind::InvalidData, "buffer too small for NVSG header");

  NvsgTexture t;
  t.decompressed_size = read_u32(bytes, 4);
  std::uint32_t inner_len = read_u32(bytes, 8);
  std::uint16_t type_code = read_u16(bytes, 18);
  // Checked before the cast, so the texture type is one of the five enumerators from 0 to 4.
  if (type_code >= 5) return fail(ErrorKind::InvalidData, "Invalid texture type: {}", type_code);
  t.texture_type = static_cast<TextureType>(type_code);
  t.unused_u16 = read_u16(bytes, 16);
  t.width = read_u16(bytes, 20);
  t.height = read_u16(bytes, 22);
  t.offset_x = read_u16(bytes, 24);
  t.offset_y = read_u16(bytes, 26);
  t.origin_x = read_u16(bytes, 28);
  t.origin_y = read_u16(bytes, 30);
  t.frame_count = std::max<std::uint32_t>(read_u32(bytes, 32), 1);
  t.unused_u32_a = read_u32(bytes, 36);
  t.unused_u32_b = read_u32(bytes, 40);
  if (std::memcmp(bytes.data() + 12, kNvsg, 4) != 0) {
    return fail(ErrorKind::InvalidData, "Invalid NVSG header: [{}, {}, {}, {}]", bytes[12], bytes[13],
                bytes[14], bytes[15]);
  }
  // Written as a subtraction from a size already known to be at least 44, so it cannot underflow.
  // In a 100-byte file the length may be at most 88, which leaves an empty payload; more would put
  // the subspan start past the end.
  if (inner_len > bytes.size() - kOuterHeaderSize) {
    return fail(ErrorKind::InvalidData,
                "HZC1 inner header length {} runs past the end of the file ({} bytes)", inner_len,
                bytes.size());
  }
  // Refusing an unwanted type here saves allocating and inflating its pixels.
  if (std::find(accepted.begin(), accepted.end(), t.texture_type) == accepted.end()) {
    return fail(ErrorKind::Unsupported, "Unexpected texture type: {}", texture_type_name(t.texture_type));
  }
  // Empty frames take no payload, so their count is bounded by nothing but the
  // header; one empty frame is all such a file can mean.
  if (t.frame_size() == 0 && t.frame_count > 1) {
    return fail(ErrorKind::InvalidData, "HZC1 frame count {} beyond what the payload holds ({}x{} frames)",
                t.frame_count, t.width, t.height);
  }
  auto payload_in = bytes.subspan(kOuterHeaderSize + inner_len);
  VELK_TRY_VOID(check_payload_bounds(t.decompressed_size, payload_in.size()));

  std::vector<std::uint8_t> payload(t.decompressed_size);
  VELK_TRY_VOID(inflate_payload(payload_in, payload));
  // Turns the flag 1 into full alpha 255 and leaves other values as they are, so frame_to_image
  // can treat 1-bit and 8-bit masks alike.
  if (t.texture_type == TextureType::Single1Bit) {
    for (auto& b : payload) b = b == 1 ? 255 : b;
  }
  split_frames(t, std::move(payload));
  t.path = std::string(path);
  return t;
}

// [SECTION] Frame conversion

Result<CpuImage> NvsgTexture::frame_to_image(std::size_t index) const {
  // Tested against the stored frames, not frame_count, which may be larger when the payload was
  // short.
  if (index >= frames.size()) return fail(ErrorKind::InvalidArgument, "Invalid index: {}", index);
  const auto& src = frames[index];
  std::size_t count = std::size_t{width} * height;
  // The loops below read through raw pointers or unchecked indexes, so a block shorter than width
  // x height pixels must be refused first.
  if (src.size() < frame_size()) {
    return fail(ErrorKind::InvalidData, "frame {} holds {} bytes, expected {}", index, src.size(),
                frame_size());
  }
  CpuImage image;
  image.width = width;
  image.height = height;
  switch (texture_type) {
    case TextureType::Single24Bit: {
      image.layout = PixelLayout::Rgba8;
      image.pixels.resize(count * 4);
      const std::uint8_t* s = src.data();
      std::uint8_t* d = image.pixels.data();
      // Swaps B, G, R into R, G, B and adds opaque alpha: 10, 20, 30 becomes 30, 20, 10, 255. The
      // source steps 3 bytes and the target 4.
      for (std::size_t i = 0; i < count; ++i, s += 3, d += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 255;
      }
      break;
    }
    case TextureType::Single32Bit:
    case TextureType::Multi32Bit: {
      image.layout = PixelLayout::Rgba8;
      image.pixels.resize(count * 4);
      const std::uint8_t* s = src.data();
      std::uint8_t* d = image.pixels.data();
      // The same swap of blue and red, with the stored alpha kept: 10, 20, 30, 40 becomes 30, 20,
      // 10, 40.
      for (std::size_t i = 0; i < count; ++i, s += 4, d += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = s[3];
      }
      break;
    }
    case TextureType::Single8Bit:
    case TextureType::Single1Bit: {
      image.layout = PixelLayout::La8;
      image.pixels.resize(count * 2);
      // The mask byte becomes alpha over white, so 128 is stored as (255, 128) and
      // CpuImage::alpha_at returns 128.
      for (std::size_t i = 0; i < count; ++i) {
        image.pixels[i * 2] = 255;
        image.pixels[i * 2 + 1] = src[i];
      }
      break;
    }
    // Decoded textures never get here; it catches a texture whose type was set to a palette kind
    // by other means.
    default:
      return fail(ErrorKind::InvalidData, "Invalid texture type: {}", texture_type_name(texture_type));
  }
  return image;
}

}  // namespace velk
