// VELK_TRY for results that carry no value (Result<void>).
#pragma once

#include "utils/error.hpp"

#define VELK_SCENE_TRY_VOID(expr)                                                                   \
  do {                                                                                              \
    auto&& velk_scene_try_result_ = (expr);                                                         \
    if (!velk_scene_try_result_) return std::unexpected(std::move(velk_scene_try_result_).error()); \
  } while (0)
