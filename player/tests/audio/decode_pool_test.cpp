// The decode pool and the engine's decoding on it: the threads stay at their
// ceiling however many jobs come, a parked job runs again when resumed, a
// heard sound's refill runs before any new sound (but new sounds keep a share
// of the turns), a job whose reads may block
// gets a thread of its own (at most kMaxBlockingThreads), a sound replaced
// before its turn is never read, an open under way stops at its next read,
// a loose file gone at its first turn is named as missing, and a decode error
// names its sound.
#include "velk_audio/decode_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// A latch a test opens once.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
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
// than the ceiling, every turn run, every job deleted.
TEST(DecodePool, ThreadsStayAtTheCeilingWhateverTheJobs) {
  Counts counts;
  DecodePool pool;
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
  EXPECT_LE(static_cast<std::size_t>(counts.most_running.load()), DecodePool::max_threads());
  EXPECT_LE(most_threads.load(), DecodePool::max_threads());
  EXPECT_LE(pool.threads(), DecodePool::max_threads());
  EXPECT_TRUE(eventually([&] { return pool.jobs() == 0; }));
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

// Held in its turn until the gate opens (a read of a live stream).
class HeldJob final : public DecodeJob {
 public:
  HeldJob(Counts& counts, Gate& gate) : counts_(counts), gate_(gate) {}
  Turn run() override {
    counts_.enter();
    gate_.wait();
    --counts_.running;
    ++counts_.done;
    return Turn::Done;
  }

 private:
  Counts& counts_;
  Gate& gate_;
};

// Holds every thread of `pool`: all but one on `rest` and the last on `one`,
// so that once `one` opens the jobs queued meanwhile take their turns one
// after another, in the pool's order, however busy the machine is.
void hold_every_thread(DecodePool& pool, Counts& held, Gate& rest, Gate& one) {
  const std::size_t threads = DecodePool::max_threads();
  for (std::size_t i = 0; i + 1 < threads; ++i)
    ASSERT_TRUE(pool.submit(std::make_unique<HeldJob>(held, rest)));
  ASSERT_TRUE(pool.submit(std::make_unique<HeldJob>(held, one)));
  ASSERT_TRUE(eventually([&] { return held.running.load() == static_cast<int>(threads); }));
}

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
  EXPECT_LE(pool.threads(), DecodePool::max_threads() + DecodePool::kMaxBlockingThreads);
  gate.open();
  ASSERT_TRUE(eventually([&] { return held.done.load() == kHeld; }));
  EXPECT_EQ(held.most_running.load(), static_cast<int>(DecodePool::kMaxBlockingThreads));
  EXPECT_TRUE(eventually([&] { return pool.jobs() == 0; }));
}

// Records the order of its turn; in use (with output that lasts `dry_in`)
// when that is given. With `park_first` its first turn parks (a heard sound
// whose feed is full) and the turn recorded is the one after its resume().
class OrderedJob final : public DecodeJob {
 public:
  OrderedJob(std::atomic<int>& next, int& order, std::optional<std::chrono::nanoseconds> dry_in,
             std::atomic<OrderedJob*>* park_first = nullptr)
      : next_(next), order_(order), dry_in_(dry_in), parked_(park_first) {}
  Turn run() override {
    if (parked_ != nullptr) {
      parked_->store(this);  // handed over: nothing of this after it
      parked_ = nullptr;
      return Turn::Parked;
    }
    order_ = next_++;
    return Turn::Done;
  }
  std::optional<std::chrono::nanoseconds> runs_dry_in() const override { return dry_in_; }

 private:
  std::atomic<int>& next_;
  int& order_;
  std::optional<std::chrono::nanoseconds> dry_in_;
  std::atomic<OrderedJob*>* parked_;
};

