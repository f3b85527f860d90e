// A cell that allows any number of shared borrows or one exclusive borrow at a
// time, as a second guard behind the World lock: a conflicting borrow is a
// broken invariant and aborts the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velk {

template <typename T>
class BorrowCell {
  static constexpr std::uint64_t kWriter = std::uint64_t{1} << 63;

 public:
  BorrowCell() = default;
  explicit BorrowCell(T value) : value_(std::move(value)) {}
  BorrowCell(const BorrowCell& other) : value_(*other.borrow()) {}
  BorrowCell& operator=(const BorrowCell& other) {
    if (this != &other) *borrow_mut() = *other.borrow();
    return *this;
  }

  class Ref {
   public:
    explicit Ref(const BorrowCell& cell) : cell_(&cell) {
      if (cell_->flag_.fetch_add(1, std::memory_order_acquire) & kWriter) conflict("shared");
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { cell_->flag_.fetch_sub(1, std::memory_order_release); }
    const T& operator*() const { return cell_->value_; }
    const T* operator->() const { return &cell_->value_; }

   private:
    const BorrowCell* cell_;
  };

  class Mut {
   public:
    explicit Mut(BorrowCell& cell) : cell_(&cell) {
      std::uint64_t expected = 0;
      if (!cell_->flag_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire))
        conflict("exclusive");
    }
    Mut(const Mut&) = delete;
    Mut& operator=(const Mut&) = delete;
    ~Mut() { cell_->flag_.store(0, std::memory_order_release); }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    BorrowCell* cell_;
  };

  Ref borrow() const { return Ref(*this); }
  Mut borrow_mut() { return Mut(*this); }

  // In-place access without taking a borrow, for hot loops that hold the owner
  // exclusively (the World write lock) and use the reference only until they
  // next borrow anything. A borrow outstanding at that moment is still a broken
  // invariant; the check is a plain load, not a read-modify-write.
  const T& peek() const {
    if (flag_.load(std::memory_order_relaxed) & kWriter) conflict("shared");
    return value_;
  }
  T& peek_mut() {
    if (flag_.load(std::memory_order_relaxed) != 0) conflict("exclusive");
    return value_;
  }

 private:
  [[noreturn]] static void conflict(const char* kind) {
    std::fprintf(stderr, "BorrowCell: conflicting %s borrow\n", kind);
    std::abort();
  }

  T value_{};
  mutable std::atomic<std::uint64_t> flag_{0};
};

}  // namespace velk
