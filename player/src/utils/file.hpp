// Small helpers for relative game paths: ASCII case folding, the "./" prefix
// rule, the check that keeps script, pack and save paths inside the game
// directory, and case-insensitive name lookup on case-sensitive file systems.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

// Lower-cases ASCII letters only; every other byte is kept.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Removes every leading repetition of "./" ("././a" -> "a", ".//a" -> "/a").
std::string_view strip_dot_slash(std::string_view path);

// True when a relative game path could reach outside the directory it is
// resolved against: it is absolute ("/x", "\x"), carries a drive or device
// prefix ("C:x", "\\server"), or has a ".." component ("/" and "\" both
// separate components, as on the platform the games are made for).
bool path_escapes_root(std::string_view path);

// Resolves `relative` ("a/b/c", "/"-separated) under `root` the way a
// case-insensitive file system would: each component that does not exist with
// the letter case written is matched against the folder's listing without
// regard to ASCII case (the first match in name order wins). Components from
// the first one that matches nothing on are kept as written. The exact path
// is returned unchanged when it already exists.
std::filesystem::path resolve_ignoring_case(const std::filesystem::path& root, std::string_view relative);

}  // namespace velk