// With every thread busy, 200 new jobs and then one in use wait: the one in
// use runs before the new ones when it was resumed (a heard sound's feed has
// room again: its refill, however much is left) or when its output runs out
// within kAhead; after them when it came back for another turn with more
// left. All threads but one stay held meanwhile, so the turns are taken one
// after another and their order is exact however busy the machine is.
TEST(DecodePool, AJobInUseRunsBeforeTheNewOnesWhenResumedOrRunningDrySoon) {
  struct Case {
    std::chrono::nanoseconds dry_in;
    bool resumed;
    int order;
  };
  const Case cases[] = {
      {milliseconds(20), false, 0},
      {std::chrono::seconds(5), false, 200},
      {std::chrono::seconds(5), true, 0},
      {milliseconds(20), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dry_in.count() << " ns left, resumed " << c.resumed);
    Counts held;
    Gate rest;
    Gate one;
    DecodePool pool;
    std::atomic<int> next{0};
    std::vector<int> order(201, -1);
    std::atomic<OrderedJob*> parked{nullptr};
    if (c.resumed) {
      ASSERT_TRUE(pool.submit(std::make_unique<OrderedJob>(next, order[200], c.dry_in, &parked)));
      ASSERT_TRUE(eventually([&] { return parked.load() != nullptr; }));
    }
    ASSERT_NO_FATAL_FAILURE(hold_every_thread(pool, held, rest, one));
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(pool.submit(std::make_unique<OrderedJob>(next, order[i], std::nullopt)));
    if (c.resumed) {
      parked.load()->resume();
    } else {
      ASSERT_TRUE(pool.submit(std::make_unique<OrderedJob>(next, order[200], c.dry_in)));
    }
    one.open();
    ASSERT_TRUE(eventually([&] { return next.load() == 201; }));
    rest.open();
    ASSERT_TRUE(eventually([&] { return pool.jobs() == 0; }));
    EXPECT_EQ(order[200], c.order);
  }
}

// With every thread busy, jobs in use that all want their turns first (20
// resumed for their refills, or 20 whose output runs out within kAhead) and
// two new jobs wait: the new ones still take every kNewShare-th turn, so a
// sound started among hundreds of heard ones that need more decoding than
// the machine gives is heard all the same. The first turn still goes to a
// job in use (the test above).
TEST(DecodePool, NewJobsKeepAShareOfTheTurnsWhateverTheJobsInUseAsk) {
  constexpr int kInUse = 20;
  constexpr int kNew = 2;
  constexpr int kAll = kInUse + kNew;
  struct Case {
    std::chrono::nanoseconds dry_in;
    bool resumed;
  };
  const Case cases[] = {{std::chrono::seconds(5), true}, {milliseconds(20), false}};
  const int share = static_cast<int>(DecodePool::kNewShare);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dry_in.count() << " ns left, resumed " << c.resumed);
    Counts held;
    Gate rest;
    Gate one;
    DecodePool pool;
    std::atomic<int> next{0};
    std::vector<int> order(kAll, -1);
    std::vector<std::atomic<OrderedJob*>> parked(kInUse);
    if (c.resumed) {
      for (int i = 0; i < kInUse; ++i)
        ASSERT_TRUE(pool.submit(std::make_unique<OrderedJob>(next, order[i], c.dry_in, &parked[i])));
      ASSERT_TRUE(eventually([&] {
        return std::all_of(parked.begin(), parked.end(), [](const auto& p) { return p.load() != nullptr; });
      }));
    }
    ASSERT_NO_FATAL_FAILURE(hold_every_thread(pool, held, rest, one));
    for (int i = kInUse; i < kAll; ++i)
      ASSERT_TRUE(pool.submit(std::make_unique<OrderedJob>(next, order[i], std::nullopt)));
    for (int i = 0; i < kInUse; ++i) {
      if (c.resumed) {
        parked[i].load()->resume();
      } else {
        ASSERT_TRUE(pool.submit(std::make_unique<OrderedJob>(next, order[i], c.dry_in)));
      }
    }
    one.open();
    ASSERT_TRUE(eventually([&] { return next.load() == kAll; }));
    rest.open();
    ASSERT_TRUE(eventually([&] { return pool.jobs() == 0; }));
    // The oldest new one first.
    EXPECT_EQ(order[kInUse], share - 1);
    EXPECT_EQ(order[kInUse + 1], 2 * share - 1);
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
  EXPECT_LE(engine.stats().pool_threads, DecodePool::max_threads() + DecodePool::kMaxBlockingThreads);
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
  EXPECT_LE(open_descriptors(), before + DecodePool::max_threads());
  // The second round's sounds open their files; the first round's never do
  // (but those a thread had taken before they were replaced).
  ASSERT_TRUE(eventually([&] { return files->opens.load() >= opens_before + kSlots; }));
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_LE(files->opens.load(), opens_before + kSlots + DecodePool::max_threads());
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
