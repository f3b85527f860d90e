// The decode pool and the engine's decoding on it: the threads stay at their
// ceiling however many jobs come, a parked job runs again when resumed, a
// heard sound's decoding runs while every Start thread is busy with new
// sounds and new sounds run while every Heard thread is busy (the order of
// turns is DecodeOrder's, tested on its own), a job whose reads may block
// gets a thread of its own (at most kMaxBlockingThreads), a sound replaced
// before its turn is never read, an open under way stops at its next read,
// a loose file gone at its first turn is named as missing, and a decode error
// names its sound.
#include "velk_audio/decode_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixtures.hpp"
#include "host/forwarding_fs.hpp"
#include "subsystem/resources/vfs.hpp"
#include "velk_audio/audio_engine.hpp"
#include "velk_audio/audio_engine_backend.hpp"
#include "velk_audio/byte_sources.hpp"
#include "world/world_support.hpp"

namespace velk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool eventually(const std::function<bool()>& done, std::chrono::seconds within = std::chrono::seconds(30)) {
  const auto give_up = Clock::now() + within;
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A latch a test opens once, or lets through one waiter at a time.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void let_one() {
    {
      std::lock_guard lock(mutex_);
      ++passes_;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_ || passes_ > 0; });
    if (!open_ && passes_ > 0) --passes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int passes_ = 0;
};

// [SECTION] The pool

struct Counts {
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::atomic<int> turns{0};
  std::atomic<int> done{0};

  void enter() {
    const int now = ++running;
    for (int most = most_running.load(); now > most && !most_running.compare_exchange_weak(most, now);) {
    }
  }
};

// A few turns of a little work each.
class BusyJob final : public DecodeJob {
 public:
  BusyJob(Counts& counts, int turns) : counts_(counts), left_(turns) {}
  Turn run() override {
    counts_.enter();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    ++counts_.turns;
    --counts_.running;
    if (--left_ > 0) return Turn::Again;
    ++counts_.done;
    return Turn::Done;
  }

 private:
  Counts& counts_;
  int left_;
};

// Four threads submit 2000 jobs of three turns at once: never more threads
// than the ceiling, every turn run, every job deleted. New jobs alone run,
// while the output holds more than half of its queue, on the Heard threads;
// with the output short, on the Start threads alone.
TEST(DecodePool, ThreadsStayAtTheCeilingWhateverTheJobs) {
  const std::size_t n = DecodePool::max_threads();
  struct Case {
    const char* output;
    std::optional<Clock::duration> fine_for;
    std::size_t most_running;
    std::size_t most_threads;
  };
  const Case cases[] = {{"fine", std::nullopt, n, n}, {"short", Clock::duration::zero(), n, n}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Counts counts;
    DecodePool pool;
    if (c.fine_for) pool.output_fine_until(Clock::now() + *c.fine_for);
    std::vector<std::thread> submitters;
    std::atomic<std::size_t> most_threads{0};
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          ASSERT_TRUE(pool.submit(std::make_unique<BusyJob>(counts, 3)));
          most_threads = std::max(most_threads.load(), pool.threads());
        }
      });
    }
    for (auto& t : submitters) t.join();
    ASSERT_TRUE(eventually([&] { return counts.done.load() == 2000; })) << counts.done.load();
    EXPECT_EQ(counts.turns.load(), 6000);
    EXPECT_LE(static_cast<std::size_t>(counts.most_running.load()), c.most_running);
    EXPECT_LE(most_threads.load(), c.most_threads);
    EXPECT_LE(pool.threads(), c.most_threads);
    EXPECT_TRUE(eventually([&] { return pool.jobs() == 0; }));
  }
}

// Parks at its first turn; the test resumes it.
class ParkingJob final : public DecodeJob {
 public:
  explicit ParkingJob(std::atomic<int>& turns, std::atomic<ParkingJob*>& parked)
      : turns_(turns), parked_(parked) {}
  Turn run() override {
    if (++turns_ == 2) return Turn::Done;
    parked_.store(this);  // handed over: nothing of this after it
    return Turn::Parked;
  }

 private:
  std::atomic<int>& turns_;
  std::atomic<ParkingJob*>& parked_;
};

