// ArgReader: the checked arguments of one syscall handler call, and VELK_ARG,
// which ends the handler with Nil when an argument is refused.
//
//   ArgReader in(args, kTarget, "prim_set_uv");
//   const std::int32_t prim = VELK_ARG(in.int_in(0, "id", 1, kLastPrim));
//   const std::int32_t u = VELK_ARG(in.any_int(1, "u"));
//
// A reader with a target and a handler name logs each refusal as
// "<handler>: invalid <arg> : {}" at error level, with the argument shown as the
// family shows it (ArgShown: a refused Int; a wrong kind shows its debug form);
// a reader made without them refuses silently.
// Only a Variant of kind Int counts as an integer; a missing argument reads as Nil.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "script/variant.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/components/syscalls/scene_args.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

// The value of a checked argument, or `return Variant();` from the handler.
#define VELK_ARG(expr)                        \
  ({                                          \
    auto velk_arg_ = (expr);                  \
    if (!velk_arg_) return ::velk::Variant(); \
    std::move(*velk_arg_);                    \
  })

namespace velk {

// How a refused Int shows in the message: as signed or as unsigned (-1 shows
// as 4294967295). Any other kind shows its debug form.
enum class ArgShown : std::uint8_t { Signed, Unsigned };

// An Int, or Nil (a field then keeps its value).
struct IntOrNil {
  bool is_int = false;
  std::int32_t value = 0;
};

class ArgReader {
 public:
  // Refuses silently.
  explicit ArgReader(SyscallArgs args) : args_(args) {}
  // Logs each refusal under `target` for handler `op`.
  ArgReader(SyscallArgs args, std::string_view target, std::string_view op, ArgShown shown = ArgShown::Signed)
      : args_(args), target_(target), op_(op), shown_(shown) {}

  const Variant& operator[](std::size_t i) const { return syscall_arg(args_, i); }

  // An Int in lo..hi (both included).
  std::optional<std::int32_t> int_in(std::size_t i, std::string_view name, std::int32_t lo,
                                     std::int32_t hi) const {
    const Variant& v = (*this)[i];
    auto value = scene_args::int_in(v, lo, hi);
    if (!value) refuse(name, v, Refused::Value);
    return value;
  }
  std::optional<std::int32_t> int_in(std::size_t i, std::int32_t lo, std::int32_t hi) const {
    return int_in(i, {}, lo, hi);
  }
  // Any Int: only a wrong kind is refused.
  std::optional<std::int32_t> any_int(std::size_t i, std::string_view name = {}) const {
    auto value = scene_args::as_int((*this)[i]);
    if (!value) refuse(name, (*this)[i], Refused::Kind);
    return value;
  }
  // An Int or Nil; any other kind is refused.
  std::optional<IntOrNil> int_or_nil(std::size_t i, std::string_view name = {}) const {
    const Variant& v = (*this)[i];
    if (v.is_int()) return IntOrNil{true, v.as_int()};
    if (v.is_nil()) return IntOrNil{};
    refuse(name, v, Refused::Kind);
    return std::nullopt;
  }
  // A text argument.
  std::optional<std::string_view> text(std::size_t i, std::string_view name = {}) const {
    const Variant& v = (*this)[i];
    if (v.is_text()) return std::string_view(v.text());
    refuse(name, v, Refused::Kind);
    return std::nullopt;
  }

 private:
  enum class Refused : std::uint8_t { Value, Kind };

  void refuse(std::string_view name, const Variant& v, Refused what) const {
    if (op_.empty()) return;
    std::string shown = what == Refused::Kind        ? v.debug()
                        : shown_ == ArgShown::Signed ? scene_args::shown_signed(v)
                                                     : scene_args::shown_unsigned(v);
    VELK_ERROR_REPEATED(target_, "{}: invalid {} : {}", op_, name, shown);
  }

  SyscallArgs args_;
  std::string_view target_;
  std::string_view op_;
  ArgShown shown_ = ArgShown::Signed;
};

}  // namespace velk
