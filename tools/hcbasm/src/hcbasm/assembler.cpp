// hcbasm assembler: text to compiled script bytes.
//
// Index:
//   [SECTION] Lexing
//   [SECTION] Operand parsing
//   [SECTION] Assembly
#include "hcbasm/assembler.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>

#include "script/opcode_table.hpp"

namespace hcbasm {

using velk::Result;

namespace {

// [SECTION] Lexing

struct Token {
  std::string text;  // for strings: the contents with escapes still in place
  bool is_string = false;
};

// One unit of the source, kept in source order: a label, a directive or an instruction. A line can
// yield several, because each leading label becomes a statement of its own with the op ":label".
struct Statement {
  int line = 0;
  std::string op;  // mnemonic or directive; empty for a label-only line
  std::vector<Token> args;
};

std::unexpected<velk::Error> line_error(int line, std::string message) {
  return std::unexpected(
      velk::Error(fmt::format("line {}: {}", line, message), velk::ErrorKind::InvalidData));
}

// Splits one line into tokens: quoted strings, and words separated by blanks or
// commas. ";" and "#" start a comment outside strings.
Result<std::vector<Token>> tokenize(std::string_view line, int line_no) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == ',' || c == '\r') {
      ++i;
    } else if (c == ';' || c == '#') {
      break;
    } else if (c == '"') {
      Token t{"", true};
      ++i;
      bool closed = false;
      while (i < line.size()) {
        // A backslash is stored together with the character after it, so \" does not end the
        // string. A closed string therefore never ends in an unpaired backslash, which is what
        // lets string_bytes read the character after one without a bounds check.
        if (line[i] == '\\' && i + 1 < line.size()) {
          t.text += line.substr(i, 2);
          i += 2;
        } else if (line[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          t.text += line[i++];
        }
      }
      if (!closed) return line_error(line_no, "unterminated string");
      out.push_back(std::move(t));
    } else {
      Token t;
      // A quote also ends a word, so ab"cd" gives the word ab followed by the string cd.
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != ',' && line[i] != ';' &&
             line[i] != '#' && line[i] != '"' && line[i] != '\r') {
        t.text += line[i++];
      }
      out.push_back(std::move(t));
    }
  }
  return out;
}

// [SECTION] Operand parsing

