#include "velk_audio/decode_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"
#include "velk_audio/decode_order.hpp"

namespace velk {

namespace {

constexpr const char* kLogTarget = "velk::velk_audio::decode_pool";
// After a thread could not be made, the launcher tries again this much later.
constexpr auto kRetryWait = std::chrono::milliseconds(50);
// The launcher looks again this often even when nothing woke it.
constexpr auto kLauncherLook = std::chrono::seconds(1);
// A blocking job's thread looks again this often while parked (a safety net:
// resume() wakes it).
constexpr auto kParkedLook = std::chrono::milliseconds(500);
// Jobs waiting whose sound was dropped are let go at most this long after the
// drop (at a thread's next take).
constexpr auto kDropLookEvery = std::chrono::milliseconds(2);

// A list of jobs linked through their next_, oldest first (the pool's
// DecodePoolState links and unlinks them).
struct JobList {
  DecodeJob* head = nullptr;
  DecodeJob* tail = nullptr;

  bool empty() const { return head == nullptr; }
};

using Crew = DecodeOrder::Crew;

// A thread of the pool runs as a batch thread: it gets its fair share of the
// CPU, but a busy machine does not hand it the CPU of the thread that woke it
// at the moment of the wake-up. That thread is the VM thread inside a script
// step (a start) or the output thread (room in a feed), and neither should
// wait for a decoder. Where the system refuses, the thread stays as it was.
// Answers whether the system would have let it take real time.
bool run_as_batch() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  const bool real_time = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  param.sched_priority = 0;
  // Never left in real time by the probe.
  if (pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) != 0)
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
  return real_time;
}

// A thread of the pool that may not take real time makes way (see
// DecodePool::make_way) before its next turn once the pool is told to, once.
struct MakeWay {
  bool refused = false;  // real time: the output thread runs in the ordinary class
  bool made = false;

  void before_turn(const std::atomic<bool>& asked) {
    if (!refused || made || !asked.load(std::memory_order_relaxed)) return;
    made = true;
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), DecodePool::kMakeWayNice);
  }
};

}  // namespace

// Shared with the threads, which are detached: a blocking job's thread may
// still wait in a read of a live stream when the pool goes.
//
// A submitter or a resumer (the VM thread, the main thread, the output
// thread) touches only atomics: it pushes its job onto `incoming` and wakes
// a thread, or the launcher when none is idle. It never takes a lock that a
// thread of the pool, which a busy machine may keep from the CPU, could hold.
//
// Each crew's `waiting` counts a job of its kind before it is pushed and
// uncounts it after it is taken, so it never falls below the jobs in the
// queue and never wraps. A job's kind is first guessed from how it came (a
// submit is new, a resume is in use) and set when it is placed.
struct DecodePoolState {
  explicit DecodePoolState(std::size_t max) : max_threads(max) {}

  // A crew of shared threads (see DecodeOrder).
  struct CrewState {
    std::atomic<std::size_t> waiting{0};   // jobs of its kind in `incoming` or `order`
    std::atomic<std::size_t> idle{0};      // threads asleep on `work`
    std::atomic<std::size_t> starting{0};  // threads made that have not looked for a job yet
    std::atomic<std::size_t> live{0};      // threads alive: at most max_threads
    WakeWord work;                         // its threads sleep on it
  };

  const std::size_t max_threads;
  std::atomic<DecodeJob*> incoming{nullptr};           // to run, newest first
  std::atomic<DecodeJob*> blocking_incoming{nullptr};  // blocking jobs not begun, newest first
  std::atomic<std::size_t> blocking_waiting{0};        // blocking jobs without their thread
  CrewState heard;                                     // Crew::Heard
  CrewState start;                                     // Crew::Start
  // See DecodePool::output_fine_until (steady clock, ns since its epoch).
  std::atomic<std::int64_t> output_fine_until{std::numeric_limits<std::int64_t>::max()};
  std::atomic<std::size_t> blocking_live{0};  // blocking jobs' threads alive
  std::atomic<std::size_t> busy{0};           // threads inside a turn
  std::atomic<std::size_t> blocking_busy{0};  // of those, blocking jobs' threads
  std::atomic<std::size_t> jobs{0};           // submitted and not deleted
  std::atomic<bool> stop{false};
  std::atomic<bool> make_way{false};  // see DecodePool::make_way
  WakeWord grow;                      // the launcher sleeps on it
  WakeWord resumed;                   // parked blocking jobs' threads sleep on it

