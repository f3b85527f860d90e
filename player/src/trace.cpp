/*
 * Turns environment variables into trace flags and pacing numbers, and writes trace records for
 * the areas switched on. trace_config builds the configuration once through from_env, so later
 * changes to the environment have no effect. trace_line and trace_section consult it on each call,
 * together with the logger's own level check.
 */
#include "trace.hpp"

#include <fmt/core.h>

#include <cstdlib>

#include "script/nls.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::trace";

// Unicode White_Space code points.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Works on code points, so wide blanks such as U+3000 are trimmed too; only ASCII letters are
// lowered.
std::string trim_lower(std::string_view text) {
  std::u32string cps = utf8_code_points(text);
  size_t begin = 0, end = cps.size();
  while (begin < end && is_white_space(cps[begin])) ++begin;
  while (end > begin && is_white_space(cps[end - 1])) --end;
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    char32_t c = cps[i];
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    append_utf8(out, c);
  }
  return out;
}

// Each bit position must equal the TraceKind value, because enabled() shifts by the kind. "all"
// sets the six bits 0 to 5, and 0 means the word is unknown.
uint8_t word_bits(std::string_view word) {
  if (word == "vm") return 1u << 0;
  if (word == "sc" || word == "syscall") return 1u << 1;
  if (word == "prim") return 1u << 2;
  if (word == "tree" || word == "prim_tree") return 1u << 3;
  if (word == "motion") return 1u << 4;
  if (word == "render") return 1u << 5;
  if (word == "all") return 0x3F;
  return 0;
}

// None when absent or not valid UTF-8 text.
std::optional<std::string> valid_text(std::optional<std::string> value) {
  if (!value || !utf8_is_valid(*value)) return std::nullopt;
  return value;
}

}  // namespace

TraceKind trace_kind_from_value(uint32_t value) {
  // Checked before the cast, so that no TraceKind without a name arises.
  return value <= 5 ? static_cast<TraceKind>(value) : TraceKind::Syscall;
}

bool env_flag_value(std::optional<std::string> value) {
  value = valid_text(std::move(value));
  if (!value) return false;
  std::string v = trim_lower(*value);
  // Any other text switches on, "2" and "yes" alike.
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

uint64_t env_number_value(std::optional<std::string> value, uint64_t fallback) {
  value = valid_text(std::move(value));
  if (!value) return fallback;
  std::string v = trim_lower(*value);
  std::string_view digits = v;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so `n` cannot wrap. After 1844674407370955161 a final 5 still fits
    // and gives the 64-bit maximum, while a 6 gives the fallback.
    if (n > (UINT64_MAX - d) / 10) return fallback;
    n = n * 10 + d;
  }
  return n;
}

TraceConfig TraceConfig::from_env(const EnvReader& getenv) {
  TraceConfig config;
  if (auto words = valid_text(getenv("VELK_TRACE"))) {
    std::u32string cps = utf8_code_points(*words);
    std::string word;
    // Ends the current word. In "vm, motion" the comma ends "vm" and the blank ends an empty word,
    // which is ignored and not reported as unknown; the flags become 1 | 16 = 17.
    auto flush = [&] {
      const std::string lower = trim_lower(word);
      const uint8_t bits = word_bits(lower);
      if (bits == 0 && !lower.empty()) config.unknown_words.push_back(word);
      config.flags |= bits;
      word.clear();
    };
    for (char32_t c : cps) {
      if (c == ',' || c == ';' || is_white_space(c)) {
        flush();
      } else {
        append_utf8(word, c);
      }
    }
    // The last word has no separator after it.
    flush();
  }
  const struct {
    const char* name;
    TraceKind kind;
  } switches[] = {{"VELK_TRACE_VM", TraceKind::Vm},         {"VELK_TRACE_SYSCALL", TraceKind::Syscall},
                  {"VELK_TRACE_PRIM", TraceKind::Prim},     {"VELK_TRACE_PRIM_TREE", TraceKind::PrimTree},
                  {"VELK_TRACE_MOTION", TraceKind::Motion}, {"VELK_TRACE_RENDER", TraceKind::Render}};
  for (const auto& s : switches) {
    // Switches only add bits: VELK_TRACE_VM=0 does not turn off a "vm" named in VELK_TRACE.
    if (env_flag_value(getenv(s.name))) config.flags |= 1u << static_cast<uint8_t>(s.kind);
  }
  // A given 0 is kept and not replaced by the default, so code that divides by an interval must
  // check for it.
  config.prim_tree_every = env_number_value(getenv("VELK_TRACE_PRIM_TREE_EVERY"), 60);
  config.motion_every = env_number_value(getenv("VELK_TRACE_MOTION_EVERY"), 30);
  config.prim_tree_max_nodes = env_number_value(getenv("VELK_TRACE_PRIM_TREE_MAX_NODES"), 256);
  config.prim_tree_max_depth = env_number_value(getenv("VELK_TRACE_PRIM_TREE_MAX_DEPTH"), 32);
  config.motion_max = env_number_value(getenv("VELK_TRACE_MOTION_MAX"), 16);
  return config;
}

const TraceConfig& trace_config() {
  // Built once; the first caller builds, the others wait (static initialisation).
  static const TraceConfig config = TraceConfig::from_env([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  return config;
}

bool trace_enabled(TraceKind kind) { return trace_config().enabled(kind); }

void trace_line(TraceKind kind, std::string_view message) {
  if (!trace_enabled(kind) || !log_enabled(LogLevel::Info, kTarget)) return;
  log_write(LogLevel::Info, kTarget, message);
}

void trace_section(TraceKind kind, std::string_view title, std::string_view body) {
  // Tested before formatting, so a disabled section costs no string here. The caller has already
  // built `body`, and can ask trace_enabled first to save that work.
  if (!trace_enabled(kind) || !log_enabled(LogLevel::Info, kTarget)) return;
  log_write(LogLevel::Info, kTarget, fmt::format("=== {} ===\n{}\n=== /{} ===", title, body, title));
}

}  // namespace velk
