// velk's error value: a chain of context texts, outermost first.
//
// Formatting follows three forms:
//   {}   the outermost text
//   {:#} every text of the chain joined by ": "
//   {:?} the outermost text, then (when there are causes) a blank line,
//        "Caused by:" and the causes indented
#pragma once

#include <fmt/core.h>
#include <fmt/format.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace velk {

// The broad category of a failure, for callers that branch on it.
enum class ErrorKind {
  Other,
  Io,
  NotFound,
  InvalidData,
  InvalidArgument,
  Unsupported,
  OutOfMemory,
  CapacityExceeded,
  EndOfFile,
  // Whole data of another kind than the one asked for (a sound loaded as an
  // image): not damage.
  WrongFormat,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : kind_(kind), chain_{std::move(message)} {}

  // Wraps this error in an outer context text.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return chain_.front(); }
  // Outermost first; the last entry is the root cause.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& root_cause() const { return chain_.back(); }

  std::string display() const { return chain_.front(); }
  std::string alternate() const;
  std::string debug() const;

 private:
  ErrorKind kind_;
  std::vector<std::string> chain_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Builds an unexpected error from a format string.
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
template <typename... Args>
std::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...), kind));
}

inline std::string Error::alternate() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i != 0) out += ": ";
    out += chain_[i];
  }
  return out;
}

inline std::string Error::debug() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    " + chain_[1];
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i) out += fmt::format("\n    {}: {}", i - 1, chain_[i]);
  return out;
}

}  // namespace velk

// Unwraps a Result inside a function that itself returns a Result or
// std::unexpected-compatible value; on error returns the error unchanged.
#define VELK_TRY(expr)                                                                  \
  ({                                                                                    \
    auto&& velk_try_result_ = (expr);                                                   \
    if (!velk_try_result_) return std::unexpected(std::move(velk_try_result_).error()); \
    std::move(*velk_try_result_);                                                       \
  })

// Like VELK_TRY, but wraps the error in an outer context text first.
#define VELK_TRY_CONTEXT(expr, ...)                                                                  \
  ({                                                                                                 \
    auto&& velk_try_result_ = (expr);                                                                \
    if (!velk_try_result_)                                                                           \
      return std::unexpected(std::move(velk_try_result_).error().context(fmt::format(__VA_ARGS__))); \
    std::move(*velk_try_result_);                                                                    \
  })

// VELK_TRY for results that carry no value (Result<void>), as a statement.
#define VELK_TRY_VOID(expr)                                                                       \
  do {                                                                                            \
    auto&& velk_try_void_result_ = (expr);                                                        \
    if (!velk_try_void_result_) return std::unexpected(std::move(velk_try_void_result_).error()); \
  } while (0)

// VELK_TRY_VOID with an outer context text.
#define VELK_TRY_VOID_CONTEXT(expr, ...)                                                                  \
  do {                                                                                                    \
    auto&& velk_try_void_result_ = (expr);                                                                \
    if (!velk_try_void_result_)                                                                           \
      return std::unexpected(std::move(velk_try_void_result_).error().context(fmt::format(__VA_ARGS__))); \
  } while (0)

template <>
struct fmt::formatter<velk::Error> {
  char mode = 0;  // 0: display, '#': alternate, '?': debug

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && (*it == '#' || *it == '?')) mode = *it++;
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for velk::Error");
    return it;
  }

  template <typename Context>
  auto format(const velk::Error& error, Context& ctx) const {
    switch (mode) {
      case '#':
        return fmt::format_to(ctx.out(), "{}", error.alternate());
      case '?':
        return fmt::format_to(ctx.out(), "{}", error.debug());
      default:
        return fmt::format_to(ctx.out(), "{}", error.display());
    }
  }
};