TEST(DecodePool, AParkedJobRunsAgainOnlyWhenResumed) {
  std::atomic<int> turns{0};
  std::atomic<ParkingJob*> parked{nullptr};
  DecodePool pool;
  ASSERT_TRUE(pool.submit(std::make_unique<ParkingJob>(turns, parked)));
  ASSERT_TRUE(eventually([&] { return parked.load() != nullptr; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(turns.load(), 1);
  EXPECT_EQ(pool.jobs(), 1u);  // parked, still the pool's
  parked.load()->resume();
  ASSERT_TRUE(eventually([&] { return pool.jobs() == 0; }));
  EXPECT_EQ(turns.load(), 2);
}

// Held in its turn until the gate opens (a read of a live stream); a sound
// in use when `dry_in` is given.
class HeldJob final : public DecodeJob {
 public:
  HeldJob(Counts& counts, Gate& gate, std::optional<std::chrono::nanoseconds> dry_in = std::nullopt)
      : counts_(counts), gate_(gate), dry_in_(dry_in) {}
  Turn run() override {
    counts_.enter();
    gate_.wait();
    --counts_.running;
    ++counts_.done;
    return Turn::Done;
  }
  std::optional<std::chrono::nanoseconds> runs_dry_in() const override { return dry_in_; }

 private:
  Counts& counts_;
  Gate& gate_;
  std::optional<std::chrono::nanoseconds> dry_in_;
};

// Holds `threads` threads of `pool` on `gate` with jobs in use (`dry_in`
// given: Heard threads) or new ones.
void hold_threads(DecodePool& pool, Counts& held, Gate& gate, std::size_t threads,
                  std::optional<std::chrono::nanoseconds> dry_in);

// Blocking jobs hold threads of their own, at most kMaxBlockingThreads, and
// the shared threads go on with the other jobs meanwhile.
TEST(DecodePool, BlockingJobsHoldOnlyThreadsOfTheirOwn) {
  Counts held;
  Counts busy;
  Gate gate;
  DecodePool pool;
  constexpr int kHeld = static_cast<int>(DecodePool::kMaxBlockingThreads) + 2;
  for (int i = 0; i < kHeld; ++i) ASSERT_TRUE(pool.submit(std::make_unique<HeldJob>(held, gate), true));
  ASSERT_TRUE(
      eventually([&] { return held.running.load() == static_cast<int>(DecodePool::kMaxBlockingThreads); }));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.submit(std::make_unique<BusyJob>(busy, 2)));
  ASSERT_TRUE(eventually([&] { return busy.done.load() == 50; }));
  EXPECT_EQ(held.running.load(), static_cast<int>(DecodePool::kMaxBlockingThreads));
  EXPECT_LE(pool.threads(), DecodePool::max_shared_threads() + DecodePool::kMaxBlockingThreads);
  gate.open();
  ASSERT_TRUE(eventually([&] { return held.done.load() == kHeld; }));
  EXPECT_EQ(held.most_running.load(), static_cast<int>(DecodePool::kMaxBlockingThreads));
  EXPECT_TRUE(eventually([&] { return pool.jobs() == 0; }));
}

void hold_threads(DecodePool& pool, Counts& held, Gate& gate, std::size_t threads,
                  std::optional<std::chrono::nanoseconds> dry_in) {
  for (std::size_t i = 0; i < threads; ++i)
    ASSERT_TRUE(pool.submit(std::make_unique<HeldJob>(held, gate, dry_in)));
  ASSERT_TRUE(eventually([&] { return held.running.load() == static_cast<int>(threads); }));
}

// Counts its turns; in use (with output that lasts `dry_in`) when that is
// given. With `park_first` its first turn parks (a heard sound whose feed is
// full) and its next comes after its resume().
class CountedJob final : public DecodeJob {
 public:
  CountedJob(Counts& counts, std::optional<std::chrono::nanoseconds> dry_in,
             std::atomic<CountedJob*>* park_first = nullptr)
      : counts_(counts), dry_in_(dry_in), parked_(park_first) {}
  Turn run() override {
    if (parked_ != nullptr) {
      parked_->store(this);  // handed over: nothing of this after it
      parked_ = nullptr;
      return Turn::Parked;
    }
    ++counts_.done;
    return Turn::Done;
  }
  std::optional<std::chrono::nanoseconds> runs_dry_in() const override { return dry_in_; }

 private:
  Counts& counts_;
  std::optional<std::chrono::nanoseconds> dry_in_;
  std::atomic<CountedJob*>* parked_;
};

// The names of the threads that ran each turn of some jobs.
struct ThreadNames {
  std::mutex mutex;
  std::vector<std::string> names;
  std::atomic<int> done{0};

  void add() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    names.emplace_back(name);
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& name : names) out += name + " ";
    return out;
  }
};

