// The decode pool's order of turns (DecodeOrder) against a reference that
// scans every waiting job for the one its rule names, over generated runs of
// jobs placed, dropped and taken by both crews.
#include "velk_audio/decode_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace velk {
namespace {

using Clock = DecodeOrder::Clock;
using Crew = DecodeOrder::Crew;
using std::chrono::milliseconds;

class NumberedJob final : public DecodeJob {
 public:
  explicit NumberedJob(int id) : id(id) {}
  Turn run() override { return Turn::Done; }
  bool dropped() const override { return gone; }

  const int id;
  bool gone = false;
};

// The rule, stated plainly: every waiting job in one list, each pick a scan.
class ReferenceOrder {
 public:
  enum class Kind : std::uint8_t { New, Ready, InUse, Refill };

  void add(int id, Kind kind, Clock::time_point dry_at) { jobs_.push_back({id, kind, dry_at, placed_++}); }
  void drop(int id) {
    std::erase_if(jobs_, [&](const Job& j) { return j.id == id; });
  }

  int take(Crew crew, Clock::time_point now, bool may_start) {
    const auto oldest_new = first(Kind::New);
    if (crew == Crew::Start) return out(start_pick(now));
    const bool new_waits = oldest_new.has_value();
    if (new_waits && past_new_ + 1 >= DecodePool::kNewShare) {
      past_new_ = 0;
      return out(oldest_new);
    }
    const auto in_use = first(Kind::InUse);
    const auto refill = first(Kind::Refill);
    std::optional<std::size_t> pick;
    if (in_use && jobs_[*in_use].dry_at - now < DecodePool::kAhead &&
        (!refill || jobs_[*in_use].dry_at <= jobs_[*refill].dry_at)) {
      pick = in_use;
    } else if (refill) {
      pick = refill;
    } else if (in_use && !(may_start && new_waits)) {
      pick = in_use;
    } else if (may_start) {
      pick = start_pick(now);
      if (pick && jobs_[*pick].kind == Kind::New) {
        past_new_ = 0;
        return out(pick);
      }
    }
    if (pick && new_waits) ++past_new_;
    return out(pick);
  }

 private:
  struct Job {
    int id;
    Kind kind;
    Clock::time_point dry_at;
    std::uint64_t placed;
  };

  // The job of `kind` that goes first: the oldest new one; of those in use,
  // the soonest dry, the first placed of equals.
  std::optional<std::size_t> first(Kind kind) const {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      const Job& j = jobs_[i];
      if (j.kind != kind) continue;
      if (!best) {
        best = i;
        continue;
      }
      const Job& b = jobs_[*best];
      const bool before = kind == Kind::New
                              ? j.placed < b.placed
                              : (j.dry_at != b.dry_at ? j.dry_at < b.dry_at : j.placed < b.placed);
      if (before) best = i;
    }
    return best;
  }
  // A Start thread's job: a ready one running dry within kAhead (but for
  // the new ones' share), else the oldest new one, else the soonest dry
  // ready one.
  std::optional<std::size_t> start_pick(Clock::time_point now) {
    const auto ready = first(Kind::Ready);
    const auto oldest_new = first(Kind::New);
    const bool new_due = oldest_new && start_past_new_ + 1 >= DecodePool::kNewShare;
    if (!new_due && ready && jobs_[*ready].dry_at - now < DecodePool::kAhead) {
      if (oldest_new) ++start_past_new_;
      return ready;
    }
    if (oldest_new) {
      start_past_new_ = 0;
      return oldest_new;
    }
    return ready;
  }
  int out(std::optional<std::size_t> at) {
    if (!at) return -1;
    const int id = jobs_[*at].id;
    jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(*at));
    return id;
  }

  std::vector<Job> jobs_;
  std::uint64_t placed_ = 0;
  std::size_t past_new_ = 0;
  std::size_t start_past_new_ = 0;
};

struct Load {
  const char* what;
  int new_weight;     // of every 10 placements, how many are new jobs
  int ready_weight;   // how many are ready ones
  int refill_weight;  // and how many are refills (the rest: in use with more to do)
  int take_weight;    // of every 10 steps, how many take a turn
  int drop_weight;    // of every 100 steps, how many drop a waiting job
};