std::optional<int64_t> parse_int(std::string_view text) {
  // Takes an optional sign, then decimal digits or 0x and hexadecimal ones. The digits must use up
  // the whole text, so "12ab" is no number. Callers use the empty result to tell label and syscall
  // names from numbers.
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The limit of 2^33 lets all 32-bit values through and keeps the casts to int64_t exact. The
  // narrower range of each operand is checked by the caller.
  if (ec != std::errc() || end != text.data() + text.size() || value > (uint64_t{1} << 33))
    return std::nullopt;
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

std::optional<float> parse_float(std::string_view text) {
  std::string s(text);
  if (s == "nan" || s == "NaN") return std::numeric_limits<float>::quiet_NaN();
  if (s == "inf") return std::numeric_limits<float>::infinity();
  if (s == "-inf") return -std::numeric_limits<float>::infinity();
  float value = 0;
  const char* begin = s.data();
  // from_chars does not accept a leading plus sign, so it is stepped over. The rest must be used
  // up completely: "1.5" is accepted, "1.5f" is not.
  if (!s.empty() && s[0] == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The bytes of a string token: text encoded with `nls`, \xNN escapes as raw bytes.
Result<std::string> string_bytes(const Token& token, velk::Nls nls, int line) {
  std::string out, pending;
  // Ordinary characters gather in pending and are encoded together, so that a multi-byte character
  // is never handed to nls_encode in pieces.
  auto flush = [&] {
    out += velk::nls_encode(nls, pending);
    pending.clear();
  };
  const std::string& s = token.text;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      pending += s[i];
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'n':
        pending += '\n';
        break;
      case 't':
        pending += '\t';
        break;
      case 'r':
        pending += '\r';
        break;
      case '0':
        pending += '\0';
        break;
      case '\\':
        pending += '\\';
        break;
      case '"':
        pending += '"';
        break;
      case 'x': {
        if (i + 2 >= s.size()) return line_error(line, "bad \\x escape");
        auto v = parse_int("0x" + s.substr(i + 1, 2));
        if (!v) return line_error(line, "bad \\x escape");
        // The text so far is encoded first, so that the raw byte lands after it and bypasses
        // nls_encode. For "a\x80b" the a is encoded, the byte 80 is added unchanged, and b is
        // encoded by the last flush.
        flush();
        out += static_cast<char>(*v);
        i += 2;
        break;
      }
      default:
        return line_error(line, fmt::format("unknown escape \\{}", e));
    }
  }
  flush();
  return out;
}

// Writes the low `width` bytes, lowest first: 0x0104 in 2 bytes is 04 01. A negative number
// arrives in two's complement form, so -2 in 2 bytes becomes FE FF.
void put_le(std::vector<uint8_t>& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// [SECTION] Assembly

struct SyscallDecl {
  std::string name;
  uint8_t args;
};

// A 4-byte operand that names a label and is written as zeros at first. `at` is an index into
// code_, whereas the offsets in labels_ count from the start of the file and are 4 higher.
struct Fixup {
  size_t at;
  std::string label;
  int line;
};

// Holds the state of one assembly, so an object serves for a single run. parse splits the source
// into statements_, read_settings takes in the directives, run emits code_ and patches labels, and
// finish builds the file. Settings must be read before any code is emitted, because strings need
// nls_ and syscall names need the full syscalls_ list; this lets directives stand anywhere in the
// source.
class Assembler {
 public:
  Result<Assembled> run(std::string_view source) {
    VELK_TRY(parse(source));
    VELK_TRY(read_settings());
    for (const Statement& s : statements_) {
      if (s.op.empty()) {
        continue;
      } else if (s.op == ":label") {
        // The code follows a 4-byte field in the file, so a label ahead of the first instruction
        // gets offset 4. This replaces the placeholder set by parse.
        labels_[s.args[0].text] = code_.size() + 4;
      } else if (s.op == ".byte") {
        for (const Token& t : s.args) {
          auto v = parse_int(t.text);
          // Signed and unsigned spellings are both accepted: -1 and 255 each give the byte FF.
          if (t.is_string || !v || *v < -128 || *v > 255)
            return line_error(s.line, fmt::format("bad byte '{}'", t.text));
          code_.push_back(static_cast<uint8_t>(*v));
        }
      } else if (s.op[0] == '.') {
        continue;  // settings, read above
      } else {
        VELK_TRY(emit_instruction(s));
      }
    }
    // An operand may name a label further down, so patching waits until the whole code has been
    // emitted. The offset 0x0104 is stored as 04 01 00 00.
    for (const Fixup& f : fixups_) {
      auto it = labels_.find(f.label);
      if (it == labels_.end()) return line_error(f.line, fmt::format("unknown label '{}'", f.label));
      for (int i = 0; i < 4; ++i) code_[f.at + i] = static_cast<uint8_t>(it->second >> (8 * i));
    }
    return finish();
  }

 private:
  Result<bool> parse(std::string_view source) {
    int line_no = 0;
    while (!source.empty()) {
      size_t nl = source.find('\n');
      std::string_view line = source.substr(0, nl);
      // A last line without a newline makes find return npos; substr(0, npos) has then taken all
      // that was left, and the empty source ends the loop.
      source = nl == std::string_view::npos ? std::string_view() : source.substr(nl + 1);
      ++line_no;
      std::vector<Token> tokens = VELK_TRY(tokenize(line, line_no));
      size_t i = 0;
      // Leading "name:" tokens are labels.
      while (i < tokens.size() && !tokens[i].is_string && tokens[i].text.size() > 1 &&
             tokens[i].text.back() == ':') {
        // The label is queued as a statement without its colon, so that run meets it in its place
        // among the instructions and can tell its offset.
        Statement label{line_no, ":label", {Token{tokens[i].text.substr(0, tokens[i].text.size() - 1)}}};
        if (labels_.count(label.args[0].text) != 0)
          return line_error(line_no, "duplicate label '" + label.args[0].text + "'");
        // Only marks the name as taken for the duplicate check; the offset is not known yet.
        labels_[label.args[0].text] = 0;
        statements_.push_back(std::move(label));
        ++i;
      }
      if (i >= tokens.size()) continue;
      if (tokens[i].is_string) return line_error(line_no, "expected a mnemonic or directive");
      Statement s{line_no, tokens[i].text, {tokens.begin() + i + 1, tokens.end()}};
      statements_.push_back(std::move(s));
    }
    return true;
  }

  // Reads operand i as a number from low to high, both included. A quoted operand is refused even
  // if it holds digits. Callers can narrow the result without losing bits because the range has
  // been checked here.
  Result<int64_t> int_arg(const Statement& s, size_t i, int64_t low, int64_t high) {
    if (i >= s.args.size()) return line_error(s.line, fmt::format("{}: missing operand", s.op));
    auto v = parse_int(s.args[i].text);
    if (s.args[i].is_string || !v || *v < low || *v > high)
      return line_error(s.line, fmt::format("{}: bad number '{}'", s.op, s.args[i].text));
    return *v;
  }

  Result<bool> read_settings() {
    // The encoding gets a pass of its own because the next loop encodes .title with nls_, and .nls
    // may stand below .title. If .nls is repeated, the last one wins.
    for (const Statement& s : statements_) {
      if (s.op == ".nls") {
        if (s.args.size() != 1) return line_error(s.line, ".nls needs one encoding");
        auto nls = velk::nls_from_str(s.args[0].text);
        if (!nls) return line_error(s.line, nls.error().message());
        nls_ = *nls;
      }
    }
    for (const Statement& s : statements_) {
      if (s.op == ".title") {
        if (s.args.size() != 1 || !s.args[0].is_string) return line_error(s.line, ".title needs one string");
        title_ = VELK_TRY(string_bytes(s.args[0], nls_, s.line));
      } else if (s.op == ".entry") {
        if (s.args.size() != 1) return line_error(s.line, ".entry needs a label or an offset");
        // Kept as text, since labels have no offsets until the code has been emitted; finish
        // resolves it and uses the line number for its error.
        entry_ = s.args[0].text;
        entry_line_ = s.line;
      } else if (s.op == ".globals") {
        non_volatile_ = static_cast<uint16_t>(VELK_TRY(int_arg(s, 0, 0, 65535)));
        volatile_ = static_cast<uint16_t>(VELK_TRY(int_arg(s, 1, 0, 65535)));
      } else if (s.op == ".mode") {
        mode_ = static_cast<uint8_t>(VELK_TRY(int_arg(s, 0, 0, 255)));
      } else if (s.op == ".mode_reserved") {
        mode_reserved_ = static_cast<uint8_t>(VELK_TRY(int_arg(s, 0, 0, 255)));
      } else if (s.op == ".custom") {
        custom_ = static_cast<uint16_t>(VELK_TRY(int_arg(s, 0, 0, 65535)));
      } else if (s.op == ".syscall") {
        if (s.args.size() != 2) return line_error(s.line, ".syscall needs a name and an argument count");
        uint8_t args = static_cast<uint8_t>(VELK_TRY(int_arg(s, 1, 0, 255)));
        syscalls_.push_back({s.args[0].text, args});
      } else if (s.op[0] == '.' && s.op != ".nls" && s.op != ".byte") {
        // .nls was handled by the first loop and .byte is emitted by run, so neither counts as
        // unknown.
        return line_error(s.line, fmt::format("unknown directive '{}'", s.op));
      }
    }
    return true;
  }

  // Appends the opcode byte, then the operands in the order and widths the opcode table gives. The
  // exact count check comes first so that indexing s.args by the table's operand count stays in
  // range.
  Result<bool> emit_instruction(const Statement& s) {
    const velk::OpcodeInfo* info = velk::find_opcode(s.op);
    if (info == nullptr) return line_error(s.line, fmt::format("unknown mnemonic '{}'", s.op));
    if (s.args.size() != info->operand_count) {
      return line_error(
          s.line, fmt::format("{} takes {} operand(s), got {}", s.op, info->operand_count, s.args.size()));
    }
    code_.push_back(info->code);
    for (size_t i = 0; i < info->operand_count; ++i) {
      using K = velk::OperandKind;
      const Token& t = s.args[i];
      switch (info->operands[i]) {
        case K::U8:
          put_le(code_, VELK_TRY(int_arg(s, i, 0, 255)), 1);
          break;
        case K::I8:
          put_le(code_, VELK_TRY(int_arg(s, i, -128, 127)), 1);
          break;
        case K::I16:
          put_le(code_, VELK_TRY(int_arg(s, i, -32768, 32767)), 2);
          break;
        case K::I32:
          if (!t.is_string && !parse_int(t.text)) {  // a label: its code offset (ThreadStart's argument)
            // The fixup must be recorded before the zeros are appended, so that code_.size() is
            // the index of the first byte to patch.
            fixups_.push_back({code_.size(), t.text, s.line});
            put_le(code_, 0, 4);
          } else {
            // The range covers signed and unsigned 32-bit values: -1 and 0xFFFFFFFF both become FF
            // FF FF FF.
            put_le(code_, VELK_TRY(int_arg(s, i, INT32_MIN, UINT32_MAX)), 4);
          }
          break;
        case K::U16:
          // For opcode 0x03 a word that is not a number is looked up as a declared syscall name
          // and stored as its index.
          if (info->code == 0x03 && !t.is_string && !parse_int(t.text)) {
            put_le(code_, VELK_TRY(syscall_index(t.text, s.line)), 2);
          } else {
            put_le(code_, VELK_TRY(int_arg(s, i, 0, 65535)), 2);
          }
          break;
        case K::U32:
          if (!t.is_string && !parse_int(t.text)) {
            // Whatever does not parse as a number is taken for a label, so a mistyped 0x1g is
            // reported after emission as an unknown label.
            fixups_.push_back({code_.size(), t.text, s.line});
            put_le(code_, 0, 4);
          } else {
            put_le(code_, VELK_TRY(int_arg(s, i, 0, UINT32_MAX)), 4);
          }
          break;
        case K::F32: {
          auto f = t.is_string ? std::nullopt : parse_float(t.text);
          if (!f) return line_error(s.line, fmt::format("{}: bad float '{}'", s.op, t.text));
          uint32_t bits;
          // Copies the bit pattern instead of converting the value: 1.0 is 0x3F800000 and is
          // stored as 00 00 80 3F.
          std::memcpy(&bits, &*f, 4);
          put_le(code_, bits, 4);
          break;
        }
        case K::Text: {
          if (!t.is_string) return line_error(s.line, fmt::format("{}: expected a string", s.op));
          std::string bytes = VELK_TRY(string_bytes(t, nls_, s.line));
          bytes += '\0';
          // The length byte counts the closing NUL, which leaves 254 bytes for the encoded text.
          // "AB" is stored as 03 41 42 00.
          if (bytes.size() > 255) return line_error(s.line, "string longer than 254 bytes");
          code_.push_back(static_cast<uint8_t>(bytes.size()));
          code_.insert(code_.end(), bytes.begin(), bytes.end());
          break;
        }
      }
    }
    return true;
  }

  // The index is the position among the .syscall lines, the same order in which finish writes the
  // table. For a repeated name the first declaration is used.
  Result<uint16_t> syscall_index(const std::string& name, int line) {
    for (size_t i = 0; i < syscalls_.size(); ++i)
      if (syscalls_[i].name == name) return static_cast<uint16_t>(i);
    return line_error(line, fmt::format("undeclared syscall '{}'", name));
  }

  Result<Assembled> finish() {
    uint64_t header = 4 + code_.size();
    if (header > UINT32_MAX) return line_error(0, "code area too large");
    // Without .entry the label main is used if it exists, otherwise the first code byte at offset
    // 4. An .entry text that parses as a number is taken as a file offset before any label is
    // tried.
    uint32_t entry = 4;
    if (!entry_.empty()) {
      if (auto v = parse_int(entry_)) {
        entry = static_cast<uint32_t>(*v);
      } else if (auto it = labels_.find(entry_); it != labels_.end()) {
        entry = static_cast<uint32_t>(it->second);
      } else {
        return line_error(entry_line_, fmt::format("unknown label '{}'", entry_));
      }
    } else if (auto it = labels_.find("main"); it != labels_.end()) {
      entry = static_cast<uint32_t>(it->second);
    }
    std::vector<uint8_t> out;
    put_le(out, header, 4);
    out.insert(out.end(), code_.begin(), code_.end());
    put_le(out, entry, 4);
    put_le(out, non_volatile_, 2);
    put_le(out, volatile_, 2);
    out.push_back(mode_);
    out.push_back(mode_reserved_);
    std::string title = title_ + '\0';
    if (title.size() > 255) return line_error(0, "title longer than 254 bytes");
    out.push_back(static_cast<uint8_t>(title.size()));
    out.insert(out.end(), title.begin(), title.end());
    put_le(out, syscalls_.size(), 2);
    for (const SyscallDecl& d : syscalls_) {
      std::string name = velk::nls_encode(nls_, d.name) + '\0';
      if (name.size() > 255) return line_error(0, "syscall name too long: " + d.name);
      out.push_back(d.args);
      out.push_back(static_cast<uint8_t>(name.size()));
      out.insert(out.end(), name.begin(), name.end());
    }
    put_le(out, custom_, 2);
    return Assembled{std::move(out), nls_};
  }

  std::vector<Statement> statements_;
  std::map<std::string, uint64_t> labels_;
  std::vector<Fixup> fixups_;
  std::vector<uint8_t> code_;
  std::vector<SyscallDecl> syscalls_;
  velk::Nls nls_ = velk::Nls::ShiftJIS;
  std::string title_;
  std::string entry_;
  int entry_line_ = 0;
  uint16_t non_volatile_ = 0, volatile_ = 0, custom_ = 0;
  uint8_t mode_ = 0, mode_reserved_ = 0;
};

}  // namespace

// Each call gets a fresh Assembler, so no labels or settings carry over from an earlier source.
Result<Assembled> assemble(std::string_view source) { return Assembler().run(source); }

Result<Assembled> assemble_to_file(std::string_view source, const std::filesystem::path& out) {
  // Assembling comes before the file is opened, so a source with errors does not truncate an
  // existing output.
  Assembled assembled = VELK_TRY(assemble(source));
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(assembled.bytes.data()),
             static_cast<std::streamsize>(assembled.bytes.size()));
  if (!file) return velk::fail(velk::ErrorKind::Io, "failed to write {}", out.string());
  return assembled;
}

Result<velk::Parser> assemble_parser(std::string_view source) {
  Assembled assembled = VELK_TRY(assemble(source));
  // The parser gets the encoding chosen by .nls, since the compiled bytes do not record it.
  return velk::Parser::from_bytes(std::move(assembled.bytes), assembled.nls);
}

}  // namespace hcbasm