// A new sound of `turns` turns of a little work each, its thread's name
// noted at each: its first turn opens it (nothing made yet), the later ones
// fill its feed for the first time (ready, not heard yet).
class NamedJob final : public DecodeJob {
 public:
  NamedJob(ThreadNames& names, int turns) : names_(names), left_(turns) {}
  Turn run() override {
    names_.add();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    opened_ = true;
    if (--left_ > 0) return Turn::Again;
    ++names_.done;
    return Turn::Done;
  }
  std::optional<std::chrono::nanoseconds> runs_dry_in() const override {
    if (!opened_) return std::nullopt;
    return std::chrono::nanoseconds(milliseconds(50));
  }
  bool heard() const override { return false; }

 private:
  ThreadNames& names_;
  int left_;
  bool opened_ = false;
};

// Every thread that takes new sounds' work held in a new sound's turn and
// 200 more new jobs waiting. With the output short (the Start threads held)
// a job in use (a heard sound's refill, one that runs dry soon, or one with
// more left) still has its turn at once, on a Heard thread. With the output
// fine (every Heard thread held) a refill or a job that runs dry soon is
// the next job taken when one of those turns ends, before the new jobs
// waiting.
TEST(DecodePool, AJobInUseRunsWhileEveryStartThreadIsBusy) {
  const std::size_t n = DecodePool::max_threads();
  struct Case {
    std::chrono::nanoseconds dry_in;
    bool resumed;
    bool output_fine;
  };
  std::vector<Case> cases;
  for (const bool fine : {true, false}) {
    cases.push_back({milliseconds(20), false, fine});
    if (!fine) cases.push_back({std::chrono::seconds(5), false, fine});
    cases.push_back({std::chrono::seconds(5), true, fine});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dry_in.count() << " ns left, resumed " << c.resumed << ", output "
                                    << (c.output_fine ? "fine" : "short"));
    Counts held;
    Counts in_use;
    Gate gate;
    DecodePool pool;
    if (!c.output_fine) pool.output_fine_until(Clock::now());
    std::atomic<CountedJob*> parked{nullptr};
    if (c.resumed) {
      ASSERT_TRUE(pool.submit(std::make_unique<CountedJob>(in_use, c.dry_in, &parked)));
      ASSERT_TRUE(eventually([&] { return parked.load() != nullptr; }));
    }
    const std::size_t holding = n;
    const int submitted = static_cast<int>(holding) + 200;
    for (int i = 0; i < submitted; ++i) ASSERT_TRUE(pool.submit(std::make_unique<HeldJob>(held, gate)));
    ASSERT_TRUE(eventually([&] { return held.running.load() == static_cast<int>(holding); }));
    if (c.resumed) {
      parked.load()->resume();
    } else {
      ASSERT_TRUE(pool.submit(std::make_unique<CountedJob>(in_use, c.dry_in)));
    }
    if (c.output_fine) {
      // Nothing runs it until a turn ends; the thread whose turn ends next
      // takes it before any new job.
      std::this_thread::sleep_for(milliseconds(20));
      EXPECT_EQ(in_use.done.load(), 0);
      gate.let_one();
    }
    EXPECT_TRUE(eventually([&] { return in_use.done.load() == 1; }));
    EXPECT_EQ(held.done.load(), c.output_fine ? 1 : 0);
    gate.open();
    ASSERT_TRUE(eventually([&] { return held.done.load() == submitted; }));
    EXPECT_TRUE(eventually([&] { return pool.jobs() == 0; }));
    EXPECT_LE(pool.threads(), DecodePool::max_shared_threads());
  }
}

// Every Heard thread held in a heard sound's turn: new sounds still have
// their turns, on the Start threads, once the output is short. While it is
// fine they are the Heard threads' alone, and the Start threads take them
// when the output's account runs out.
TEST(DecodePool, NewJobsRunWhileEveryHeardThreadIsBusy) {
  const std::size_t n = DecodePool::max_threads();
  constexpr int kNew = 50;
  for (const bool fine : {true, false}) {
    SCOPED_TRACE(fine ? "output fine for 300 ms" : "output short");
    Counts held;
    Counts fresh;
    Gate gate;
    DecodePool pool;
    const auto fine_until = Clock::now() + (fine ? milliseconds(300) : milliseconds(0));
    pool.output_fine_until(fine_until);
    ASSERT_NO_FATAL_FAILURE(hold_threads(pool, held, gate, n, std::chrono::nanoseconds(milliseconds(20))));
    for (int i = 0; i < kNew; ++i)
      ASSERT_TRUE(pool.submit(std::make_unique<CountedJob>(fresh, std::nullopt)));
    if (fine) {
      // Read before the clock: a count read while the output was still fine.
      for (;;) {
        const int done = fresh.done.load();
        if (Clock::now() >= fine_until) break;
        EXPECT_EQ(done, 0);
        std::this_thread::sleep_for(milliseconds(1));
      }
    }
    EXPECT_TRUE(eventually([&] { return fresh.done.load() == kNew; }));
    EXPECT_EQ(held.done.load(), 0);
    gate.open();
    EXPECT_TRUE(eventually([&] { return pool.jobs() == 0; }));
  }
}

