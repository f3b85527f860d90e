/*
 * Compares and resolves relative paths byte by byte, folding only A-Z. The text helpers hold no
 * state and touch no disk. The resolver first asks the file system for the exact path, then walks
 * component by component, listing a folder only where the written name is absent.
 */
#include "utils/file.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace velk {

namespace {

char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The entry of `dir` whose name equals `name` ignoring ASCII case; the smallest
// such name when several differ only in case.
std::optional<std::string> find_in_dir_ignoring_case(const std::filesystem::path& dir,
                                                     std::string_view name) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> best;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string candidate = it->path().filename().string();
    if (!ascii_iequals(candidate, name)) continue;
    // Listing order is unspecified, so the byte-wise smallest name is kept to make the result
    // repeatable: "BG.png" beats "bg.png" because 'B' (0x42) sorts before 'b' (0x62).
    if (!best || candidate < *best) best = std::move(candidate);
  }
  return best;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_char(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  }
  return true;
}

std::string_view strip_dot_slash(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  return path;
}

bool path_escapes_root(std::string_view path) {
  if (path.empty()) return false;
  if (is_separator(path.front())) return true;
  if (path.size() >= 2 && path[1] == ':') return true;  // "C:", also "C:name" (drive-relative)
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    std::string_view component = path.substr(start, end - start);
    // Any ".." is refused without working out where it leads, so "a/../b" counts as escaping too,
    // while "a..b" passes.
    if (component == "..") return true;
    start = end + 1;
  }
  return false;
}

std::filesystem::path resolve_ignoring_case(const std::filesystem::path& root, std::string_view relative) {
  std::filesystem::path exact = root / std::filesystem::path(std::string(relative));
  std::error_code ec;
  if (std::filesystem::exists(exact, ec) || relative.empty()) return exact;

  std::filesystem::path current = root;
  size_t start = 0;
  // Cleared at the first component with no match; later ones are then appended without touching
  // the disk.
  bool matching = true;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view component = relative.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    std::string name(component);
    if (matching && !std::filesystem::exists(current / name, ec)) {
      // With an empty root the listing needs ".", yet `current` stays empty, so the result gains
      // no "./" prefix.
      if (auto found = find_in_dir_ignoring_case(current.empty() ? "." : current, component)) {
        name = *found;
      } else {
        matching = false;
      }
    }
    // Later lookups run inside the corrected folder: "Data/BG.png" can become "data", then
    // "data/bg.png".
    current /= name;
  }
  return current;
}

}  // namespace velk
