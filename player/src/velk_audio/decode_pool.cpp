#include "velk_audio/decode_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/logger.hpp"
#include "velk_audio/wake_word.hpp"

namespace velk {

namespace {

constexpr const char* kLogTarget = "velk::velk_audio::decode_pool";
// After a thread could not be made, the launcher tries again this much later.
constexpr auto kRetryWait = std::chrono::milliseconds(50);
// The launcher looks again this often even when nothing woke it.
constexpr auto kLauncherLook = std::chrono::seconds(1);

}  // namespace

// Shared with the threads, which are detached: one may still wait in a read
// of a live stream when the pool goes.
//
// A submitter (the VM thread, the main thread) touches only atomics: it pushes
// its job onto `incoming` and wakes a thread, or the launcher when no thread
// is idle. It never takes a lock that a thread of the pool, which a busy
// machine may keep from the CPU, could hold.
struct DecodePoolState {
  struct Node {
    DecodePool::Job job;
    Node* next = nullptr;
  };

  std::atomic<Node*> incoming{nullptr};  // submitted, newest first
  std::atomic<std::size_t> waiting{0};   // submitted, not taken yet
  std::atomic<std::size_t> idle{0};      // threads asleep on `work`
  std::atomic<std::size_t> starting{0};  // threads made that have not looked for a job yet
  std::atomic<std::size_t> live{0};      // threads alive
  std::atomic<std::size_t> busy{0};      // jobs running
  std::atomic<bool> stop{false};
  WakeWord work;  // the threads sleep on it
  WakeWord grow;  // the launcher sleeps on it

  // The threads' side only.
  std::mutex mutex;
  std::deque<Node*> queue;  // taken from `incoming`, oldest first
  std::condition_variable gone;

  std::once_flag launcher_made;
  std::thread launcher;  // written once, by the call_once

  ~DecodePoolState() {
    for (Node* n : queue) delete n;
    for (Node* n = incoming.load(); n != nullptr;) delete std::exchange(n, n->next);
  }

  // Threads still wanted for the jobs waiting.
  std::size_t wanted() const {
    const std::size_t supply = idle.load() + starting.load();
    const std::size_t jobs = waiting.load();
    return jobs > supply ? jobs - supply : 0;
  }

  // The oldest job submitted, or null (for a thread).
  Node* take() {
    std::lock_guard lock(mutex);
    if (queue.empty()) {
      // `incoming` is newest first: each goes in front of the one after it.
      for (Node* n = incoming.exchange(nullptr, std::memory_order_acquire); n != nullptr;) {
        queue.push_front(std::exchange(n, n->next));
      }
    }
    if (queue.empty()) return nullptr;
    Node* n = queue.front();
    queue.pop_front();
    waiting.fetch_sub(1);
    return n;
  }
};

namespace {

// A thread of the pool runs as a batch thread: it gets its fair share of the
// CPU, but a busy machine does not hand it the CPU of the thread that woke it
// at the moment of the wake-up. That thread is the VM thread inside a script
// step (a start) or the output thread (room in a feed), and neither should
// wait for a decoder. Where the system refuses, the thread stays as it was.
void run_as_batch() {
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

void worker(std::shared_ptr<DecodePoolState> s) {
  pthread_setname_np(pthread_self(), "velk-audio-dec");
  run_as_batch();
  s->starting.fetch_sub(1);
  bool lingered = false;
  for (;;) {
    const std::uint32_t seen = s->work.seen();
    if (DecodePoolState::Node* n = s->take()) {
      s->busy.fetch_add(1);
      n->job();
      delete n;  // what the job holds (a decoder, a file) goes here
      s->busy.fetch_sub(1);
      lingered = false;
      continue;
    }
    if (s->stop.load() || lingered) break;
    s->idle.fetch_add(1);
    const auto asleep = std::chrono::steady_clock::now();
    s->work.sleep(seen, DecodePool::kIdleLinger);
    s->idle.fetch_sub(1);
    // Without work for a while: one more look, then it leaves.
    lingered = std::chrono::steady_clock::now() - asleep >= DecodePool::kIdleLinger;
  }
  {
    std::lock_guard lock(s->mutex);
    s->live.fetch_sub(1);
  }
  s->gone.notify_all();
  if (s->wanted() > 0) s->grow.wake(1);  // a job came as it left
}

void launch(std::shared_ptr<DecodePoolState> s) {
  pthread_setname_np(pthread_self(), "velk-audio-pool");
  run_as_batch();
  while (!s->stop.load()) {
    const std::uint32_t seen = s->grow.seen();
    const std::size_t n = s->wanted();
    if (n == 0) {
      s->grow.sleep(seen, kLauncherLook);
      continue;
    }
    s->starting.fetch_add(n);
    s->live.fetch_add(n);
    for (std::size_t i = 0; i < n; ++i) {
      try {
        std::thread(worker, s).detach();
      } catch (const std::system_error& e) {
        VELK_WARN(kLogTarget, "cannot start an audio decode thread: {}", e.what());
        s->starting.fetch_sub(n - i);
        s->live.fetch_sub(n - i);
        // The sounds wait for a thread that ends, or for the next try.
        std::this_thread::sleep_for(kRetryWait);
        break;
      }
    }
  }
}

}  // namespace

DecodePool::DecodePool() : state_(std::make_shared<DecodePoolState>()) {}

DecodePool::~DecodePool() {
  DecodePoolState& s = *state_;
  s.stop.store(true);
  s.grow.wake(1);
  // The launcher is made by call_once (prepare or the first submit); none of
  // those runs any more.
  if (s.launcher.joinable()) s.launcher.join();
  s.work.wake(static_cast<int>(s.live.load()) + 1);
  // Jobs not begun are dropped here; the threads run none after this.
  std::deque<DecodePoolState::Node*> dropped;
  {
    std::lock_guard lock(s.mutex);
    dropped.swap(s.queue);
    for (auto* n = s.incoming.exchange(nullptr); n != nullptr;) dropped.push_back(std::exchange(n, n->next));
  }
  for (auto* n : dropped) delete n;
  std::unique_lock lock(s.mutex);
  if (!s.gone.wait_for(lock, kShutdownWait, [&] { return s.live.load() == 0; })) {
    VELK_WARN(kLogTarget, "{} audio decode threads still wait for data at shutdown", s.busy.load());
  }
}

bool DecodePool::make_launcher() {
  bool made = false;
  try {
    std::call_once(state_->launcher_made, [&] {
      state_->launcher = std::thread(launch, state_);
      made = true;
    });
  } catch (const std::system_error& e) {
    VELK_WARN(kLogTarget, "cannot start the audio decode launcher: {}", e.what());
    return false;
  }
  return made || state_->launcher.joinable();
}

void DecodePool::prepare() {
  if (!state_->stop.load()) make_launcher();
}

bool DecodePool::submit(Job job) {
  DecodePoolState& s = *state_;
  if (s.stop.load()) return false;
  // Not prepared: the first start makes the launcher (once).
  if (!make_launcher() && s.live.load() == 0) return false;
  auto* node = new DecodePoolState::Node{std::move(job)};
  node->next = s.incoming.load(std::memory_order_relaxed);
  while (!s.incoming.compare_exchange_weak(node->next, node, std::memory_order_release,
                                           std::memory_order_relaxed)) {
  }
  s.waiting.fetch_add(1);
  s.work.wake(1, s.idle.load() > 0);
  if (s.wanted() > 0) s.grow.wake(1);
  return true;
}

std::size_t DecodePool::busy() const { return state_->busy.load(); }

}  // namespace velk