// A few new sounds started together while the output is fine run at the
// ordinary weight, on the Heard threads, whatever Start threads are there
// and however many Heard threads are busy with heard sounds: none waits for
// the CPU that a busy machine gives a thread at the lower weight. Each
// takes several turns: its open, then its first fill.
TEST(DecodePool, StartsMadeTogetherRunAtTheOrdinaryWeight) {
  const std::size_t n = DecodePool::max_threads();
  DecodePool pool;
  // Start threads made while the output was short, now idle.
  pool.output_fine_until(Clock::now());
  {
    Counts warm;
    for (std::size_t i = 0; i < 2 * n; ++i) ASSERT_TRUE(pool.submit(std::make_unique<BusyJob>(warm, 1)));
    ASSERT_TRUE(eventually([&] { return warm.done.load() == static_cast<int>(2 * n); }));
  }
  pool.output_fine_until(Clock::now() + std::chrono::hours(1));
  for (std::size_t busy_heard = 0; busy_heard < n; busy_heard += std::max<std::size_t>(1, n - 1)) {
    Counts held;
    Gate gate;
    ASSERT_NO_FATAL_FAILURE(
        hold_threads(pool, held, gate, busy_heard, std::chrono::nanoseconds(std::chrono::seconds(5))));
    for (std::size_t together = 1; together < n; ++together) {
      for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(testing::Message() << busy_heard << " Heard threads busy, " << together
                                        << " started together, round " << round);
        ThreadNames names;
        for (std::size_t i = 0; i < together; ++i)
          ASSERT_TRUE(pool.submit(std::make_unique<NamedJob>(names, 3)));
        ASSERT_TRUE(eventually([&] { return names.done.load() == static_cast<int>(together); }));
        EXPECT_EQ(names.count("velk-audio-new"), 0u) << names.all();
        EXPECT_EQ(names.count("velk-audio-dec"), 3 * together) << names.all();
      }
    }
    gate.open();
    ASSERT_TRUE(eventually([&] { return held.done.load() == static_cast<int>(busy_heard); }));
  }
  EXPECT_TRUE(eventually([&] { return pool.jobs() == 0; }));
}