  // The shared threads' side only.
  std::mutex mutex;
  DecodeOrder order;
  std::chrono::steady_clock::time_point next_drop_look{};  // see take_locked
  std::condition_variable gone;

  // The launcher's own.
  JobList blocking_queue;

  std::once_flag launcher_made;
  std::thread launcher;  // written once, by the call_once

  ~DecodePoolState() {
    drop_waiting();
    drop(blocking_queue);
    drop(reversed(blocking_incoming.exchange(nullptr)));
  }

  CrewState& of(Crew crew) { return crew == Crew::Heard ? heard : start; }

  // [SECTION] Lists and stacks of jobs

  static void append(JobList& list, DecodeJob* job) {
    job->next_ = nullptr;
    if (list.tail != nullptr) {
      list.tail->next_ = job;
    } else {
      list.head = job;
    }
    list.tail = job;
  }
  static void push_front(JobList& list, DecodeJob* job) {
    job->next_ = list.head;
    list.head = job;
    if (list.tail == nullptr) list.tail = job;
  }
  static DecodeJob* pop(JobList& list) {
    DecodeJob* job = list.head;
    if (job == nullptr) return nullptr;
    list.head = job->next_;
    if (list.head == nullptr) list.tail = nullptr;
    job->next_ = nullptr;
    return job;
  }
  // A stack taken whole (newest first), oldest first.
  static JobList reversed(DecodeJob* newest) {
    JobList list;
    while (newest != nullptr) {
      push_front(list, std::exchange(newest, newest->next_));
    }
    return list;
  }
  static void push(std::atomic<DecodeJob*>& stack, DecodeJob* job) {
    job->next_ = stack.load(std::memory_order_relaxed);
    while (
        !stack.compare_exchange_weak(job->next_, job, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

  void drop(JobList list) {
    while (DecodeJob* job = pop(list)) finish(job);
  }
  // Every job waiting for a turn of a shared thread is dropped.
  void drop_waiting() {
    order.take_all([&](DecodeJob* job) { finish(job); });
    drop(reversed(incoming.exchange(nullptr)));
  }

  void finish(DecodeJob* job) {
    delete job;  // what the job holds (a decoder, a file) goes here
    jobs.fetch_sub(1);
  }

  // [SECTION] Shared threads

  // Whether the output holds more than half of its queue now (see
  // DecodePool::output_fine_until). The clock is read here, after the jobs
  // were seen: a time read before them could predate the output's account of
  // being short.
  bool output_fine() const {
    const auto now = std::chrono::steady_clock::now();
    return now.time_since_epoch().count() < output_fine_until.load(std::memory_order_relaxed);
  }

  // How long from `now` the output's last account says it is fine (at least
  // a millisecond, at most kIdleLinger).
  std::chrono::nanoseconds until_output_short(std::chrono::steady_clock::time_point now) const {
    const std::int64_t left =
        output_fine_until.load(std::memory_order_relaxed) - now.time_since_epoch().count();
    const std::chrono::nanoseconds linger = DecodePool::kIdleLinger;
    return std::clamp(std::chrono::nanoseconds(left), std::chrono::nanoseconds(std::chrono::milliseconds(1)),
                      linger);
  }

  // Threads of `crew` still wanted for the jobs of its kind waiting (new
  // ones count for the Heard crew while the output is fine, and for the Start
  // crew only while the output is short: `fine`), within the ceiling.
  std::size_t wanted(Crew crew, bool fine) {
    CrewState& c = of(crew);
    const std::size_t supply = c.idle.load() + c.starting.load();
    std::size_t jobs_waiting = c.waiting.load();
    if (crew == Crew::Heard && fine) jobs_waiting += start.waiting.load();
    if (crew == Crew::Start && fine) jobs_waiting = 0;
    const std::size_t want = jobs_waiting > supply ? jobs_waiting - supply : 0;
    const std::size_t alive = c.live.load();
    return std::min(want, alive < max_threads ? max_threads - alive : 0);
  }
  std::size_t wanted(bool fine) { return wanted(Crew::Heard, fine) + wanted(Crew::Start, fine); }
  std::size_t wanted() { return wanted(output_fine()); }

  // The thread a job of this kind wakes: a job in use a Heard thread; a new
  // one a Heard thread while the output is fine (it runs at the ordinary
  // weight), else a Start thread. The clock is read once.
  void wake_for(Crew kind) {
    const bool fine = output_fine();
    CrewState& c = kind == Crew::Start && fine ? heard : of(kind);
    c.work.wake(1, c.idle.load() > 0);
    if (wanted(fine) > 0) grow.wake(1);
  }

  // A job to run on a shared thread (submitted, resumed): counted, then
  // published, then a thread woken.
  void ready(DecodeJob* job) {
    const Crew kind = guess(job);
    job->guessed_in_use_ = kind == Crew::Heard;
    of(kind).waiting.fetch_add(1);
    push(incoming, job);
    wake_for(kind);
  }

  // A job's kind as it comes: resumed, or with its first frames there, it is
  // in use. (Placed later, it may have come into use since.)
  static Crew guess(const DecodeJob* job) {
    return job->refill_ || (job->runs_dry_in() && job->heard()) ? Crew::Heard : Crew::Start;
  }

  // A job waiting for its turn goes where its order puts it (see
  // DecodeOrder): in use, by when its output runs out (a resumed one with the
  // refills); else with the new ones. Answers its kind. Under the lock.
  Crew place(DecodeJob* job, std::chrono::steady_clock::time_point now) {
    const bool refill = std::exchange(job->refill_, false);
    const auto left = job->runs_dry_in();
    if (!left) {
      order.add_new(job);
      return Crew::Start;
    }
    if (!job->heard()) {
      order.add_ready(job, now + *left);
      return Crew::Start;
    }
    order.add_in_use(job, now + *left, refill);
    return Crew::Heard;
  }

  // What a thread's look for a job found.
  struct Taken {
    DecodeJob* job = nullptr;
    // A Start thread left new sounds' work to the Heard threads: it looks
    // again when the output's account runs out.
    bool stood_down = false;
  };

  // The job a thread of `crew` runs next, or null (see DecodeOrder). Jobs
  // waiting whose sound was dropped are moved into `gone`, to be deleted by
  // the caller outside the lock: each holds a decoder, a feed and maybe a
  // file, and a storm of starts could otherwise leave many of them waiting.
  Taken take(Crew crew, JobList& gone) {
    std::optional<Crew> moved;
    bool new_left = false;
    const Taken taken = take_locked(crew, gone, moved, new_left);
    // A job that turned out to be of the other kind: that crew is told.
    if (moved) wake_for(*moved);
    // New sounds' work this crew leaves to the other: the other is told.
    if (new_left) wake_for(Crew::Start);
    return taken;
  }

  Taken take_locked(Crew crew, JobList& gone, std::optional<Crew>& moved, bool& new_left) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    for (JobList fresh = reversed(incoming.exchange(nullptr, std::memory_order_acquire));
         DecodeJob* job = pop(fresh);) {
      // The kind ready() counted it as.
      const Crew guessed = job->guessed_in_use_ ? Crew::Heard : Crew::Start;
      if (job->dropped()) {
        job->refill_ = false;
        append(gone, job);
        of(guessed).waiting.fetch_sub(1);
        continue;
      }
      if (const Crew kind = place(job, now); kind != guessed) {
        of(kind).waiting.fetch_add(1);
        of(guessed).waiting.fetch_sub(1);
        if (kind != crew) moved = kind;
      }
    }
    // The look through every job waiting is not made at each take: with a
    // storm's hundreds of new sounds waiting it was most of a take's time,
    // and under the lock that every thread's take waits for. In between, the
    // job taken is looked at alone (below).
    if (now >= next_drop_look) {
      next_drop_look = now + kDropLookEvery;
      const std::size_t start_before = order.start_jobs();
      const std::size_t in_use_before = order.jobs_in_use();
      order.take_dropped([&](DecodeJob* job) { append(gone, job); });
      start.waiting.fetch_sub(start_before - order.start_jobs());
      heard.waiting.fetch_sub(in_use_before - order.jobs_in_use());
    }
    const std::size_t start_waiting = order.start_jobs();
    // While the output is fine new sounds' work is the Heard threads' alone:
    // a sound started with others waits for a thread at the ordinary weight,
    // never for the CPU a busy machine gives a Start thread at the lower one
    // (the last of a scene's sounds to be heard would be the one a Start
    // thread held).
    const bool fine = output_fine();
    Taken taken;
    taken.stood_down = crew == Crew::Start && fine && start_waiting > 0;
    while (!taken.stood_down) {
      const std::size_t start_before = order.start_jobs();
      taken.job = order.take(crew, now, fine);
      if (taken.job == nullptr) break;
      of(order.start_jobs() < start_before ? Crew::Start : Crew::Heard).waiting.fetch_sub(1);
      if (!taken.job->dropped()) break;
      // Dropped since the last look: deleted without its turn, as there.
      append(gone, taken.job);
      taken.job = nullptr;
    }
    // New sounds' work still waiting that the other crew is to take.
    new_left = order.start_jobs() > 0 && (crew == Crew::Start) == fine;
    return taken;
  }

  // A job with more to do waits for its next turn in its order; a job that
  // came into use goes to the Heard threads.
  void again(DecodeJob* job) {
    const auto now = std::chrono::steady_clock::now();
    Crew kind;
    {
      std::lock_guard lock(mutex);
      kind = place(job, now);
      of(kind).waiting.fetch_add(1);
    }
    wake_for(kind);
  }

  static void worker(std::shared_ptr<DecodePoolState> s, Crew crew) {
    pthread_setname_np(pthread_self(), crew == Crew::Heard ? "velk-audio-dec" : "velk-audio-new");
    // Only the new sounds' work makes way (see DecodePool::make_way).
    MakeWay way{.refused = !run_as_batch() && crew == Crew::Start};
    CrewState& c = s->of(crew);
    c.starting.fetch_sub(1);
    bool lingered = false;
    while (!s->stop.load()) {
      const std::uint32_t seen = c.work.seen();
      JobList gone;
      const Taken taken = s->take(crew, gone);
      DecodeJob* job = taken.job;
      s->drop(gone);
      if (job != nullptr) {
        way.before_turn(s->make_way);
        s->busy.fetch_add(1);
        const DecodeJob::Turn turn = job->run();
        s->busy.fetch_sub(1);
        if (turn == DecodeJob::Turn::Again) s->again(job);
        if (turn == DecodeJob::Turn::Done) s->finish(job);
        // Parked: whoever resumes it owns it now.
        lingered = false;
        continue;
      }
      if (lingered) break;
      c.idle.fetch_add(1);
      const auto asleep = std::chrono::steady_clock::now();
      c.work.sleep(seen, taken.stood_down ? s->until_output_short(asleep) : DecodePool::kIdleLinger);
      c.idle.fetch_sub(1);
      // Without work for a while: one more look, then it leaves.
      lingered = std::chrono::steady_clock::now() - asleep >= DecodePool::kIdleLinger;
    }
    {
      std::lock_guard lock(s->mutex);
      c.live.fetch_sub(1);
    }
    s->gone.notify_all();
    if (s->wanted() > 0) s->grow.wake(1);  // a job came as it left
  }

  // Makes the shared threads the waiting jobs want, within each crew's
  // ceiling (the launcher's).
  void grow_shared(const std::shared_ptr<DecodePoolState>& self) {
    for (const Crew crew : {Crew::Heard, Crew::Start}) {
      CrewState& c = of(crew);
      const std::size_t n = wanted(crew, output_fine());
      if (n == 0) continue;
      c.starting.fetch_add(n);
      c.live.fetch_add(n);
      for (std::size_t i = 0; i < n; ++i) {
        try {
          std::thread(worker, self, crew).detach();
        } catch (const std::system_error& e) {
          VELK_WARN_REPEATED(kLogTarget, "cannot start an audio decode thread: {}", e.what());
          c.starting.fetch_sub(n - i);
          c.live.fetch_sub(n - i);
          // The jobs wait for a thread that is free, or for the next try.
          std::this_thread::sleep_for(kRetryWait);
          return;
        }
      }
    }
  }

  // [SECTION] Blocking jobs' threads

  static void own_thread(std::shared_ptr<DecodePoolState> s, DecodeJob* job) {
    pthread_setname_np(pthread_self(), "velk-audio-strm");
    // A heard sound's decoding (a movie's soundtrack): it never makes way.
    run_as_batch();
    for (;;) {
      s->busy.fetch_add(1);
      s->blocking_busy.fetch_add(1);
      const DecodeJob::Turn turn = job->run();
      s->blocking_busy.fetch_sub(1);
      s->busy.fetch_sub(1);
      if (turn == DecodeJob::Turn::Done) break;
      if (turn == DecodeJob::Turn::Again) continue;
      for (;;) {
        const std::uint32_t seen = s->resumed.seen();
        if (job->resumed_.exchange(false)) break;
        s->resumed.sleep(seen, kParkedLook);
      }
    }
    s->finish(job);
    {
      std::lock_guard lock(s->mutex);
      s->blocking_live.fetch_sub(1);
    }
    s->gone.notify_all();
    if (s->blocking_waiting.load() > 0) s->grow.wake(1);
  }

  // Gives blocking jobs their threads, within their ceiling (the launcher's).
  void start_blocking(const std::shared_ptr<DecodePoolState>& self) {
    for (JobList newest = reversed(blocking_incoming.exchange(nullptr, std::memory_order_acquire));
         DecodeJob* job = pop(newest);) {
      append(blocking_queue, job);
    }
    while (!blocking_queue.empty() && blocking_live.load() < DecodePool::kMaxBlockingThreads) {
      // Taken off the queue before its thread is made: that thread may run
      // the job to its end and delete it before this one goes on.
      DecodeJob* job = pop(blocking_queue);
      blocking_live.fetch_add(1);
      try {
        std::thread(own_thread, self, job).detach();
      } catch (const std::system_error& e) {
        VELK_WARN_REPEATED(kLogTarget, "cannot start an audio stream thread: {}", e.what());
        blocking_live.fetch_sub(1);
        push_front(blocking_queue, job);  // first again at the next try
        std::this_thread::sleep_for(kRetryWait);
        return;
      }
      blocking_waiting.fetch_sub(1);
    }
  }

  // [SECTION] The launcher

  static void launch(std::shared_ptr<DecodePoolState> s) {
    pthread_setname_np(pthread_self(), "velk-audio-pool");
    run_as_batch();
    while (!s->stop.load()) {
      const std::uint32_t seen = s->grow.seen();
      s->grow_shared(s);
      s->start_blocking(s);
      const bool blocked_wait =
          s->blocking_waiting.load() > 0 && s->blocking_live.load() < DecodePool::kMaxBlockingThreads;
      // New sounds' work left to the Heard threads becomes the Start threads'
      // when the output's account runs out: then they may be wanted.
      std::chrono::nanoseconds look = kLauncherLook;
      if (s->start.waiting.load() > 0)
        look = std::min(look, s->until_output_short(std::chrono::steady_clock::now()));
      if (s->wanted() == 0 && !blocked_wait) s->grow.sleep(seen, look);
    }
  }
};

void DecodeJob::resume() {
  DecodePoolState& s = *pool_;
  if (!own_thread_) {
    refill_ = true;  // published with the job by ready()'s push
    s.ready(this);
    return;
  }
  // The job's thread may run it and delete it as soon as it sees this: the
  // wake-up goes through the pool's word, not the job's.
  resumed_.store(true);
  s.resumed.wake(INT_MAX);
}

std::size_t DecodePool::max_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, kMaxThreadsCeiling);
}

