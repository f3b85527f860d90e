#include "script/parser.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "script/dispatch_codes.hpp"
#include "utils/logger.hpp"

static_assert(std::endian::native == std::endian::little, "operand reads assume a little-endian host");

namespace velk {

namespace {

constexpr const char* kTarget = "velk::script::parser";

std::unexpected<Error> out_of_bounds() { return fail(ErrorKind::InvalidData, "{}", Parser::kOutOfBounds); }

}  // namespace

Result<Parser> Parser::open(const std::filesystem::path& path, Nls nls) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    int err = errno;
    return fail(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, "failed to open {}: {}", path.string(),
                std::strerror(err));
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return fail(ErrorKind::Io, "failed to read {}: {}", path.string(), std::strerror(errno));
  return from_bytes(std::move(bytes), nls);
}

Result<Parser> Parser::from_bytes(std::vector<uint8_t> bytes, Nls nls) {
  Parser parser;
  parser.bytes_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  parser.nls_ = nls;
  if (auto r = parser.parse_header(); !r) return std::unexpected(std::move(r).error());
  parser.dispatch_ = std::make_shared<const std::vector<uint8_t>>(predecode(*parser.bytes_));
  return parser;
}

Result<uint8_t> Parser::read_u8(uint64_t offset) const {
  uint8_t v;
  if (!fetch(offset, 1, &v)) return out_of_bounds();
  return v;
}

Result<uint16_t> Parser::read_u16(uint64_t offset) const {
  uint16_t v;
  if (!fetch(offset, 2, &v)) return out_of_bounds();
  return v;
}

Result<uint32_t> Parser::read_u32(uint64_t offset) const {
  uint32_t v;
  if (!fetch(offset, 4, &v)) return out_of_bounds();
  return v;
}

Result<int32_t> Parser::read_i32(uint64_t offset) const {
  int32_t v;
  if (!fetch(offset, 4, &v)) return out_of_bounds();
  return v;
}

Result<float> Parser::read_f32(uint64_t offset) const {
  float v;
  if (!fetch(offset, 4, &v)) return out_of_bounds();
  return v;
}

Result<std::string> Parser::read_cstring(uint64_t offset, uint64_t length) const {
  const auto& b = *bytes_;
  // offset + length < size, without wrapping.
  if (offset >= b.size() || length >= b.size() - offset) return out_of_bounds();
  std::string_view range(reinterpret_cast<const char*>(b.data() + offset), length);
  range = range.substr(0, range.find('\0'));
  DecodedText decoded = nls_decode(nls_, range);
  if (decoded.malformed) VELK_ERROR(kTarget, "failed to decode string as {}", nls_);
  return std::move(decoded.text);
}

Result<void> Parser::parse_header() {
  if (size() < 4) return out_of_bounds();
  header_offset_ = VELK_TRY(read_u32(0));
  const uint64_t h = header_offset_;
  entry_point_ = VELK_TRY(read_u32(h));
  non_volatile_global_count_ = VELK_TRY(read_u16(h + 4));
  volatile_global_count_ = VELK_TRY(read_u16(h + 6));
  game_mode_ = VELK_TRY(read_u8(h + 8));
  game_mode_reserved_ = VELK_TRY(read_u8(h + 9));
  const uint64_t title_length = VELK_TRY(read_u8(h + 10));
  title_ = VELK_TRY(read_cstring(h + 11, title_length));
  const uint16_t count = VELK_TRY(read_u16(h + 11 + title_length));
  uint64_t p = h + 13 + title_length;
  syscalls_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    SyscallEntry entry;
    entry.args = VELK_TRY(read_u8(p));
    const uint64_t name_length = VELK_TRY(read_u8(p + 1));
    entry.name = VELK_TRY(read_cstring(p + 2, name_length));
    syscalls_.push_back(std::move(entry));
    p += 2 + name_length;
  }
  custom_syscall_count_ = VELK_TRY(read_u16(p));
  if (custom_syscall_count_ != 0) VELK_WARN(kTarget, "custom syscall count: {}", custom_syscall_count_);
  return {};
}

}  // namespace velk
