// The device output when the machine keeps its thread from the CPU while it
// mixes a change: the device plays on past the change's position meanwhile.
// OpenAL Soft's wave driver captures what the device played of a mix made
// here: a steady level, then a change (a 3 ms cut to silence) whose mixing
// stalls. What was played must never jump from the old level to the new,
// and a change that the mix takes again past the device is heard whole, from
// its own first frame. Also changes made at every point of the device's beat: none may be read
// half written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/wave_capture.hpp"
#include "velk_audio/audio_output.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr float kLevel = 0.5f;
constexpr std::uint64_t kCutFrames = 144;

// A steady level on both sides; each change taken is a cut to silence or a
// rise back to the level, over kCutFrames from the position it is taken at.
// The mixing of the frames after the first change (mix_ahead) stalls for
// `stall`, as a busy machine would keep the output thread from the CPU.
// With `defers`, a change that reached the device late is taken again where
// the output says, as the mixer does (until the next change comes).
class StepMix final : public AudioMix {
 public:
  explicit StepMix(std::chrono::microseconds stall, bool defers = false) : stall_(stall), defers_(defers) {}
  // Before the first change is wanted.
  void stall_for(std::chrono::microseconds stall) { stall_ = stall; }

  void render(std::span<float> out) override {
    fill(position_, out);
    position_ += out.size() / 2;
  }
  void advance(std::span<float> out) override { render(out); }
  Changes take_changes() override {
    took_now_ = false;
    if (!wanted_.load() || taken_ >= kMaxChanges) return {};
    wanted_.store(false);
    // A deferred change still to come is taken first, here.
    if (taken_ > 0 && changes_[taken_ - 1] > position_) changes_[taken_ - 1] = position_;
    calls_[taken_] = calls_made_.load();
    changes_[taken_++] = position_;
    stall_now_ = taken_ == 1;
    took_now_ = true;
    return {};
  }
  bool defer_changes(std::size_t frames) override {
    if (!defers_ || !took_now_) return false;
    took_now_ = false;
    const std::uint64_t by = (frames + 15) / 16 * 16;
    changes_[taken_ - 1] += by;
    deferred_[taken_ - 1] = by;
    return true;
  }
  std::optional<Behind> mix_ahead(std::span<float> out) override {
    if (stall_now_) std::this_thread::sleep_for(stall_);
    stall_now_ = false;
    fill(position_, out);
    return std::nullopt;
  }

  // A change is wanted: the next service takes it.
  void want_change() {
    calls_made_.fetch_add(1);
    wanted_.store(true);
  }
  std::size_t taken() const { return taken_; }  // read once the output is gone
  std::uint64_t change_at(std::size_t k) const { return changes_[k]; }
  // How far the k-th change was deferred.
  std::uint64_t deferred(std::size_t k) const { return deferred_[k]; }
  // The call (from 0) whose change the k-th taken was: two calls made before
  // the output took the first are one change.
  std::size_t call_of(std::size_t k) const { return calls_[k] - 1; }

  // The level the mix makes at a frame.
  float level(std::uint64_t frame) const {
    float v = kLevel;
    for (std::size_t k = 0; k < taken_ && changes_[k] <= frame; ++k) {
      const float to = k % 2 == 0 ? 0.0f : kLevel;
      const float into = std::min(1.0f, static_cast<float>(frame - changes_[k]) / kCutFrames);
      v = v + (to - v) * into;
    }
    return v;
  }

 private:
  static constexpr std::size_t kMaxChanges = 64;

  void fill(std::uint64_t from, std::span<float> out) const {
    for (std::size_t f = 0; f < out.size() / 2; ++f) out[2 * f] = out[2 * f + 1] = level(from + f);
  }

  std::chrono::microseconds stall_;
  bool defers_;
  std::atomic<bool> wanted_{false};
  std::atomic<std::size_t> calls_made_{0};
  // The output thread's.
  std::uint64_t position_ = 0;
  std::uint64_t changes_[kMaxChanges] = {};
  std::size_t calls_[kMaxChanges] = {};
  std::uint64_t deferred_[kMaxChanges] = {};
  std::size_t taken_ = 0;
  bool stall_now_ = false;
  bool took_now_ = false;
};

