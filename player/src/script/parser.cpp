#include "script/parser.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "script/dispatch_codes.hpp"
#include "script/opcode_table.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

static_assert(std::endian::native == std::endian::little, "operand reads assume a little-endian host");

namespace velk {

namespace {

constexpr const char* kTarget = "velk::script::parser";

std::unexpected<Error> out_of_bounds() { return fail(ErrorKind::InvalidData, "{}", Parser::kOutOfBounds); }

constexpr std::string_view kNotAScript = "not a compiled script?";

// Whether the bytes after the header offset start as compiled code does: the
// first instructions are known opcodes with their operands, up to the end of
// the bytes, where a cut copy may end inside one. A file of another kind (a
// text, a picture) meets a byte that is no opcode within a few instructions.
bool starts_like_code(std::span<const uint8_t> bytes) {
  constexpr int kInstructionsLooked = 64;
  uint64_t p = 4;
  for (int i = 0; i < kInstructionsLooked && p < bytes.size(); ++i) {
    const uint8_t opcode = bytes[p];
    if (opcode >= kOpcodeCount) return false;
    const OpcodeInfo& info = opcode_table()[opcode];
    p += 1;
    for (uint8_t k = 0; k < info.operand_count && p < bytes.size(); ++k) {
      // A text operand is its length byte and that many bytes.
      p += info.operands[k] == OperandKind::Text ? 1 + uint64_t{bytes[p]} : operand_width(info.operands[k]);
    }
  }
  return true;
}

}  // namespace

std::string damaged_script_text(const std::filesystem::path& path) {
  return fmt::format("the script file {}is damaged; copy it again from the game's original files",
                     path.empty() ? std::string() : path.string() + " ");
}

Result<Parser> Parser::open(const std::filesystem::path& path, Nls nls) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    int err = errno;
    return fail(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, "failed to open {}: {}", path.string(),
                std::strerror(err));
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return fail(ErrorKind::Io, "failed to read {}: {}", path.string(), std::strerror(errno));
  auto parser = from_bytes(std::move(bytes), nls);
  if (!parser) {
    // A file that is not a script at all says so itself; any other header
    // that cannot be read is a script cut short or damaged.
    Error error = std::move(parser).error();
    const bool script_like = !error.root_cause().ends_with(kNotAScript);
    return std::unexpected(std::move(error).context(
        script_like ? fmt::format("load script {}: {}", path.string(), damaged_script_text({}))
                    : fmt::format("load script {}", path.string())));
  }
  parser->path_ = path;
  return parser;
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
  if (decoded.malformed) VELK_ERROR_REPEATED(kTarget, "failed to decode string as {}", nls_);
  return std::move(decoded.text);
}

Result<void> Parser::parse_header() {
  // Each read names the field it was after: a damaged file's error says where.
  if (size() < 4) return std::unexpected(out_of_bounds().error().context("read the header offset"));
  header_offset_ = VELK_TRY_CONTEXT(read_u32(0), "read the header offset");
  const uint64_t h = header_offset_;
  if (h >= size()) {
    // The header sits at the end of the file: a copy cut short anywhere in its
    // code still names a header past its end. A file whose bytes are no code
    // at all (a text file named *.hcb) is not a script: say so after the
    // reader's own text.
    const std::string why =
        starts_like_code(bytes())
            ? fmt::format("header offset {:#x} is beyond the end of the {}-byte file: the file is cut short",
                          h, size())
            : fmt::format("header offset {:#x} is beyond the end of the {}-byte file: {}", h, size(),
                          kNotAScript);
    return std::unexpected(Error(why, ErrorKind::InvalidData)
                               .context(kOutOfBounds)
                               .context(fmt::format("read the header at {:#x}", h)));
  }
  entry_point_ = VELK_TRY_CONTEXT(read_u32(h), "read the header at {:#x}", h);
  non_volatile_global_count_ = VELK_TRY_CONTEXT(read_u16(h + 4), "read the header at {:#x}", h);
  volatile_global_count_ = VELK_TRY_CONTEXT(read_u16(h + 6), "read the header at {:#x}", h);
  game_mode_ = VELK_TRY_CONTEXT(read_u8(h + 8), "read the header at {:#x}", h);
  game_mode_reserved_ = VELK_TRY_CONTEXT(read_u8(h + 9), "read the header at {:#x}", h);
  const uint64_t title_length = VELK_TRY_CONTEXT(read_u8(h + 10), "read the header at {:#x}", h);
  title_ = VELK_TRY_CONTEXT(read_cstring(h + 11, title_length), "read the title at {:#x}", h + 11);
  const uint64_t count_at = h + 11 + title_length;
  const uint16_t count = VELK_TRY_CONTEXT(read_u16(count_at), "read the syscall count at {:#x}", count_at);
  uint64_t p = count_at + 2;
  syscalls_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    SyscallEntry entry;
    entry.args = VELK_TRY_CONTEXT(read_u8(p), "read syscall {} of {} at {:#x}", i, count, p);
    const uint64_t name_length =
        VELK_TRY_CONTEXT(read_u8(p + 1), "read syscall {} of {} at {:#x}", i, count, p);
    entry.name =
        VELK_TRY_CONTEXT(read_cstring(p + 2, name_length), "read syscall {} of {} at {:#x}", i, count, p);
    syscalls_.push_back(std::move(entry));
    p += 2 + name_length;
  }
  custom_syscall_count_ = VELK_TRY_CONTEXT(read_u16(p), "read the custom syscall count at {:#x}", p);
  if (custom_syscall_count_ != 0) VELK_WARN(kTarget, "custom syscall count: {}", custom_syscall_count_);
  return {};
}

}  // namespace velk
