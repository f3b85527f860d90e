/*
 * Decides from the environment whether a frame is to be dumped, builds its path, and writes RGBA
 * pixels as a PNG. The path lookup takes a frame number and gives nothing when the list is unset
 * or lacks that number, so a caller can skip fetching pixels for other frames. No state is kept
 * between calls.
 */
#include "rendering/frame_dump.hpp"

#include <fmt/format.h>
#include <stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

namespace velk::rendering {

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiply so that value * 10 + digit cannot wrap: after 1844674407370955161
    // a 5 gives the largest 64-bit value and a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool dump_frames_list_contains(std::string_view list, std::uint64_t frame_index) {
  while (true) {
    std::size_t comma = list.find(',');
    // Without a comma find returns npos and substr takes the rest, so the last piece is tested too
    // before the loop ends.
    auto value = parse_u64(trim(list.substr(0, comma)));
    if (value && *value == frame_index) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::string frame_dump_path(std::string_view dir, std::uint64_t frame_index) {
  // Five is a minimum width: 42 gives 00042, while 123456 keeps its six digits.
  return fmt::format("{}/frame_{:05}.png", dir, frame_index);
}

std::optional<std::string> frame_dump_path_if_listed(std::uint64_t frame_index) {
  const char* list = std::getenv("VELK_DUMP_FRAMES");
  if (list == nullptr || !dump_frames_list_contains(list, frame_index)) return std::nullopt;
  const char* dir = std::getenv("VELK_DUMP_DIR");
  return frame_dump_path(dir != nullptr ? dir : ".", frame_index);
}

Result<void> write_png_rgba(const std::string& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                            std::uint32_t height) {
  // The row stride width * 4 is passed on as an int, hence the width limit; the byte count is
  // multiplied in size_t, and a longer buffer is accepted.
  if (width == 0 || height == 0 || rgba.size() < std::size_t{width} * height * 4 ||
      width > static_cast<std::uint32_t>(std::numeric_limits<int>::max() / 4)) {
    return fail(ErrorKind::InvalidArgument, "no {}x{} RGBA picture to write", width, height);
  }
  // Written aside and renamed, so that a reader never sees half a picture.
  const std::string part = path + ".part";
  int ok = stbi_write_png(part.c_str(), static_cast<int>(width), static_cast<int>(height), 4, rgba.data(),
                          static_cast<int>(width * 4));
  if (ok == 0) {
    std::remove(part.c_str());
    return fail(ErrorKind::Io, "cannot write {}", path);
  }
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  if (ec) {
    std::remove(part.c_str());
    return fail(ErrorKind::Io, "cannot write {}: {}", path, ec.message());
  }
  return {};
}

}  // namespace velk::rendering