struct Case {
  const char* name;
  // Past two device updates (the position keeps one clear of the device,
  // and a device that moved by one has read none of the change's frames),
  // and well within the queue (128 ms with real time, less the frames the
  // device may be behind when a service comes a buffer or two late).
  int stall_ms;
  // A second change (the level back) sent this long after the first was
  // taken; none: one change.
  std::optional<int> second_after_ms;
  // The mix takes a late change again past the device (as the mixer does
  // for a change to a sound already heard); else it is eased in (a start).
  bool defers = false;
  // In place of stall_ms, a stall as long as the output's queue less this
  // many frames: the device is left near the end of the frames written
  // before, with few of them to ease from.
  std::size_t room_frames = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A folder for the capture, with OpenAL Soft's wave driver set to write it.
fs::path capture_dir() {
  const fs::path dir = fs::temp_directory_path() / ("velk_late_output_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const std::string& var :
       process_test::wave_capture_vars(dir / "alsoft.conf", dir / "out.wav", "float32")) {
    const auto eq = var.find('=');
    setenv(var.substr(0, eq).c_str(), var.substr(eq + 1).c_str(), 1);
  }
  return dir;
}

// A case of a table run with the capture in its folder, kept when it fails.
template <typename Param>
class Captured : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override { dir_ = capture_dir(); }
  void TearDown() override {
    if (!this->HasFailure()) fs::remove_all(dir_);
  }

  fs::path dir_;
};

class LateOutput : public Captured<Case> {};

// The largest step between two samples of the left side over [from, to),
// and the frame it ends at.
std::pair<float, std::size_t> largest_step(const process_test::WaveCapture& c, std::size_t from,
                                           std::size_t to) {
  std::pair<float, std::size_t> step{0.0f, from};
  for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, c.left.size()); ++i)
    if (std::abs(c.left[i] - c.left[i - 1]) > step.first) step = {std::abs(c.left[i] - c.left[i - 1]), i};
  return step;
}

// What the device played of one run of a case, and where the first
// change's position is in it.
struct Played {
  bool device = true;  // the wave driver opened
  // The device ran out of frames (a machine that kept the output from the
  // CPU for longer than its queue): the gap moves the capture's frames from
  // the mix's, and the run cannot be read.
  bool underran = false;
  process_test::WaveCapture capture;
  std::size_t change = 0;
  std::uint64_t deferred = 0;    // how far the mix took the first change again
  std::size_t stall_frames = 0;  // how long the first change's mixing stalled

  // The device played the old level past the change's position (its first
  // position, when it was taken again further on).
  bool late() const { return deferred > 0 || capture.left[change + capture.at(10)] > kLevel * 0.9f; }
};

void play(const Case& k, const fs::path& wav, Played& out) {
  StepMix mix(std::chrono::milliseconds(k.stall_ms), k.defers);
  out.stall_frames = static_cast<std::size_t>(k.stall_ms) * 48;
  {
    std::unique_ptr<AudioOutput> output = AudioOutput::open_device(mix);
    out.device = output != nullptr;
    if (!out.device) return;
    output->sound_ready();  // the output is made now
    if (k.room_frames > 0) {
      out.stall_frames = output->stats().queue_frames - k.room_frames;
      mix.stall_for(std::chrono::microseconds(out.stall_frames * 1000 / 48));
    }
    // Long enough for the output's measure of its own lateness (a slow
    // start on a busy machine) to have settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    mix.want_change();
    output->wake();
    if (k.second_after_ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(k.stall_ms + *k.second_after_ms));
      mix.want_change();
      output->wake();
    }
    // The stall, and a change taken again past the device (up to a stall
    // later), with its ramp and any ease.
    std::this_thread::sleep_for(std::chrono::milliseconds(600) +
                                std::chrono::microseconds(out.stall_frames * 2000 / 48));
    out.underran = output->stats().underruns > 0;
  }
  ASSERT_EQ(mix.taken(), k.second_after_ms ? 2u : 1u);
  std::optional<process_test::WaveCapture> c = process_test::read_wave_capture(wav);
  // OpenAL Soft reads its configuration once a process: run after another
  // test that opened a device in this process (not under ctest, which runs
  // each test alone), the device was another driver's.
  if (!c && !fs::exists(wav)) {
    out.device = false;
    return;
  }
  ASSERT_TRUE(c.has_value());
  // The device's first frame is the first at the level (the driver wrote
  // silence before the source played).
  const auto first = std::find_if(c->left.begin(), c->left.end(), [](float v) { return v > kLevel * 0.9f; });
  ASSERT_NE(first, c->left.end());
  out.change = static_cast<std::size_t>(first - c->left.begin()) + static_cast<std::size_t>(mix.change_at(0));
  out.deferred = mix.deferred(0);
  ASSERT_LT(out.change + out.stall_frames + c->at(400), c->left.size());
  out.capture = std::move(*c);
}

