// WmvError: the one error type of the ASF reader and every WMV/WMA decoder.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace wmv {

class WmvError {
 public:
  enum class Kind { Io, InvalidData, Unsupported, EndOfStream };

  static WmvError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static WmvError invalid_data(std::string text) { return {Kind::InvalidData, std::move(text)}; }
  static WmvError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
  static WmvError end_of_stream() { return {Kind::EndOfStream, {}}; }

  Kind kind() const { return kind_; }
  // The payload text (empty for EndOfStream).
  const std::string& text() const { return text_; }

  // "I/O error: {}", "Invalid data: {}", "Unsupported feature: {}", "End of stream".
  std::string message() const {
    switch (kind_) {
      case Kind::Io:
        return "I/O error: " + text_;
      case Kind::InvalidData:
        return "Invalid data: " + text_;
      case Kind::Unsupported:
        return "Unsupported feature: " + text_;
      case Kind::EndOfStream:
        return "End of stream";
    }
    return {};
  }

  // "Io", "InvalidData", "Unsupported", "EndOfStream".
  const char* diagnostic_name() const {
    switch (kind_) {
      case Kind::Io:
        return "Io";
      case Kind::InvalidData:
        return "InvalidData";
      case Kind::Unsupported:
        return "Unsupported";
      case Kind::EndOfStream:
        return "EndOfStream";
    }
    return "";
  }

  bool operator==(const WmvError&) const = default;

 private:
  WmvError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <typename T>
using WmvResult = std::expected<T, WmvError>;

inline std::unexpected<WmvError> invalid_data(std::string text) {
  return std::unexpected(WmvError::invalid_data(std::move(text)));
}
inline std::unexpected<WmvError> unsupported(std::string text) {
  return std::unexpected(WmvError::unsupported(std::move(text)));
}

namespace detail {
// The value of a successful WmvResult (nothing for WmvResult<void>), for WMV_TRY.
template <typename T>
T try_value(std::expected<T, WmvError>&& r) {
  return std::move(*r);
}
inline void try_value(std::expected<void, WmvError>&&) {}
}  // namespace detail

}  // namespace wmv

// Unwraps a WmvResult (also WmvResult<void>), returning its error from the
// enclosing function.
#define WMV_TRY(expr)                                                                 \
  ({                                                                                  \
    auto&& wmv_try_result_ = (expr);                                                  \
    if (!wmv_try_result_) return std::unexpected(std::move(wmv_try_result_).error()); \
    ::wmv::detail::try_value(std::move(wmv_try_result_));                             \
  })

// The same for a WmvResult<void>: returns its error from the enclosing function.
#define WMV_TRY_VOID(expr)                                                                      \
  do {                                                                                          \
    auto&& wmv_try_void_result_ = (expr);                                                       \
    if (!wmv_try_void_result_) return std::unexpected(std::move(wmv_try_void_result_).error()); \
  } while (0)