DecodePool::DecodePool() : state_(std::make_shared<DecodePoolState>(max_threads())) {}

DecodePool::~DecodePool() {
  DecodePoolState& s = *state_;
  s.stop.store(true);
  s.grow.wake(1);
  // The launcher is made by call_once (prepare or the first submit); none of
  // those runs any more.
  if (s.launcher.joinable()) s.launcher.join();
  s.heard.work.wake(INT_MAX);
  s.start.work.wake(INT_MAX);
  s.resumed.wake(INT_MAX);
  // Jobs not begun, or between turns, are dropped here; a thread runs no
  // turn after this.
  {
    std::lock_guard lock(s.mutex);
    s.drop_waiting();
  }
  s.drop(std::exchange(s.blocking_queue, {}));
  s.drop(DecodePoolState::reversed(s.blocking_incoming.exchange(nullptr)));
  std::unique_lock lock(s.mutex);
  const auto shared_left = [&] { return s.heard.live.load() == 0 && s.start.live.load() == 0; };
  if (s.gone.wait_for(lock, kShutdownWait, [&] { return shared_left() && s.blocking_live.load() == 0; }))
    return;
  // A shared thread's turn never waits for data: one still in it is kept
  // from the CPU (a busy machine, at the lower nice), and it is waited for
  // longer. Only a read that waits for its writer (a live stream) keeps a
  // blocking job's thread in its turn.
  s.gone.wait_for(lock, kSlowTurnWait - kShutdownWait, shared_left);
  if (const std::size_t waiting = s.blocking_busy.load(); waiting > 0)
    VELK_WARN(kLogTarget, "{} audio decode threads still wait for data at shutdown", waiting);
  if (const std::size_t decoding = s.heard.live.load() + s.start.live.load(); decoding > 0)
    VELK_WARN(kLogTarget, "{} audio decode threads still decode at shutdown", decoding);
}