TEST_P(LateOutput, AChangeMixedLateFollowsWhatTheDevicePlayed) {
  const Case& k = GetParam();
  // A busy machine's output may keep so far ahead of the device (its measure
  // of how late its own services run) that the stall does not make the
  // change late: such a run is a change in time, and the case runs again.
  // So does a run where the device ran out of frames, with a stall that
  // leaves a little more of the queue where the case is near its end (the
  // service itself may come a buffer or two after the device took one).
  Played p;
  Case run_case = k;
  for (int run = 0; run < 3; ++run) {
    ASSERT_NO_FATAL_FAILURE(play(run_case, dir_ / "out.wav", p));
    if (!p.device) GTEST_SKIP() << "OpenAL Soft's wave driver is not available (or not in this process)";
    if (p.underran && run < 2) {
      if (run_case.room_frames > 0) run_case.room_frames += 512;
      continue;
    }
    ASSERT_FALSE(p.underran) << "the device ran out of frames in three runs";
    const process_test::WaveCapture& c = p.capture;
    // From a little before the change to the end of what the mix made: no
    // step larger than the mix's own ramp makes.
    const float own = kLevel / kCutFrames;
    const auto [step, at] = largest_step(c, p.change - c.at(10), p.change + p.stall_frames + c.at(350));
    EXPECT_LE(step, own * 1.05f) << "a jump of " << step << " from " << c.left[at - 1] << " to " << c.left[at]
                                 << ", " << c.ms_of(at) - c.ms_of(p.change)
                                 << " ms after the change's position, where the mix's own steps are " << own;
    // Taken again past the device, the change is heard whole from its own
    // first frame: the old level there, half way down half its ramp on. A
    // machine that keeps the output from the CPU while it mixes the change
    // again (the sanitizer's build beside other tests) may let the device
    // come within reach of that frame meanwhile: the output then eases the
    // change in further on (no jump, as checked above), and the case runs
    // again.
    const bool eased = k.defers && p.deferred > 0 && c.left[p.change + kCutFrames / 2] > kLevel * 0.9f;
    if (eased && run < 2) continue;
    if (k.defers && p.deferred > 0) {
      EXPECT_NEAR(c.left[p.change], kLevel, own * 1.5f);
      EXPECT_NEAR(c.left[p.change + kCutFrames / 2], kLevel / 2, own * 1.5f);
    }
    // The change is heard: silence once the ramp and any ease are over.
    const std::size_t settled = p.change + p.stall_frames + c.at(250);
    if (!k.second_after_ms) {
      EXPECT_LT(std::abs(c.left[settled]), 0.01f);
    }
    if (p.stall_frames == 0 || p.late()) break;
  }
  // A stalled change reached the device late: it played the old level past
  // the change's position.
  if (p.stall_frames > 0) {
    EXPECT_TRUE(p.late()) << "in three runs the stall never made the change late: the case tests nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, LateOutput,
    ::testing::Values(Case{"InTime", 0, std::nullopt}, Case{"Late45ms", 45, std::nullopt},
                      Case{"Late60ms", 60, std::nullopt}, Case{"Late60msThenBackAtOnce", 60, 0},
                      Case{"Late60msThenBackWhileEasing", 60, 20},
                      Case{"Late45msTakenAgain", 45, std::nullopt, true},
                      Case{"Late60msTakenAgainThenBackAtOnce", 60, 0, true},
                      Case{"Late60msTakenAgainThenBackWhileEasing", 60, 20, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Stalls that leave less and less of the queue: the device ends them
// nearer and nearer the end of the frames written before the change, down to
// less than the update it may be reading and a little more, where a change
// that is eased in has few of those frames, or none past that update, to
// fade from. Less still is an underrun.
INSTANTIATE_TEST_SUITE_P(NearlyOut, LateOutput,
                         ::testing::Values(Case{"Leaves2560", 0, std::nullopt, false, 2560},
                                           Case{"Leaves2048", 0, std::nullopt, false, 2048},
                                           Case{"Leaves1536", 0, std::nullopt, false, 1536},
                                           Case{"Leaves1280", 0, std::nullopt, false, 1280},
                                           Case{"Leaves1024", 0, std::nullopt, false, 1024},
                                           Case{"Leaves900", 0, std::nullopt, false, 900},
                                           Case{"Leaves1536TakenAgain", 0, std::nullopt, true, 1536},
                                           Case{"Leaves1024TakenAgain", 0, std::nullopt, true, 1024}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// Forty changes, each a 3 ms cut or rise, made at points spread over the
// device's beat (its 1,024-frame reads come every 21.3 ms): each is heard
// whole, from its own first frame, with no step larger than its ramp's,
// wherever it fell. How far past what the device had read at each call the
// change was written is printed.
TEST(ChangeTiming, ChangesAtEveryPointOfTheBeatAreNeverReadHalfWritten) {
  const fs::path dir = capture_dir();
  const fs::path wav = dir / "out.wav";
  constexpr std::size_t kChanges = 40;
  // A run where the device ran out of frames (a machine that kept the output
  // from the CPU for longer than its queue) cannot be read: the gap moves
  // the capture's frames from the mix's. The case runs again.
  for (int run = 0; run < 3; ++run) {
    StepMix mix(std::chrono::milliseconds(0));
    std::vector<std::uintmax_t> sizes;  // the capture's size at each change's call
    bool underran = false;
    {
      std::unique_ptr<AudioOutput> output = AudioOutput::open_device(mix);
      if (output == nullptr) GTEST_SKIP() << "no device";
      output->sound_ready();
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      for (std::size_t k = 0; k < kChanges; ++k) {
        // 40 ms and a step of 2.3 ms round the beat, so that the calls fall
        // at every point of it.
        std::this_thread::sleep_for(std::chrono::microseconds(40000 + (k * 2300) % 21333));
        std::error_code ec;
        sizes.push_back(fs::file_size(wav, ec));
        mix.want_change();
        output->wake();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      underran = output->stats().underruns > 0;
    }
    if (underran && run < 2) continue;
    ASSERT_FALSE(underran) << "the device ran out of frames in three runs";
    // A machine too busy to let the output take a change within 40 ms makes
    // two calls one change: a few such are no fault.
    const std::size_t taken = mix.taken();
    ASSERT_GE(taken, kChanges - 4);
    std::optional<process_test::WaveCapture> c = process_test::read_wave_capture(wav);
    if (!c && !fs::exists(wav))
      GTEST_SKIP() << "OpenAL Soft's wave driver is not available (or not in this process)";
    ASSERT_TRUE(c.has_value());
    const auto first =
        std::find_if(c->left.begin(), c->left.end(), [](float v) { return v > kLevel * 0.9f; });
    ASSERT_NE(first, c->left.end());
    const std::size_t start = static_cast<std::size_t>(first - c->left.begin());
    const float own = kLevel / kCutFrames;
    // The last change is heard: its level once it and any ease are over. Up
    // to there (the output then stops at that level), no jump.
    const std::size_t settled = start + static_cast<std::size_t>(mix.change_at(taken - 1)) + c->at(250);
    ASSERT_LT(settled, c->left.size());
    EXPECT_NEAR(c->left[settled], taken % 2 == 0 ? kLevel : 0.0f, 0.002f);
    const auto [step, at] = largest_step(*c, start + 1, settled);
    EXPECT_LE(step, own * 1.05f) << "a jump of " << step << " at " << c->ms_of(at) << " ms";
    // Each change from its own first frame: the level there is still the old
    // one (a busy machine that makes a service late eases the change in after
    // it, never before).
    std::error_code ec;
    const std::uintmax_t data_offset = fs::file_size(wav, ec) - c->left.size() * 8;
    std::vector<std::int64_t> ahead;
    for (std::size_t k = 0; k < taken; ++k) {
      const std::size_t f = start + static_cast<std::size_t>(mix.change_at(k));
      ASSERT_LT(f + kCutFrames + 1, c->left.size());
      // A device kept from the CPU for as long as two calls apart plays
      // nothing between them: their changes come at one position, one cancels
      // the other, and neither has a first frame of its own.
      const bool alone = (k == 0 || mix.change_at(k - 1) != mix.change_at(k)) &&
                         (k + 1 == taken || mix.change_at(k + 1) != mix.change_at(k));
      if (alone) {
        EXPECT_NEAR(c->left[f], k % 2 == 0 ? kLevel : 0.0f, own * 1.5f) << "change " << k;
      }
      const std::uintmax_t size = sizes[mix.call_of(k)];
      ahead.push_back(static_cast<std::int64_t>(f) - static_cast<std::int64_t>((size - data_offset) / 8));
    }
    std::sort(ahead.begin(), ahead.end());
    const auto further =
        std::count_if(ahead.begin(), ahead.end(), [&](std::int64_t a) { return a > ahead.front() + 256; });
    std::printf(
        "[ figures  ] frames from what the device had read at the call to the change: %lld, median %lld, "
        "90th percentile %lld, %lld; %lld of %zu more than 256 frames past the least\n",
        static_cast<long long>(ahead.front()), static_cast<long long>(ahead[ahead.size() / 2]),
        static_cast<long long>(ahead[ahead.size() * 9 / 10]), static_cast<long long>(ahead.back()),
        static_cast<long long>(further), ahead.size());
    break;
  }
  if (!HasFailure()) fs::remove_all(dir);
}

// [SECTION] Every frame once, in order
// A mix whose every frame carries its own number (two 11-bit digits, one a
// side, in whole steps of the 16-bit samples the output writes), and whose
// mixing stalls in two services in a row, over a grid of lengths measured in
// the output's queue: the first leaves the next service with few buffers
// played or with most of them, the second is a little late or outlasts what
// is left, so that the device runs out of frames while the output holds the
// buffers it took back, with a gap or (just at the end of the device's
// update) none. Whatever the stalls, the device plays each frame the mix
// made at most once and in order: within a stretch of sound the numbers go
// up by one, and across a silence (the device ran out) they go on from where
// they stopped.
class NumberedMix final : public AudioMix {
 public:
  static constexpr std::uint64_t kDigit = 2048;
  static constexpr int kUnit = 8;  // 16-bit steps per count

  // A stall that is due comes in the mixing ahead of a service of the
  // mapped queue, or in the mixing of a buffer of the plain one.
  void render(std::span<float> out) override {
    stall_if_due();
    advance(out);
  }
  void advance(std::span<float> out) override {
    fill(position_, out);
    position_ += out.size() / 2;
  }
  Changes take_changes() override { return {}; }
  std::optional<Behind> mix_ahead(std::span<float> out) override {
    stall_if_due();
    fill(position_, out);
    return std::nullopt;
  }

  // The next two services stall this long.
  void stall(std::chrono::microseconds first, std::chrono::microseconds second) {
    stalls_ = {first, second};
    next_stall_.store(0);
  }
  bool stalled() const { return next_stall_.load() == kStalls; }

  // The frame number a captured frame carries; nothing for one that is not
  // a whole count (a device's own ramp at the edge of a silence).
  static std::optional<std::uint64_t> number(float left, float right) {
    const auto digit = [](float v) -> std::optional<std::uint64_t> {
      const double steps = static_cast<double>(v) * 32768.0 / kUnit;
      const double whole = std::round(steps);
      if (std::abs(steps - whole) > 0.2 || whole < 1.0 || whole > static_cast<double>(kDigit)) return {};
      return static_cast<std::uint64_t>(whole) - 1;
    };
    const auto low = digit(left);
    const auto high = digit(right);
    if (!low || !high) return {};
    return *high * kDigit + *low;
  }

 private:
  void stall_if_due() {
    if (const int k = next_stall_.load(); k < kStalls) {
      std::this_thread::sleep_for(stalls_[static_cast<std::size_t>(k)]);
      next_stall_.store(k + 1);
    }
  }

  static void fill(std::uint64_t from, std::span<float> out) {
    for (std::size_t f = 0; f < out.size() / 2; ++f) {
      const std::uint64_t n = from + f;
      out[2 * f] = static_cast<float>((n % kDigit + 1) * kUnit) / 32767.0f;
      out[2 * f + 1] = static_cast<float>((n / kDigit % kDigit + 1) * kUnit) / 32767.0f;
    }
  }

  static constexpr int kStalls = 2;
  std::array<std::chrono::microseconds, kStalls> stalls_{};
  std::atomic<int> next_stall_{kStalls};  // none to come
  std::uint64_t position_ = 0;            // the output thread's
};

// Where the numbers a capture carries fail to go on by one: each a frame of
// the capture, what it carries and what it should have.
struct Break {
  std::size_t at;
  std::uint64_t heard;
  std::uint64_t expected;
};

std::vector<Break> numbering_breaks(const process_test::WaveCapture& c) {
  std::vector<Break> breaks;
  std::optional<std::uint64_t> next;  // the number the next frame played carries
  for (std::size_t i = 0; i < c.left.size(); ++i) {
    if (c.left[i] == 0.0f && c.right[i] == 0.0f) continue;  // silence: nothing played
    const std::optional<std::uint64_t> n = NumberedMix::number(c.left[i], c.right[i]);
    if (n && next && *n != *next) breaks.push_back({i, *n, *next});
    // A frame that carries no whole number (the device ramping in or out)
    // was still one frame played.
    if (n) {
      next = *n + 1;
    } else if (next) {
      ++*next;
    }
  }
  return breaks;
}

// The two stalls, in lengths of the output's queue, and the queue's kind.
struct Stalls {
  double first;
  double second;
  AudioOutput::Buffers buffers = AudioOutput::Buffers::Best;
};

const char* queue_name(AudioOutput::Buffers buffers) {
  return buffers == AudioOutput::Buffers::Copied ? "copied" : "mapped";
}

void PrintTo(const Stalls& s, std::ostream* os) {
  *os << s.first << " then " << s.second << " of the " << queue_name(s.buffers) << " queue";
}

class StalledService : public Captured<Stalls> {};

TEST_P(StalledService, EveryFrameMixedIsPlayedAtMostOnceAndInOrder) {
  const Stalls stalls = GetParam();
  NumberedMix mix;
  std::uint64_t underruns = 0;
  {
    std::unique_ptr<AudioOutput> output = AudioOutput::open_device(mix, stalls.buffers);
    if (output == nullptr) GTEST_SKIP() << "no device";
    output->sound_ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double queue_us = static_cast<double>(output->stats().queue_frames) * 1e6 / 48000.0;
    const auto length = [&](double part) { return std::chrono::microseconds(std::lround(part * queue_us)); };
    mix.stall(length(stalls.first), length(stalls.second));
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (!mix.stalled() && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(mix.stalled()) << "no service came in 30 s";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    underruns = output->stats().underruns;
  }
  std::optional<process_test::WaveCapture> c = process_test::read_wave_capture(dir_ / "out.wav");
  if (!c && !fs::exists(dir_ / "out.wav"))
    GTEST_SKIP() << "OpenAL Soft's wave driver is not available (or not in this process)";
  ASSERT_TRUE(c.has_value());
  const std::vector<Break> breaks = numbering_breaks(*c);
  std::printf(
      "[ figures  ] stalls of %.2f and %.2f of the %s queue: %llu underruns, %zu breaks in the numbering\n",
      stalls.first, stalls.second, queue_name(stalls.buffers), static_cast<unsigned long long>(underruns),
      breaks.size());
  for (std::size_t k = 0; k < std::min<std::size_t>(breaks.size(), 5); ++k) {
    const Break& b = breaks[k];
    ADD_FAILURE() << "at " << c->ms_of(b.at) << " ms the device played frame " << b.heard << " where frame "
                  << b.expected << " was next ("
                  << static_cast<std::int64_t>(b.heard) - static_cast<std::int64_t>(b.expected) << ")";
  }
}

// Every pair of a first stall that leaves none, half, most or all but an
// update or two of the queue played at the next service, and a second from
// none to more than the whole queue.
// With either queue: the mapped one (stalled while it mixes ahead) and the
// one filled by copies (stalled while it mixes a buffer, so that both stalls
// may come in one service).
std::vector<Stalls> stall_grid() {
  std::vector<Stalls> grid;
  for (const AudioOutput::Buffers buffers : {AudioOutput::Buffers::Best, AudioOutput::Buffers::Copied})
    for (const double first : {0.0, 0.5, 0.8, 0.9})
      for (const double second : {0.0, 0.1, 0.25, 0.5, 0.9, 1.5}) grid.push_back({first, second, buffers});
  return grid;
}

INSTANTIATE_TEST_SUITE_P(Grid, StalledService, ::testing::ValuesIn(stall_grid()),
                         [](const ::testing::TestParamInfo<Stalls>& info) {
                           const auto percent = [](double part) {
                             return std::to_string(std::lround(part * 100));
                           };
                           std::string name = queue_name(info.param.buffers);
                           name[0] = static_cast<char>(std::toupper(name[0]));
                           return name + "First" + percent(info.param.first) + "Then" +
                                  percent(info.param.second);
                         });

}  // namespace
}  // namespace velk
