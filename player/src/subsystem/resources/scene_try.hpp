// The old name of VELK_TRY_VOID, kept only for the movie player's files under
// videoplayer/ that still use it; new code writes VELK_TRY_VOID. Goes once
// they do.
#pragma once

#include "utils/error.hpp"

#define VELK_SCENE_TRY_VOID(expr) VELK_TRY_VOID(expr)
