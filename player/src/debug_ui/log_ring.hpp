// The log ring: a bounded in-memory list of recent log lines, kept in test mode
// (JXT_TEST=1) for the debug HUD. Nothing reads the lines back but the HUD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

class LogRing {
 public:
  static constexpr uint64_t kProcessCapacity = 4096;

  explicit LogRing(uint64_t capacity) : capacity_(capacity) {}

  // The process's ring (capacity 4096), created on first use.
  static std::shared_ptr<LogRing> instance();

  // Appends one line, dropping the oldest lines so that at most `capacity` remain.
  void push(std::string line);

  uint64_t capacity() const { return capacity_; }
  // A copy of the lines, oldest first.
  std::vector<std::string> lines() const;

 private:
  uint64_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// The byte sink the logger writes into for the ring: cuts the bytes into lines.
class LogRingWriter {
 public:
  explicit LogRingWriter(std::shared_ptr<LogRing> ring) : ring_(std::move(ring)) {}

  // Appends the bytes (invalid UTF-8 becomes U+FFFD) and pushes every complete
  // line. Never fails; reports every byte as written.
  size_t write(std::string_view bytes);
  // Pushes what is left in the buffer as a last line.
  void flush() { flush_lines(true); }

 private:
  void flush_lines(bool final);

  std::shared_ptr<LogRing> ring_;
  std::string buffer_;
};

}  // namespace velk