// A burst of new jobs that hold their threads: while the output is fine,
// they run on every Heard thread and no Start thread; from the
// moment the output is short, on the Start threads alone.
TEST(DecodePool, HeardThreadsTakeNewJobsOnlyWhileTheOutputIsFine) {
  const std::size_t n = DecodePool::max_threads();
  Counts held;
  Gate gate;
  DecodePool pool;
  for (std::size_t i = 0; i < 4 * n; ++i) ASSERT_TRUE(pool.submit(std::make_unique<HeldJob>(held, gate)));
  ASSERT_TRUE(eventually([&] { return held.running.load() == static_cast<int>(n); })) << held.running.load();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(held.running.load(), static_cast<int>(n));
  gate.open();
  ASSERT_TRUE(eventually([&] { return held.done.load() == static_cast<int>(4 * n); }));

  Counts later;
  Gate later_gate;
  pool.output_fine_until(Clock::now());
  for (std::size_t i = 0; i < 4 * n; ++i)
    ASSERT_TRUE(pool.submit(std::make_unique<HeldJob>(later, later_gate)));
  ASSERT_TRUE(eventually([&] { return later.running.load() == static_cast<int>(n); }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(later.running.load(), static_cast<int>(n));
  later_gate.open();
  EXPECT_TRUE(eventually([&] { return later.done.load() == static_cast<int>(4 * n); }));
  EXPECT_TRUE(eventually([&] { return pool.jobs() == 0; }));
}

// What one job of the drop grid below saw: kept by the test, as the pool
// deletes the job.
struct DropRecord {
  std::atomic<bool> dropped{false};
  std::atomic<int> runs{0};
  std::atomic<int> runs_dropped{0};  // turns begun after the job was dropped
  std::atomic<int> deleted{0};
};

class DropJob final : public DecodeJob {
 public:
  DropJob(DropRecord& record, std::optional<std::chrono::nanoseconds> dry_in, bool heard)
      : record_(record), dry_in_(dry_in), heard_(heard) {}
  ~DropJob() override { ++record_.deleted; }
  Turn run() override {
    if (record_.dropped.load()) ++record_.runs_dropped;
    ++record_.runs;
    return Turn::Done;
  }
  bool dropped() const override { return record_.dropped.load(); }
  std::optional<std::chrono::nanoseconds> runs_dry_in() const override { return dry_in_; }
  bool heard() const override { return heard_; }

 private:
  DropRecord& record_;
  std::optional<std::chrono::nanoseconds> dry_in_;
  bool heard_;
};

// The pool's rule for dropped jobs, over a grid of storms: however many jobs
// wait (1 to 256), of whatever kind (new, ready, in use, a mix), whichever of
// them are dropped, and whether the threads come back to the queue at once
// or after the pool's periodic look through every job waiting, a job dropped
// while it waits is deleted without its turn; every other job has its one
// turn; every job is deleted. The jobs are dropped while every thread of
// both crews is held, with the jobs already placed in their order (a thread
// of each crew took a job after they came, then was held again).
TEST(DecodePool, AJobDroppedWhileItWaitsNeverHasItsTurn) {
  const std::size_t n = DecodePool::max_threads();
  const std::size_t all_threads = DecodePool::max_shared_threads();
  const std::size_t heard_threads = all_threads - n;
  enum class Kind : std::uint8_t { New, Ready, InUse, Mixed };
  enum class Pattern : std::uint8_t { None, All, Odd, First, Last, FirstHalf };
  auto is_dropped = [](Pattern p, std::size_t i, std::size_t count) {
    switch (p) {
      case Pattern::None:
        return false;
      case Pattern::All:
        return true;
      case Pattern::Odd:
        return i % 2 == 1;
      case Pattern::First:
        return i == 0;
      case Pattern::Last:
        return i + 1 == count;
      case Pattern::FirstHalf:
        return i < count / 2;
    }
    return false;
  };
  DecodePool pool;
  pool.output_fine_until(Clock::now());  // the crews keep to their own work
  const std::chrono::nanoseconds later = std::chrono::seconds(10);
  for (const std::size_t count : {1u, 2u, 3u, 8u, 63u, 256u}) {
    for (const Kind kind : {Kind::New, Kind::Ready, Kind::InUse, Kind::Mixed}) {
      for (const Pattern pattern :
           {Pattern::None, Pattern::All, Pattern::Odd, Pattern::First, Pattern::Last, Pattern::FirstHalf}) {
        for (const milliseconds pause : {milliseconds(0), milliseconds(4)}) {
          SCOPED_TRACE(testing::Message()
                       << count << " jobs, kind " << static_cast<int>(kind) << ", pattern "
                       << static_cast<int>(pattern) << ", pause " << pause.count() << " ms");
          // Every thread held: one of each crew on `first`, the rest on `rest`.
          Counts held;
          Gate first;
          Gate rest;
          Gate traps_gate;
          for (std::size_t i = 0; i < heard_threads; ++i)
            ASSERT_TRUE(pool.submit(std::make_unique<HeldJob>(held, i == 0 ? first : rest, later)));
          ASSERT_TRUE(eventually([&] { return held.running.load() == static_cast<int>(heard_threads); }));
          for (std::size_t i = 0; i < n; ++i)
            ASSERT_TRUE(pool.submit(std::make_unique<HeldJob>(held, i == 0 ? first : rest)));
          ASSERT_TRUE(eventually([&] { return held.running.load() == static_cast<int>(all_threads); }));
          // What each crew takes first once `first` opens: a Heard thread the
          // job in use that runs dry soonest or, when the new jobs' share is
          // due, the oldest new job; a Start thread the oldest new job.
          Counts traps;
          ASSERT_TRUE(pool.submit(std::make_unique<HeldJob>(traps, traps_gate, milliseconds(1))));
          ASSERT_TRUE(pool.submit(std::make_unique<HeldJob>(traps, traps_gate)));
          ASSERT_TRUE(pool.submit(std::make_unique<HeldJob>(traps, traps_gate)));
          std::vector<DropRecord> records(count);
          for (std::size_t i = 0; i < count; ++i) {
            const Kind k = kind == Kind::Mixed ? static_cast<Kind>(i % 3) : kind;
            const auto dry_in =
                k == Kind::New ? std::nullopt : std::optional<std::chrono::nanoseconds>(later);
            ASSERT_TRUE(pool.submit(std::make_unique<DropJob>(records[i], dry_in, k == Kind::InUse)));
          }
          first.open();
          ASSERT_TRUE(eventually([&] { return traps.running.load() == 2; }));
          for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(records[i].runs.load(), 0) << "job " << i << " ran before the drops";
            if (is_dropped(pattern, i, count)) records[i].dropped = true;
          }
          std::this_thread::sleep_for(pause);
          rest.open();
          traps_gate.open();
          ASSERT_TRUE(eventually([&] {
            return std::all_of(records.begin(), records.end(),
                               [](const DropRecord& r) { return r.deleted > 0; });
          }));
          ASSERT_TRUE(eventually(
              [&] { return traps.done.load() == 3 && held.done.load() == static_cast<int>(all_threads); }));
          for (std::size_t i = 0; i < count; ++i) {
            const bool dropped = is_dropped(pattern, i, count);
            EXPECT_EQ(records[i].runs.load(), dropped ? 0 : 1) << "job " << i << (dropped ? ", dropped" : "");
            EXPECT_EQ(records[i].runs_dropped.load(), 0) << "job " << i;
            EXPECT_EQ(records[i].deleted.load(), 1) << "job " << i;
          }
        }
      }
    }
  }
  EXPECT_TRUE(eventually([&] { return pool.jobs() == 0; }));
}

// What a turn at shutdown shares with the test, which outlives the pool.
struct ShutdownTurn {
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  Gate writer;  // a live stream's writer, which never comes until opened
};

// A turn that lasts `lasts` (a thread a busy machine keeps from the CPU), or
// one that waits for its writer when `lasts` is not given.
class ShutdownJob final : public DecodeJob {
 public:
  ShutdownJob(std::shared_ptr<ShutdownTurn> turn, std::optional<Clock::duration> lasts)
      : turn_(std::move(turn)), lasts_(lasts) {}
  Turn run() override {
    turn_->started = true;
    if (lasts_) {
      std::this_thread::sleep_for(*lasts_);
    } else {
      turn_->writer.wait();
    }
    turn_->ended = true;
    return Turn::Done;
  }

 private:
  std::shared_ptr<ShutdownTurn> turn_;
  std::optional<Clock::duration> lasts_;
};

// The pool going while a thread is still in a turn: a shared thread's turn
// (which never waits for data) is waited for past the first wait and says
// nothing; a blocking job's thread waiting for its writer is said to wait
// for data after the first wait, and the pool goes without it.
TEST(DecodePool, ShutdownWaitsForSlowTurnsAndNamesOnlyThoseWaitingForData) {
  struct Case {
    const char* what;
    bool blocking;
    std::optional<Clock::duration> lasts;
    bool waited_for;  // the turn ended before the pool went
    Clock::duration at_least;
    Clock::duration under;
    const char* said;
  };
  const Case cases[] = {
      {"a shared turn kept from the CPU", false, DecodePool::kShutdownWait + milliseconds(800), true,
       DecodePool::kShutdownWait, DecodePool::kSlowTurnWait, ""},
      {"a blocking job waiting for its writer", true, std::nullopt, false, DecodePool::kShutdownWait,
       DecodePool::kShutdownWait + std::chrono::seconds(2),
       "1 audio decode threads still wait for data at shutdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto turn = std::make_shared<ShutdownTurn>();
    test::LogCapture log;
    auto pool = std::make_unique<DecodePool>();
    ASSERT_TRUE(pool->submit(std::make_unique<ShutdownJob>(turn, c.lasts), c.blocking));
    ASSERT_TRUE(eventually([&] { return turn->started.load(); }));
    const auto going = Clock::now();
    pool.reset();
    const auto took = Clock::now() - going;
    EXPECT_EQ(turn->ended.load(), c.waited_for);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.under);
    std::vector<std::string> warnings;
    for (const test::LogLine& line : log.take())
      if (line.level == LogLevel::Warn) warnings.push_back(line.message);
    if (*c.said == '\0') {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.said});
    }
    turn->writer.open();
  }
}

