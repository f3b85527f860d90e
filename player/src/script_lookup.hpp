// Finding the game's compiled script and making its folder the game directory.
#pragma once

#include <filesystem>

#include "script/nls.hpp"
#include "script/parser.hpp"
#include "utils/error.hpp"

namespace velk {

// The script file in `dir`: "*.bch" first, then "*.hcb"; among several of one
// kind the first in path order. Names match ignoring ASCII case; "._" files
// (resource-fork litter) are skipped. The directory is listed and the names
// matched here, so pattern characters in the directory name are plain text.
// Error: "No hcb/bch file found in the game directory: {}", caused by "the
// folder does not exist" or "it is not a folder" when `dir` is not a folder.
Result<std::filesystem::path> find_script(const std::filesystem::path& dir);

// find_script in app_base_path(), then JXT_BASE_PATH and JXT_HCB_ROOT := the
// script's folder (when it has one and it is valid text), then the Parser.
Result<Parser> load_script(Nls nls);

}  // namespace velk
