// A decoded MPEG picture: three 8-bit planes at the macroblock-aligned size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qo_mpeg2 {

// An allocator whose value-less construction leaves a sample unwritten, so that sizing a
// plane does not clear it first (the decoder writes every sample of a picture).
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};

using Plane = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

struct MpegFrame {
  std::optional<std::int64_t> pts;  // 90 kHz
  Plane y;
  Plane cb;
  Plane cr;
  std::uint64_t width = 0;   // 16 x mb_width
  std::uint64_t height = 0;  // 16 x mb_height
  std::uint64_t y_stride = 0;
  std::uint64_t cb_stride = 0;
  std::uint64_t cr_stride = 0;
  std::uint8_t chroma_format_index = 0;  // 0 4:2:0, 1 4:2:2, 2 4:4:4

  static int chroma_shift_x(std::uint8_t index) { return index == 2 ? 0 : 1; }
  static int chroma_shift_y(std::uint8_t index) { return index == 0 ? 1 : 0; }
  std::uint64_t chroma_height() const { return height >> chroma_shift_y(chroma_format_index); }

  // A picture with every luma sample 0 and every chroma sample 128 (black).
  static MpegFrame blank(std::uint64_t width, std::uint64_t height, std::uint8_t chroma_format_index);
  // A picture of that size whose samples are not written yet (for a decoder that writes
  // or blackens every one before the picture is seen or predicted from).
  static MpegFrame unwritten(std::uint64_t width, std::uint64_t height, std::uint8_t chroma_format_index);

  // RGBA8 conversion with the integer BT.601 limited-range matrix (convert.cpp): `out`
  // holds width x height x 4 bytes; planes shorter than the size promises abort.
  void to_rgba(std::span<std::uint8_t> out) const;
  void to_rgba_reference(std::span<std::uint8_t> out) const;

 private:
  void check_planes(std::size_t out_size) const;
};

using SharedFrame = std::shared_ptr<const MpegFrame>;

}  // namespace qo_mpeg2
