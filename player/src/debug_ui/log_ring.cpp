/*
 * Cuts the bytes the logger writes into lines, decoded to valid UTF-8, and keeps the newest of
 * them in a mutex-guarded ring that is read by copying it whole.
 */
#include "debug_ui/log_ring.hpp"

#include "script/nls.hpp"

namespace velk {

std::shared_ptr<LogRing> LogRing::instance() {
  static const std::shared_ptr<LogRing> ring = std::make_shared<LogRing>(kProcessCapacity);
  return ring;
}

void LogRing::push(std::string line) {
  std::lock_guard lock(mutex_);
  // A zero-capacity ring keeps nothing.
  if (capacity_ == 0) return;
  while (lines_.size() >= capacity_) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> LogRing::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

size_t LogRingWriter::write(std::string_view bytes) {
  buffer_ += decode_utf8_lossy(bytes).text;
  flush_lines(false);
  return bytes.size();
}

void LogRingWriter::flush_lines(bool final) {
  size_t start = 0;
  for (;;) {
    size_t newline = buffer_.find('\n', start);
    if (newline == std::string::npos) break;
    size_t end = newline;
    if (end > start && buffer_[end - 1] == '\r') --end;
    // Empty lines are dropped: "a\r\n\nb" pushes "a" and leaves "b" in buffer_ until its newline
    // or a final flush.
    if (end > start) ring_->push(buffer_.substr(start, end - start));
    start = newline + 1;
  }
  buffer_.erase(0, start);
  if (final) {
    while (!buffer_.empty() && (buffer_.back() == '\r' || buffer_.back() == '\n')) buffer_.pop_back();
    if (!buffer_.empty()) ring_->push(std::move(buffer_));
    // A moved-from string has unspecified contents, so it is emptied before the next write appends
    // to it.
    buffer_.clear();
  }
}

}  // namespace velk
