// DecodePool: the threads that decode for every playing sound. A sound is a
// DecodeJob run a turn at a time: a turn opens the sound or decodes a bounded
// stretch of it into its feed, and the job then waits for its next turn in
// the queue (there is more room) or parked (its feed is full: whoever frees
// the room, the mixer, hands it back with resume()). No thread is held by a
// sound, so however many sounds a script starts, stops and replaces, the
// threads stay under their ceilings and a sound's memory lives only as long
// as the sound can play.
//
// [SECTION] Ceilings and order
// Two crews of shared threads, each made while a job of its kind waits and
// none of its threads is idle, up to max_threads() (the machine's cores, 2 to
// 8); a thread idle for kIdleLinger leaves. Blocking jobs have threads of
// their own, at most kMaxBlockingThreads.
//
//   - Heard threads decode heard sounds' refills (a sound whose feed was
//     full once and that the mixer has drained to its low mark, half of it,
//     since). Their order (DecodeOrder): a refill or a heard job whose
//     output runs out within kAhead, soonest dry first; then the other
//     heard jobs. New sounds' work gets every kNewShare-th of their turns
//     while new jobs wait, so a sound started among hundreds of heard ones
//     that need more decoding than the machine gives is heard all the same,
//     and one job at a time when they have nothing else to do.
//   - Start threads do new sounds' work while the output is short (below):
//     a sound's open and its first frames, and its first fill after them (a
//     ready job that runs out within kAhead first, then the oldest new job,
//     then the other ready ones). A sound restarted every step never leaves
//     that work.
//
// So a storm of starts delays the new sounds, never a sound already heard: a
// heard sound's refill comes before every new sound's work still waiting, at
// the next turn of a Heard thread that ends, while the sound still has half
// of its feed left, not on the edge of running dry. Where the system refuses real time, the Start threads run
// at kMakeWayNice once the output is made (make_way): only the new sounds' work runs at the lower priority;
// the Heard threads and the blocking jobs' threads run as the output thread does.
//
// While the output holds more than half of its queue (output_fine_until),
// new sounds' work is the Heard threads' alone, taken when they have no
// heard sound's work (any of them: a thread kept back for the refills left a
// core idle through a storm of starts on an idle machine, and when it took
// refills beside the others the storm's sounds came 1.2 to 1.3 times later): a scene
// that starts many sounds at once has them decoded at the ordinary weight,
// as fast as a pool that never made way, on a machine busy with other work,
// and no sound waits for the CPU a busy machine gives a thread at the lower
// weight (the last sound of a scene to be heard would be the one a Start
// thread held), so starts made together are heard together. Once the
// output's queue is down to half, by its last account or because the output
// thread has not been back in time to give one, new sounds' work is the
// Start threads' alone: in a storm of starts that keeps them from the output
// thread's CPU, it is the only work at the lower priority. A Start thread
// with new sounds' work left to the Heard threads looks again when the
// output's account runs out.
//
// A job whose reads may block for as long as a writer pleases (a WMV movie's
// sound stream; see SharedAudioSource) would hold a pool thread hostage: it
// runs on a thread of its own instead, at most kMaxBlockingThreads of them at
// once (more wait for one of those to end).
//
// A submit never makes a thread on the caller's thread (the VM thread inside a
// script step: making a thread on a busy machine can take milliseconds), nor
// takes a lock a thread of the pool may hold: it queues its job without a
// lock and wakes an idle thread, and the pool's launcher thread makes a
// thread while there are fewer than the ceiling and none is idle. resume()
// is the same, and safe on the output thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "velk_audio/wake_word.hpp"

namespace velk {

struct DecodePoolState;
class DecodeOrder;

class DecodeJob {
 public:
  virtual ~DecodeJob() = default;

  enum class Turn : std::uint8_t {
    Again,   // more to do now: back to the end of the queue
    Parked,  // handed to whoever calls resume(); the pool leaves it alone
    Done,    // finished (or dropped): the pool deletes it
  };
  // One turn: a bounded stretch of work. A job that answers Parked has given
  // itself to another thread, which may already run its next turn: it must
  // not touch itself after that hand-over.
  virtual Turn run() = 0;
  // Whether the job has nothing more to do (its sound was dropped): one
  // waiting for more turns is then deleted without its turn, at once.
  virtual bool dropped() const { return false; }
  // How long what the job has made lasts while it is being used (a heard
  // sound's feed, drained by the mixer); nothing while nothing uses it (a
  // sound not begun). The pool runs first the job whose output runs out
  // soonest, and new jobs before one with kAhead or more left that was not
  // resumed.
  virtual std::optional<std::chrono::nanoseconds> runs_dry_in() const { return std::nullopt; }
  // Whether the job's turn is a heard sound's refill (Heard threads' work);
  // a job with output that is not being drained yet (a sound about to begin,
  // or filling its feed the first time) is still a new sound's work.
  virtual bool heard() const { return runs_dry_in().has_value(); }