// Generated runs: jobs of every kind placed, some dropped, turns taken by
// both crews with and without leave to start, the clock moving; every pick
// must be the reference's.
TEST(DecodeOrder, EveryTurnGoesWhereTheRuleSays) {
  const Load loads[] = {
      {"mostly new sounds (a storm of starts)", 6, 2, 1, 4, 5},
      {"mostly heard sounds' refills", 1, 1, 6, 5, 2},
      {"heard sounds with more to do", 2, 1, 1, 5, 2},
      {"even", 2, 2, 3, 5, 10},
      {"few turns, long queues", 3, 2, 3, 2, 3},
  };
  std::uint64_t picks = 0;
  for (const Load& load : loads) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(testing::Message() << load.what << ", seed " << seed);
      std::mt19937 rng(seed);
      auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
      DecodeOrder order;
      ReferenceOrder reference;
      std::vector<std::unique_ptr<NumberedJob>> jobs;
      std::vector<NumberedJob*> waiting;
      Clock::time_point now{};
      for (int step = 0; step < 600; ++step) {
        now += milliseconds(roll(4));
        if (!waiting.empty() && roll(100) < load.drop_weight) {
          NumberedJob* job = waiting[static_cast<std::size_t>(roll(static_cast<int>(waiting.size())))];
          job->gone = true;
          reference.drop(job->id);
          std::vector<int> dropped;
          order.take_dropped([&](DecodeJob* j) { dropped.push_back(static_cast<NumberedJob*>(j)->id); });
          ASSERT_EQ(dropped, std::vector<int>{job->id});
          std::erase(waiting, job);
          continue;
        }
        if (roll(10) < load.take_weight) {
          const Crew crew = roll(3) == 0 ? Crew::Start : Crew::Heard;
          const bool may_start = roll(2) == 0;
          const int expected = reference.take(crew, now, may_start);
          DecodeJob* got = order.take(crew, now, may_start);
          const int got_id = got != nullptr ? static_cast<NumberedJob*>(got)->id : -1;
          ASSERT_EQ(got_id, expected)
              << "step " << step << ", crew " << (crew == Crew::Start ? "Start" : "Heard") << ", may start "
              << may_start;
          if (got != nullptr) std::erase(waiting, got);
          ++picks;
          continue;
        }
        const int id = static_cast<int>(jobs.size());
        NumberedJob* job = jobs.emplace_back(std::make_unique<NumberedJob>(id)).get();
        waiting.push_back(job);
        const int kind = roll(10);
        // Dry times on a 10 ms grid around kAhead, so some are equal.
        const Clock::time_point dry_at = now + milliseconds(10 * roll(40) - 50);
        if (kind < load.new_weight) {
          order.add_new(job);
          reference.add(id, ReferenceOrder::Kind::New, {});
        } else if (kind < load.new_weight + load.ready_weight) {
          order.add_ready(job, dry_at);
          reference.add(id, ReferenceOrder::Kind::Ready, dry_at);
        } else if (kind < load.new_weight + load.ready_weight + load.refill_weight) {
          order.add_in_use(job, dry_at, true);
          reference.add(id, ReferenceOrder::Kind::Refill, dry_at);
        } else {
          order.add_in_use(job, dry_at, false);
          reference.add(id, ReferenceOrder::Kind::InUse, dry_at);
        }
      }
      EXPECT_EQ(order.start_jobs() + order.jobs_in_use(), waiting.size());
      order.take_all([](DecodeJob*) {});
    }
  }
  EXPECT_GT(picks, 10000u);
}

// A refill never waits behind a new sound, however many wait, and the new
// ones keep every kNewShare-th turn of the Heard threads.
TEST(DecodeOrder, RefillsGoFirstAndNewSoundsKeepTheirShare) {
  std::vector<std::unique_ptr<NumberedJob>> jobs;
  auto job = [&](int id) { return jobs.emplace_back(std::make_unique<NumberedJob>(id)).get(); };
  DecodeOrder order;
  const Clock::time_point now{};
  for (int i = 0; i < 100; ++i) order.add_new(job(i));
  for (int i = 100; i < 120; ++i) order.add_in_use(job(i), now + std::chrono::seconds(5), true);
  std::vector<int> turns;
  for (int t = 0; t < 12; ++t)
    turns.push_back(static_cast<NumberedJob*>(order.take(Crew::Heard, now, true))->id);
  const int share = static_cast<int>(DecodePool::kNewShare);
  for (int t = 0; t < 12; ++t) {
    if ((t + 1) % share == 0) {
      EXPECT_LT(turns[static_cast<std::size_t>(t)], 100) << "turn " << t << ": a new sound's share";
    } else {
      EXPECT_GE(turns[static_cast<std::size_t>(t)], 100) << "turn " << t << ": a refill";
    }
  }
  // A Start thread takes the oldest new sound, never a refill; a ready one
  // that runs dry soon before it.
  EXPECT_LT(static_cast<NumberedJob*>(order.take(Crew::Start, now, false))->id, 100);
  order.add_ready(job(200), now + milliseconds(50));
  EXPECT_EQ(static_cast<NumberedJob*>(order.take(Crew::Start, now, false))->id, 200);
  order.take_all([](DecodeJob*) {});
}

}  // namespace
}  // namespace velk