// [SECTION] Sounds on the pool

// A WAV in memory whose reads are counted, and held at the first one while
// `hold` is set.
class WatchedSource final : public AudioByteSource {
 public:
  WatchedSource(std::shared_ptr<const std::vector<std::uint8_t>> bytes, Gate* hold)
      : inner_(std::move(bytes)), hold_(hold) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (reads.fetch_add(1) == 0 && hold_ != nullptr) {
      entered.store(true);
      hold_->wait();
    }
    return inner_.read(buffer);
  }
  Result<std::uint64_t> seek(SeekFrom target) override { return inner_.seek(target); }

  std::atomic<int> reads{0};
  std::atomic<bool> entered{false};

 private:
  MemoryAudioSource inner_;
  Gate* hold_;
};

std::shared_ptr<const std::vector<std::uint8_t>> tone_wav() {
  using namespace audio_test;
  return std::make_shared<const std::vector<std::uint8_t>>(wav_bytes(sine(440, 48000)));
}

SoundOpen sound_open(std::shared_ptr<AudioByteSource> bytes) {
  return {std::move(bytes),
          [](std::shared_ptr<AudioByteSource> b) { return open_sound_decoder(std::move(b)); }};
}

// A script that plays one slot again and again: each play replaces the one
// before before the mixer took it, and only the sounds a thread had begun on
// are read at all; the rest are dropped unopened.
TEST(SoundsOnThePool, ASoundReplacedBeforeItsTurnIsNeverRead) {
  AudioEngine engine(AudioOutputKind::Manual);
  // A busy machine: every thread that takes a sound waits a while before it
  // opens it, and by then the next play has replaced it.
  engine.hold_decode_threads(milliseconds(20));
  const auto wav = tone_wav();
  std::vector<std::shared_ptr<WatchedSource>> sources;
  std::shared_ptr<VoiceControl> last;
  for (int i = 0; i < 2000; ++i) {
    auto source = std::make_shared<WatchedSource>(wav, nullptr);
    sources.push_back(source);
    auto started =
        engine.start(sound_open(source), VoiceStart{0.0f, 0.0f, 0, last}, false, "play audio stream 4096");
    ASSERT_TRUE(started) << started.error().message();
    last = *started;
  }
  // The last one plays (its job stays, parked with a full feed); the others
  // were dropped unread (a few more only if this thread was kept from the
  // CPU longer than the hold between plays).
  ASSERT_TRUE(eventually([&] { return sources.back()->reads > 0 && engine.stats().decode_jobs <= 1; }));
  const auto read = std::count_if(sources.begin(), sources.end(), [](const auto& s) { return s->reads > 0; });
  EXPECT_LE(read, 10) << "of 2000";
  EXPECT_LE(engine.stats().pool_threads, AudioEngine::max_decode_threads());
}