  // Back into the queue after run() answered Parked; called once per park.
  // Takes no lock and never waits.
  void resume();

 private:
  friend struct DecodePoolState;
  friend class DecodePool;
  friend class DecodeOrder;

  DecodeJob* next_ = nullptr;         // in the pool's lists of jobs to run
  DecodePoolState* pool_ = nullptr;   // set by submit
  bool own_thread_ = false;           // a blocking job, on a thread of its own
  std::atomic<bool> resumed_{false};  // a blocking job's resume()
  bool refill_ = false;               // a shared job's resume(), until it is placed
  bool guessed_in_use_ = false;       // counted as in use while it waits to be placed
  WakeWord wake_;                     // its thread sleeps on it while parked
};

class DecodePool {
 public:
  DecodePool();
  // Drops the jobs in the queue, lets the threads go and waits up to
  // `kShutdownWait` for those inside a turn (a read of a live stream may hold
  // a blocking job's thread), and up to `kSlowTurnWait` for a shared thread's
  // turn, which a busy machine may keep from the CPU for seconds: a turn is
  // short, so normally none is.
  ~DecodePool();
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  // Jobs are coming: the launcher is made now rather than at the first one.
  void prepare();
  // The output thread is made (a thread it makes would keep a priority the
  // pool's thread lowered): from their next turn on, the Start threads that
  // the system refuses real time run at kMakeWayNice. The output thread then
  // runs in the ordinary class, as the script and main threads do, and a
  // storm of starts keeps every Start thread busy: at the same weight they
  // would take the CPU the output needs to feed the device (and the script
  // its steps) on a machine busy with other work. The Heard threads keep the
  // ordinary weight: a heard sound's refill is work the output needs as much
  // as its own.
  void make_way();
  // The output's account of its queue after a service: until `until` it
  // holds more than half of its length. Before the first account the output
  // is taken to be fine. An account of a short output wakes the Start
  // threads for the new sounds' work waiting. Takes no lock and never waits.
  void output_fine_until(std::chrono::steady_clock::time_point until);
  // Runs the job's turns on the pool's threads (`blocking`: on a thread of its
  // own, for a job whose reads may wait on a writer). False when the pool
  // cannot have a thread at all: the job is deleted. Takes no lock and never
  // waits.
  bool submit(std::unique_ptr<DecodeJob> job, bool blocking = false);

  // Threads inside a turn now.
  std::size_t busy() const;
  // Threads of the pool alive now (both crews and blocking jobs' threads).
  std::size_t threads() const;
  // Jobs submitted and not finished: queued, running or parked.
  std::size_t jobs() const;

  // The ceiling of each crew's threads: the machine's cores, 2 to 8.
  static std::size_t max_threads();
  // The ceiling of the shared threads: both crews.
  static std::size_t max_shared_threads() { return 2 * max_threads(); }
  static constexpr std::size_t kMaxThreadsCeiling = 8;
  // The ceiling of the threads of blocking jobs (one movie plays at a time;
  // one closing may still hold one until its stream shuts).
  static constexpr std::size_t kMaxBlockingThreads = 4;
  static constexpr auto kShutdownWait = std::chrono::seconds(2);
  static constexpr auto kSlowTurnWait = std::chrono::seconds(10);
  // How long a shared thread without work waits for the next job before it
  // leaves.
  static constexpr auto kIdleLinger = std::chrono::seconds(10);
  // A job in use with less than this left runs as a refill does: well over
  // the time a busy machine may keep the pool's threads from the CPU.
  static constexpr auto kAhead = std::chrono::milliseconds(150);
  // While new jobs wait, one turn of the Heard threads in this many goes to
  // the oldest of them.
  static constexpr std::size_t kNewShare = 4;
  // The nice level of the Start threads that make way: a tenth of an
  // ordinary thread's weight.
  static constexpr int kMakeWayNice = 10;

 private:
  // The launcher, made once; false when it cannot be made.
  bool make_launcher();

  std::shared_ptr<DecodePoolState> state_;
};

}  // namespace velk
