// A bounded channel from one decode thread to the main thread.
//
// The sender blocks while `capacity` values wait; the receiver blocks only
// where it asks to, up to a deadline.
// Dropping the sender lets the receiver see "disconnected" once it has taken
// what is left; dropping the receiver makes every later send fail, so that a
// sender blocked on a full channel returns at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velk {

enum class TryRecv { Value, Empty, Disconnected };

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::condition_variable room;
  std::condition_variable ready;  // a value came, or the sender left
  std::deque<T> queue;
  std::size_t capacity;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() { release(); }

  // Waits for room; false (the value dropped) when the receiver is gone.
  bool send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->room.wait(lock,
                      [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->ready.notify_one();
    return true;
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      // Under the lock: the receiver may let go of the state once it has
      // seen the sender gone.
      state_->ready.notify_all();
    }
    // Only now: this may be the last reference, and the lock lives in the state.
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { release(); }

  // Never waits. Value fills `out`.
  TryRecv try_recv(std::optional<T>& out) {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return state_->sender_alive ? TryRecv::Empty : TryRecv::Disconnected;
    out.emplace(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->room.notify_one();
    return TryRecv::Value;
  }

  // Waits until a value comes, the sender leaves or `deadline` passes
  // (Empty).
  TryRecv recv_until(std::optional<T>& out, std::chrono::steady_clock::time_point deadline) {
    {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait_until(lock, deadline,
                               [&] { return !state_->queue.empty() || !state_->sender_alive; });
    }
    return try_recv(out);
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }
    state_->room.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace velk