// A sound dropped while its open waits in a read: it reads nothing more and
// reports no error.
TEST(SoundsOnThePool, AnOpenUnderWayStopsAtItsNextRead) {
  test::LogCapture log;
  AudioEngine engine(AudioOutputKind::Manual);
  Gate gate;
  auto held = std::make_shared<WatchedSource>(tone_wav(), &gate);
  auto first = engine.start(sound_open(held), {}, false, "play audio stream 4096 (held)");
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return held->entered.load(); }));
  // Its replacement drops it (the mixer had not taken it).
  auto second = engine.start(sound_open(std::make_shared<WatchedSource>(tone_wav(), nullptr)),
                             VoiceStart{0.0f, 0.0f, 0, *first}, false, "play audio stream 4096");
  ASSERT_TRUE(second);
  gate.open();
  ASSERT_TRUE(eventually([&] { return engine.stats().decode_jobs <= 1; }));
  EXPECT_EQ(held->reads.load(), 1);
  for (const std::string& m : log.messages()) EXPECT_EQ(m.find("(held)"), std::string::npos) << m;
}

// The game folder's files, with their opens counted.
class CountingFs final : public test::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  StorageResult<std::unique_ptr<HostFile>> open(std::string_view path) override {
    ++opens;
    return ForwardingFs::open(path);
  }

  std::atomic<std::size_t> opens{0};
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// 64 slots of a loose sound file (not in a pack) played at once on a busy
// machine: a play waiting for its turn holds no descriptor of its file (it is
// opened at the sound's first turn on the pool); played again before that
// turn, the first sounds are dropped without their files ever being opened.
TEST(SoundsOnThePool, APlayWaitingForItsTurnHoldsNoDescriptor) {
  test::GameDir game(".title \"t\"\nmain:\n ret\n");
  const auto wav = tone_wav();
  std::filesystem::create_directories(game.path() / "sound");
  {
    std::ofstream out(game.path() / "sound" / "se.wav", std::ios::binary);
    out.write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
  }
  auto files = std::make_shared<CountingFs>(game.path());
  auto vfs = Vfs::load_packs(files, Nls::UTF8);
  ASSERT_TRUE(vfs) << vfs.error().message();
  auto backend = AudioEngineBackend::create({.output = AudioOutputKind::Manual});
  AudioEngine& engine = *AudioEngineBackend::engine_of(*backend);
  constexpr std::uint32_t kSlots = 64;
  for (std::uint32_t id = 0; id < kSlots; ++id)
    ASSERT_TRUE(backend->load(4096 + id, SoundSource::path("sound/se.wav"), *vfs));
  // Every thread that takes a sound waits this long before it opens it.
  engine.hold_decode_threads(milliseconds(100));
  const std::size_t before = open_descriptors();
  const std::size_t opens_before = files->opens.load();
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t id = 0; id < kSlots; ++id)
      ASSERT_TRUE(backend->play(4096 + id, PlayParams{1.0f, 0.0f, false}, AudioDuration::zero(), *vfs));
  }
  // At most the sounds the threads took opened (none unless this thread was
  // kept from the CPU for the hold).
  EXPECT_LE(open_descriptors(), before + DecodePool::max_shared_threads());
  // The second round's sounds open their files; the first round's never do
  // (but those a thread had taken before they were replaced).
  ASSERT_TRUE(eventually([&] { return files->opens.load() >= opens_before + kSlots; }));
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_LE(files->opens.load(), opens_before + kSlots + DecodePool::max_shared_threads());
}