bool DecodePool::make_launcher() {
  bool made = false;
  try {
    std::call_once(state_->launcher_made, [&] {
      state_->launcher = std::thread(DecodePoolState::launch, state_);
      made = true;
    });
  } catch (const std::system_error& e) {
    VELK_WARN(kLogTarget, "cannot start the audio decode launcher: {}", e.what());
    return false;
  }
  return made || state_->launcher.joinable();
}

void DecodePool::make_way() { state_->make_way.store(true); }

void DecodePool::output_fine_until(std::chrono::steady_clock::time_point until) {
  DecodePoolState& s = *state_;
  s.output_fine_until.store(until.time_since_epoch().count(), std::memory_order_relaxed);
  // Short now, with new sounds' work waiting: it is the Start threads' now.
  if (s.start.waiting.load(std::memory_order_relaxed) > 0 && until <= std::chrono::steady_clock::now())
    s.wake_for(DecodeOrder::Crew::Start);
}

void DecodePool::prepare() {
  if (!state_->stop.load()) make_launcher();
}

bool DecodePool::submit(std::unique_ptr<DecodeJob> job, bool blocking) {
  DecodePoolState& s = *state_;
  if (s.stop.load()) return false;
  // Not prepared: the first start makes the launcher (once).
  if (!make_launcher() && s.heard.live.load() + s.start.live.load() == 0) return false;
  DecodeJob* j = job.release();
  j->pool_ = &s;
  j->own_thread_ = blocking;
  s.jobs.fetch_add(1);
  if (blocking) {
    s.blocking_waiting.fetch_add(1);
    DecodePoolState::push(s.blocking_incoming, j);
    s.grow.wake(1);
    return true;
  }
  s.ready(j);
  return true;
}

std::size_t DecodePool::busy() const { return state_->busy.load(); }

std::size_t DecodePool::threads() const {
  return state_->heard.live.load() + state_->start.live.load() + state_->blocking_live.load();
}

std::size_t DecodePool::jobs() const { return state_->jobs.load(); }

}  // namespace velk
