// The device output when the machine keeps its thread from the CPU while it
// mixes a change: the device plays on past the change's position meanwhile.
// OpenAL Soft's wave driver captures what the device played of a mix made
// here: a steady level, then a change (a 3 ms cut to silence) whose mixing
// stalls. What was played must never jump from the old level to the new.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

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
class StepMix final : public AudioMix {
 public:
  explicit StepMix(std::chrono::milliseconds stall) : stall_(stall) {}

  void render(std::span<float> out) override {
    fill(position_, out);
    position_ += out.size() / 2;
  }
  void advance(std::span<float> out) override { render(out); }
  Changes take_changes() override {
    if (!wanted_.load() || taken_ >= kMaxChanges) return {};
    wanted_.store(false);
    changes_[taken_++] = position_;
    stall_now_ = taken_ == 1;
    return {};
  }
  std::optional<Behind> mix_ahead(std::span<float> out) override {
    if (stall_now_) std::this_thread::sleep_for(stall_);
    stall_now_ = false;
    fill(position_, out);
    return std::nullopt;
  }

  // A change is wanted: the next service takes it.
  void want_change() { wanted_.store(true); }
  std::size_t taken() const { return taken_; }  // read once the output is gone
  std::uint64_t change_at(std::size_t k) const { return changes_[k]; }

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
  static constexpr std::size_t kMaxChanges = 2;

  void fill(std::uint64_t from, std::span<float> out) const {
    for (std::size_t f = 0; f < out.size() / 2; ++f) out[2 * f] = out[2 * f + 1] = level(from + f);
  }

  std::chrono::milliseconds stall_;
  std::atomic<bool> wanted_{false};
  // The output thread's.
  std::uint64_t position_ = 0;
  std::uint64_t changes_[kMaxChanges] = {};
  std::size_t taken_ = 0;
  bool stall_now_ = false;
};

struct Case {
  const char* name;
  // Past two device updates (the position keeps one clear of the device,
  // and a device that moved by one has read none of the change's frames),
  // and well within the queue (128 ms with real time, less the frames the
  // device may be behind when a service comes a buffer or two late): a stall
  // that leaves the device at the end of the frames queued before is an
  // underrun all but in name, with nothing left to ease from.
  int stall_ms;
  // A second change (the level back) sent this long after the first was
  // taken; none: one change.
  std::optional<int> second_after_ms;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LateOutput : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velk_late_output_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    for (const std::string& var :
         process_test::wave_capture_vars(dir_ / "alsoft.conf", dir_ / "out.wav", "float32")) {
      const auto eq = var.find('=');
      setenv(var.substr(0, eq).c_str(), var.substr(eq + 1).c_str(), 1);
    }
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  fs::path dir_;
};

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
  process_test::WaveCapture capture;
  std::size_t change = 0;

  // The device played the old level past the change's position.
  bool late() const { return capture.left[change + capture.at(10)] > kLevel * 0.9f; }
};

void play(const Case& k, const fs::path& wav, Played& out) {
  StepMix mix(std::chrono::milliseconds(k.stall_ms));
  {
    std::unique_ptr<AudioOutput> output = AudioOutput::open_device(mix);
    out.device = output != nullptr;
    if (!out.device) return;
    output->sound_ready();  // the output is made now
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
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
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
  ASSERT_LT(out.change + c->at(400), c->left.size());
  out.capture = std::move(*c);
}

TEST_P(LateOutput, AChangeMixedLateIsEasedInFromWhatTheDevicePlayed) {
  const Case& k = GetParam();
  // A busy machine's output may keep so far ahead of the device (its measure
  // of how late its own services run) that the stall does not make the
  // change late: such a run is a change in time, and the case runs again.
  Played p;
  for (int run = 0; run < 3; ++run) {
    ASSERT_NO_FATAL_FAILURE(play(k, dir_ / "out.wav", p));
    if (!p.device) GTEST_SKIP() << "OpenAL Soft's wave driver is not available (or not in this process)";
    const process_test::WaveCapture& c = p.capture;
    // From a little before the change to the end of what the mix made: no
    // step larger than the mix's own ramp makes.
    const float own = kLevel / kCutFrames;
    const auto [step, at] = largest_step(c, p.change - c.at(10), p.change + c.at(350));
    EXPECT_LE(step, own * 1.05f) << "a jump of " << step << " from " << c.left[at - 1] << " to " << c.left[at]
                                 << ", " << c.ms_of(at) - c.ms_of(p.change)
                                 << " ms after the change's position, where the mix's own steps are " << own;
    // The change is heard: silence once the ramp and any ease are over.
    const std::size_t settled = p.change + static_cast<std::size_t>(k.stall_ms) * 48 + c.at(250);
    if (!k.second_after_ms) {
      EXPECT_LT(std::abs(c.left[settled]), 0.01f);
    }
    if (k.stall_ms == 0 || p.late()) break;
  }
  // A stalled change reached the device late: it played the old level past
  // the change's position.
  if (k.stall_ms > 0) {
    EXPECT_TRUE(p.late()) << "in three runs the stall never made the change late: the case tests nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, LateOutput,
    ::testing::Values(Case{"InTime", 0, std::nullopt}, Case{"Late45ms", 45, std::nullopt},
                      Case{"Late60ms", 60, std::nullopt}, Case{"Late60msThenBackAtOnce", 60, 0},
                      Case{"Late60msThenBackWhileEasing", 60, 20}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk
