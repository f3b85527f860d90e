// DecodeOrder: which of the jobs waiting for a turn a thread of the decode
// pool runs next (the pool's rule, stated in decode_pool.hpp, made here under
// the pool's lock). Two crews of threads take turns:
//
//   - a Heard thread runs, in this order: the oldest new job when its share
//     is due (kNewShare); a job in use whose output runs out within kAhead,
//     unless a refill runs out sooner; a refill (a resumed job: a heard
//     sound's feed below its low mark), the soonest dry first; when
//     `may_start` says so and new jobs wait, the Start threads' pick (a new
//     sound before a heard one with kAhead or more left that was not
//     resumed); another job in use, the soonest dry first; and only then,
//     when `may_start` says so, the Start threads' pick.
//   - a Start thread runs new sounds' work: a ready job (its first frames
//     are there, its feed not full yet) that runs out within kAhead,
//     soonest dry first, but for every kNewShare-th such pick while new jobs
//     wait; else the oldest new job (a sound's open and first frames); else
//     the ready job that runs out soonest.
//
// A Heard thread with nothing else to do takes the Start threads' next job
// when `may_start` says so (the pool's rule: while the output holds more than
// half of its queue, to every Heard thread).
//
// The share: while new jobs wait, of the turns a Heard thread takes every
// kNewShare-th goes to the oldest of them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "velk_audio/decode_pool.hpp"

namespace velk {

class DecodeOrder {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Crew : std::uint8_t { Heard, Start };

  // A job not in use (a new sound): oldest first.
  void add_new(DecodeJob* job);
  // A job in use (a heard sound) whose output runs out at `dry_at`;
  // `refill`: it was resumed (its feed has room again).
  void add_in_use(DecodeJob* job, Clock::time_point dry_at, bool refill);
  // A ready job (its first frames there, not heard yet) whose output runs
  // out at `dry_at`.
  void add_ready(DecodeJob* job, Clock::time_point dry_at);
  // The job a thread of `crew` runs next, taken out; null when it has none.
  DecodeJob* take(Crew crew, Clock::time_point now, bool may_start);
  // Takes out every job whose sound was dropped, calling `out` with each.
  template <typename Out>
  void take_dropped(Out out);
  // Takes out every job, calling `out` with each.
  template <typename Out>
  void take_all(Out out);

  // The Start threads' jobs: new and ready ones.
  std::size_t start_jobs() const { return new_count_ + ready_.size(); }
  std::size_t new_jobs() const { return new_count_; }
  std::size_t jobs_in_use() const { return in_use_.size() + refills_.size(); }

 private:
  struct InUse {
    Clock::time_point dry_at;
    std::uint64_t order;  // equal dry_at: the first placed first
    DecodeJob* job;
    // The heap's order: the soonest dry on top.
    bool operator<(const InUse& other) const {
      return dry_at != other.dry_at ? dry_at > other.dry_at : order > other.order;
    }
  };
  // Jobs in use, the soonest dry on top.
  class DryHeap {
   public:
    bool empty() const { return jobs_.empty(); }
    std::size_t size() const { return jobs_.size(); }
    const InUse& top() const { return jobs_.front(); }
    void push(InUse job);
    DecodeJob* pop();
    template <typename Keep, typename Out>
    void take_if_not(Keep keep, Out out) {
      const auto kept = std::partition(jobs_.begin(), jobs_.end(), keep);
      if (kept == jobs_.end()) return;
      for (auto it = kept; it != jobs_.end(); ++it) out(it->job);
      jobs_.erase(kept, jobs_.end());
      std::make_heap(jobs_.begin(), jobs_.end());
    }

   private:
    std::vector<InUse> jobs_;
  };

  DecodeJob* pop_new();
  // The Start threads' pick (see above).
  DecodeJob* take_start(Clock::time_point now);

  DecodeJob* new_head_ = nullptr;  // linked through DecodeJob::next_, oldest first
  DecodeJob* new_tail_ = nullptr;
  std::size_t new_count_ = 0;
  DryHeap in_use_;   // in use, back for another turn
  DryHeap refills_;  // in use, resumed
  DryHeap ready_;    // ready, not heard yet
  std::uint64_t placed_ = 0;
  // Turns Heard threads took from jobs in use since a new one had its turn,
  // while new ones waited.
  std::size_t turns_past_new_ = 0;
  // Turns the Start threads' pick gave to urgent ready jobs since a new one
  // had its turn, while new ones waited.
  std::size_t start_past_new_ = 0;
};

template <typename Out>
void DecodeOrder::take_dropped(Out out) {
  DecodeJob* kept_head = nullptr;
  DecodeJob* kept_tail = nullptr;
  for (DecodeJob* job = new_head_; job != nullptr;) {
    DecodeJob* next = std::exchange(job->next_, nullptr);
    if (job->dropped()) {
      --new_count_;
      out(job);
    } else {
      (kept_tail != nullptr ? kept_tail->next_ : kept_head) = job;
      kept_tail = job;
    }
    job = next;
  }
  new_head_ = kept_head;
  new_tail_ = kept_tail;
  for (DryHeap* heap : {&in_use_, &refills_, &ready_})
    heap->take_if_not([](const InUse& u) { return !u.job->dropped(); }, out);
}

template <typename Out>
void DecodeOrder::take_all(Out out) {
  while (DecodeJob* job = pop_new()) out(job);
  for (DryHeap* heap : {&in_use_, &refills_, &ready_})
    heap->take_if_not([](const InUse&) { return false; }, out);
}

}  // namespace velk