// A loose sound file deleted between its play and its sound's first turn
// (when it is opened) is named as missing, not called damaged, and nothing is
// heard; one deleted and written again in that time plays, with no error.
TEST(SoundsOnThePool, ALooseFileGoneAtItsFirstTurnIsNamedAsMissing) {
  struct Case {
    const char* name;
    bool written_again;
  };
  for (const Case c : {Case{"deleted", false}, Case{"deleted and written again", true}}) {
    SCOPED_TRACE(c.name);
    test::GameDir game(".title \"t\"\nmain:\n ret\n");
    const auto wav = tone_wav();
    const auto file = game.path() / "sound" / "se.wav";
    auto write = [&] {
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
    };
    std::filesystem::create_directories(file.parent_path());
    write();
    auto vfs = Vfs::load_packs(std::make_shared<test::ForwardingFs>(game.path()), Nls::UTF8);
    ASSERT_TRUE(vfs) << vfs.error().message();
    auto backend = AudioEngineBackend::create({.output = AudioOutputKind::Manual});
    AudioEngine& engine = *AudioEngineBackend::engine_of(*backend);
    ASSERT_TRUE(backend->load(4096, SoundSource::path("sound/se.wav"), *vfs));
    test::LogCapture log;
    // The sound's first turn comes well after the file is gone.
    engine.hold_decode_threads(milliseconds(300));
    ASSERT_TRUE(backend->play(4096, PlayParams{1.0f, 0.0f, false}, AudioDuration::zero(), *vfs));
    std::filesystem::remove(file);
    if (c.written_again) write();
    std::vector<float> out(2 * 480);
    bool heard = false;
    ASSERT_TRUE(eventually([&] {
      engine.render(out);
      heard = heard || std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; });
      return heard || !backend->is_playing(4096);
    }));
    std::vector<std::string> messages;
    for (const std::string& m : log.messages()) {
      if (m.starts_with("play audio stream")) messages.push_back(m);
    }
    EXPECT_EQ(heard, c.written_again);
    if (c.written_again) {
      EXPECT_TRUE(messages.empty()) << ::testing::PrintToString(messages);
      continue;
    }
    ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
    EXPECT_TRUE(
        messages[0].starts_with("play audio stream 4096 (sound/se.wav): open audio stream from vfs: open "))
        << messages[0];
    EXPECT_NE(messages[0].find("se.wav: NotFound"), std::string::npos) << messages[0];
  }
}

class FailingDecoder final : public SoundDecoder {
 public:
  Result<bool> decode(std::vector<float>&) override { return fail("audio resampler: Invalid argument"); }
  Result<void> rewind() override { return {}; }
};

// An error of the decoding is logged as the open path's are, with the
// sound's id and path, and the sound ends unheard.
TEST(SoundsOnThePool, ADecodeErrorNamesItsSound) {
  test::LogCapture log;
  AudioEngine engine(AudioOutputKind::Manual);
  SoundOpen open{std::make_shared<MemoryAudioSource>(tone_wav()),
                 [](std::shared_ptr<AudioByteSource>) -> Result<std::unique_ptr<SoundDecoder>> {
                   return std::make_unique<FailingDecoder>();
                 }};
  auto started = engine.start(std::move(open), {}, false, "play audio stream 4101 (sound/big.wav)");
  ASSERT_TRUE(started);
  std::vector<float> out(2 * 480);
  ASSERT_TRUE(eventually([&] {
    engine.render(out);
    return !(*started)->is_playing();
  }));
  const auto messages = log.messages();
  EXPECT_NE(
      std::find(messages.begin(), messages.end(),
                "play audio stream 4101 (sound/big.wav): decode audio: audio resampler: Invalid argument"),
      messages.end())
      << ::testing::PrintToString(messages);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
}

}  // namespace
}  // namespace velk
