// Argument readers shared by the scene syscalls (prim, graph, parts, colour).
//
// Only a Variant of kind Int counts as an integer: a Float or True is never
// converted. A missing argument reads as Nil (syscall_arg), so every reader
// here treats it like Nil.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <string>

#include "script/variant.hpp"

namespace velk::scene_args {

// The argument as an Int, or nothing for any other kind.
inline std::optional<std::int32_t> as_int(const Variant& v) {
  if (!v.is_int()) return std::nullopt;
  return v.as_int();
}

// The argument as an Int in lo..hi (both included), or nothing.
inline std::optional<std::int32_t> int_in(const Variant& v, std::int32_t lo, std::int32_t hi) {
  if (!v.is_int() || v.as_int() < lo || v.as_int() > hi) return std::nullopt;
  return v.as_int();
}

// The argument as an Int, or 0 for any other kind ("Int or 0").
inline std::int32_t int_or_zero(const Variant& v) { return v.is_int() ? v.as_int() : 0; }

// The argument's low 16 bits, as stored in an i16 field.
inline std::int16_t low16(std::int32_t value) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
}

// How a refusal shows the argument: the integer for an Int (out of range), the
// debug form for any other kind (Nil, Float(1.5), String("a"), ...).
inline std::string shown_signed(const Variant& v) {
  return v.is_int() ? fmt::format("{}", v.as_int()) : v.debug();
}

// As shown_signed, with an Int read as unsigned (-1 shows as 4294967295).
inline std::string shown_unsigned(const Variant& v) {
  return v.is_int() ? fmt::format("{}", static_cast<std::uint32_t>(v.as_int())) : v.debug();
}

}  // namespace velk::scene_args
