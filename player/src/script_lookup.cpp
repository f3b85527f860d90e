/*
 * Picks the script by listing one directory, filtering names by extension and sorting what is
 * left, then exports its folder to the environment before the parser opens it. Listing errors are
 * not reported where they occur: they come back as an empty list, and only when both extensions
 * yield nothing is the directory's status queried to explain why.
 */
#include "script_lookup.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base_path.hpp"

namespace velk {
namespace {

// The size check comes first because stepping back from name.end() by a longer suffix would leave
// the string.
bool ends_with_ignoring_case(const std::string& name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  return std::equal(
      suffix.begin(), suffix.end(), name.end() - std::ptrdiff_t(suffix.size()), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
      });
}

std::vector<std::filesystem::path> matching_files(const std::filesystem::path& dir,
                                                  std::string_view extension) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.empty() ? std::filesystem::path(".") : dir, ec);
  if (ec) return found;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Kept apart from ec, so an entry whose type can't be read, such as a dangling link, is
    // skipped without ending the listing.
    std::error_code type_ec;
    // Links are followed; a FIFO would hold the start-up in its open for ever.
    if (!it->is_regular_file(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (name.starts_with("._")) continue;
    // With <=, a file named just ".hcb" (4 <= 4) is no match.
    if (name.size() <= extension.size() || !ends_with_ignoring_case(name, extension)) continue;
    // Joined to dir as given: an empty dir yields "a.hcb", not "./a.hcb", so load_script sees an
    // empty parent and leaves the environment alone.
    found.push_back(dir / it->path().filename());
  }
  // Directory order is unspecified; sorting makes the choice repeatable. Case counts here: "B.hcb"
  // precedes "a.hcb".
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

Result<std::filesystem::path> find_script(const std::filesystem::path& dir) {
  for (std::string_view extension : {".bch", ".hcb"}) {
    auto found = matching_files(dir, extension);
    if (!found.empty()) return found.front();
  }
  std::string none = fmt::format("No hcb/bch file found in the game directory: {}", dir.string());
  std::error_code ec;
  const auto status = std::filesystem::status(dir.empty() ? std::filesystem::path(".") : dir, ec);
  if (status.type() == std::filesystem::file_type::not_found)
    return std::unexpected(Error("the folder does not exist", ErrorKind::NotFound).context(std::move(none)));
  // A failed status query, such as denied access, also has a type other than directory; !ec sends
  // it to the plain message below.
  if (!ec && status.type() != std::filesystem::file_type::directory)
    return std::unexpected(Error("it is not a folder", ErrorKind::NotFound).context(std::move(none)));
  return std::unexpected(Error(std::move(none), ErrorKind::NotFound));
}

Result<Parser> load_script(Nls nls) {
  std::filesystem::path base = app_base_path();
  std::filesystem::path path = VELK_TRY(find_script(base));
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && utf8_is_valid(parent.string())) {
    std::string text = parent.string();
    setenv("JXT_BASE_PATH", text.c_str(), 1);
    setenv("JXT_HCB_ROOT", text.c_str(), 1);
  }
  return Parser::open(path, nls);
}

}  // namespace velk
