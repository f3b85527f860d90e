/*
 * Picks the next decode job from a linked list of new jobs and three heaps sorted by when a job's
 * output runs dry. The add calls file a job in one of them and take removes its pick, so a job
 * with more to do has to be added again. Two counters track the turns that passed over waiting new
 * jobs, so that urgent work cannot starve them.
 */
#include "velk_audio/decode_order.hpp"

#include <algorithm>

namespace velk {

void DecodeOrder::DryHeap::push(InUse job) {
  jobs_.push_back(job);
  std::push_heap(jobs_.begin(), jobs_.end());
}

DecodeJob* DecodeOrder::DryHeap::pop() {
  // The heap must not be empty here; the callers check first.
  std::pop_heap(jobs_.begin(), jobs_.end());
  DecodeJob* job = jobs_.back().job;
  jobs_.pop_back();
  return job;
}

void DecodeOrder::add_new(DecodeJob* job) {
  job->next_ = nullptr;
  (new_tail_ != nullptr ? new_tail_->next_ : new_head_) = job;
  new_tail_ = job;
  ++new_count_;
}

void DecodeOrder::add_in_use(DecodeJob* job, Clock::time_point dry_at, bool refill) {
  (refill ? refills_ : in_use_).push({dry_at, placed_++, job});
}

void DecodeOrder::add_ready(DecodeJob* job, Clock::time_point dry_at) {
  ready_.push({dry_at, placed_++, job});
}

DecodeJob* DecodeOrder::take_start(Clock::time_point now) {
  // Were kNewShare 4, three urgent ready jobs could go ahead of a waiting new one; the fourth pick
  // finds 3 + 1 >= 4 and takes the new job.
  const bool new_due = new_head_ != nullptr && start_past_new_ + 1 >= DecodePool::kNewShare;
  if (!new_due && !ready_.empty() && ready_.top().dry_at - now < DecodePool::kAhead) {
    if (new_head_ != nullptr) ++start_past_new_;
    return ready_.pop();
  }
  if (DecodeJob* job = pop_new()) {
    start_past_new_ = 0;
    return job;
  }
  return ready_.empty() ? nullptr : ready_.pop();
}

DecodeJob* DecodeOrder::pop_new() {
  DecodeJob* job = new_head_;
  if (job == nullptr) return nullptr;
  new_head_ = std::exchange(job->next_, nullptr);
  // Otherwise add_new would link the next job behind one already taken out.
  if (new_head_ == nullptr) new_tail_ = nullptr;
  --new_count_;
  return job;
}

DecodeJob* DecodeOrder::take(Crew crew, Clock::time_point now, bool may_start) {
  if (crew == Crew::Start) return take_start(now);
  const bool new_waits = new_head_ != nullptr;
  // Tested before urgency and whatever may_start says, so new jobs get their share even then.
  if (new_waits && turns_past_new_ + 1 >= DecodePool::kNewShare) {
    turns_past_new_ = 0;
    return pop_new();
  }
  DecodeJob* job = nullptr;
  const bool urgent = !in_use_.empty() && in_use_.top().dry_at - now < DecodePool::kAhead &&
                      (refills_.empty() || in_use_.top().dry_at <= refills_.top().dry_at);
  if (urgent) {
    job = in_use_.pop();
  } else if (!refills_.empty()) {
    job = refills_.pop();
  } else if (!in_use_.empty() && !(may_start && new_waits)) {
    job = in_use_.pop();
  } else if (may_start) {
    // A new job's turn starts the count again; a ready one's is counted.
    const std::size_t new_before = new_count_;
    job = take_start(now);
    if (new_count_ < new_before) {
      turns_past_new_ = 0;
      return job;
    }
  }
  if (job != nullptr && new_waits) ++turns_past_new_;
  return job;
}

}  // namespace velk
