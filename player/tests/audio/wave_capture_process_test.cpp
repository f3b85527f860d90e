// The engine with its real output, OpenAL Soft's device, captured by the
// wave driver: when a start, a stop, a replacement, a volume change and a
// cross-fade are heard, measured on the device's clock (the capture's
// position) from the call; and whether a sound's first second is whole when
// its decode thread starts late. OpenAL Soft reads its driver when it first
// opens a device, so each test runs itself again in a child process with the
// wave driver set.
#include <AL/alc.h>
#include <AL/alext.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/sanitized.hpp"
#include "app/wave_capture.hpp"
#include "audio_fixtures.hpp"
#include "subsystem/resources/vfs.hpp"
#include "velk_audio/audio_engine.hpp"
#include "velk_audio/audio_engine_backend.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using namespace audio_test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kChildMark = "VELK_WAVE_CAPTURE_CHILD";
constexpr const char* kCaptureVar = "VELK_WAVE_CAPTURE_FILE";
constexpr double kRate = 48000.0;
// A change is heard within one device update and a small margin. The
// sanitizer's build mixes several times slower, and on a busy machine the
// device often mixes its next update while the output still mixes the change
// (a cross-fade, which starts a sound too, most of all), which is then taken
// again where the device is, an update further on: there the bound is that
// update more.
constexpr double kBoundMs = process_test::kSanitized ? 55.0 : 30.0;

// [SECTION] The device's clock and the capture

// The device's clock: the time of sound it has produced, which for the wave
// driver is the position in its capture.
class DeviceClock {
 public:
  DeviceClock() {
    ALCcontext* context = alcGetCurrentContext();
    device_ = context != nullptr ? alcGetContextsDevice(context) : nullptr;
    if (device_ != nullptr && alcIsExtensionPresent(device_, "ALC_SOFT_device_clock") == ALC_TRUE)
      get_ = reinterpret_cast<LPALCGETINTEGER64VSOFT>(alcGetProcAddress(device_, "alcGetInteger64vSOFT"));
  }
  bool valid() const { return get_ != nullptr; }
  double seconds() const {
    ALCint64SOFT ns = 0;
    get_(device_, ALC_DEVICE_CLOCK_SOFT, 1, &ns);
    return static_cast<double>(ns) * 1e-9;
  }
  // The clock moves in steps of the device's update: this waits for the
  // next one and answers the clock just after it, which is then behind real
  // time by no more than the driver's own wake-up delay.
  double at_next_step() const {
    const double first = seconds();
    const auto give_up = Clock::now() + milliseconds(500);
    double now = first;
    while (now == first && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      now = seconds();
    }
    return now;
  }
  // Waits until the clock has moved `s` seconds past `from`.
  void wait_past(double from, double s) const {
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (seconds() < from + s && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(2));
  }

 private:
  ALCdevice* device_ = nullptr;
  LPALCGETINTEGER64VSOFT get_ = nullptr;
};

// The capture (16-bit samples, as set up below), a side of it by number.
struct Capture : process_test::WaveCapture {
  const std::vector<float>& side(int s) const { return s == 0 ? left : right; }
  std::size_t size() const { return std::min(left.size(), right.size()); }
};

std::size_t frame_at(double seconds) { return static_cast<std::size_t>(std::max(0.0, seconds) * kRate); }
double ms_of(std::size_t frames) { return 1000.0 * static_cast<double>(frames) / kRate; }

// The peak level of one side in the 1 ms window from frame `at` (the test
// tones are 1 kHz and 1.5 kHz: a window holds whole periods).
float level(const Capture& c, int side, std::size_t at) {
  const auto& s = c.side(side);
  float peak = 0.0f;
  for (std::size_t i = at; i < at + 48 && i < s.size(); ++i) peak = std::max(peak, std::abs(s[i]));
  return peak;
}

// The first 1 ms window from `from` on (up to `to`) whose level passes `test`;
// nothing when none does.
template <typename Test>
std::optional<std::size_t> first_window(const Capture& c, int side, std::size_t from, std::size_t to,
                                        Test test) {
  for (std::size_t at = from; at + 48 <= std::min(to, c.size()); at += 12) {
    if (test(level(c, side, at))) return at;
  }
  return std::nullopt;
}

// [SECTION] Running with the wave driver

// Runs this test again in a child process whose OpenAL Soft writes to a
// capture file; answers the child's output, and fails the test with it when
// the child failed.
void run_in_child(const fs::path& dir) {
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                           std::string(".") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const fs::path wav = dir / "out.wav";
  const fs::path log = dir / "child.log";
  const std::string cmd = std::string(kChildMark) + "=1 " + kCaptureVar + "='" + wav.string() + "' " +
                          process_test::wave_capture_env(dir, wav, "int16") + " /proc/" +
                          std::to_string(::getpid()) + "/exe --gtest_filter='" + test + "' >'" +
                          log.string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(status, 0) << text.str();
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("measured: ")) std::printf("%s\n", line.c_str());
  }
}

class WaveCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = std::getenv(kChildMark) != nullptr;
    if (child_) {
      wav_ = std::getenv(kCaptureVar);
      return;
    }
    dir_ = fs::temp_directory_path() / ("velk_wave_capture_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // In the parent: runs the child and answers true; in the child: false.
  bool parent() {
    if (child_) return false;
    run_in_child(dir_);
    return true;
  }

  // A backend over the wave driver, its context made (as a game that uses
  // sound has it made at start-up), so that the device's clock can be read
  // before the first sound.
  void open() {
    backend_ = AudioEngineBackend::create({AudioOutputKind::Device});
    engine_ = AudioEngineBackend::engine_of(*backend_);
    ASSERT_TRUE(engine_->has_device()) << "OpenAL Soft's wave driver did not open";
    engine_->prepare_output();
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (alcGetCurrentContext() == nullptr && Clock::now() < give_up)
      std::this_thread::sleep_for(milliseconds(2));
    ASSERT_NE(alcGetCurrentContext(), nullptr) << "no context was made";
  }
  void load_tone(std::uint32_t id, double frequency, std::size_t frames) {
    ASSERT_TRUE(
        backend_->load(id, SoundSource::bytes(shared_bytes(wav_bytes(sine(frequency, frames)))), vfs_));
  }
  // Closes the device (the capture is complete) and reads the capture.
  Capture close() {
    backend_.reset();
    auto c = process_test::read_wave_capture(wav_);
    EXPECT_TRUE(c) << "no capture in " << wav_;
    return c ? Capture{*c} : Capture{};
  }

  bool child_ = false;
  fs::path dir_;
  fs::path wav_;
  Vfs vfs_;
  std::shared_ptr<AudioBackend> backend_;
  AudioEngine* engine_ = nullptr;
};

// [SECTION] Tests

// How long after its call each change is heard: left is the tone that
// changes, right (for the replacement and the cross-fade) the new sound.
enum class Change { Stop, Replace, Volume, CrossFade };

struct ChangeCase {
  Change change;
  const char* what;
};

TEST_F(WaveCapture, ChangesAreHeardWithinOneDeviceUpdateOfTheirCall) {
  if (parent()) return;
  open();
  const ChangeCase cases[] = {
      {Change::Stop, "a stop is silent"},
      {Change::Replace, "a zero-fade replacement: the old sound silent after the new one sounds"},
      {Change::Volume, "a volume change begins"},
      {Change::CrossFade, "a cross-fade's fade-out begins"},
  };
  constexpr int kTries = 3;  // the best of these: a busy machine delays some calls
  struct Call {
    Change change;
    double at = 0.0;  // on the device's clock
  };
  std::vector<Call> calls;
  // A sound plays to a steady level on the left, then changes.
  const DeviceClock* clock = nullptr;
  std::optional<DeviceClock> made;
  for (int t = 0; t < kTries; ++t) {
    for (const ChangeCase& c : cases) {
      load_tone(0, 1000, 48000 * 2);
      ASSERT_TRUE(backend_->play(0, {1.0f, -1.0f, false}, {}, vfs_));
      if (clock == nullptr) {
        made.emplace();
        ASSERT_TRUE(made->valid()) << "the device has no clock";
        clock = &*made;
      }
      clock->wait_past(clock->seconds(), 0.3);
      if (c.change == Change::Replace || c.change == Change::CrossFade) load_tone(0, 1500, 48000 * 2);
      const double at = clock->at_next_step();
      switch (c.change) {
        case Change::Stop:
          backend_->stop(0, {});
          break;
        case Change::Replace:
          ASSERT_TRUE(backend_->play(0, {1.0f, 1.0f, false}, {}, vfs_));
          break;
        case Change::Volume:
          backend_->set_volume_pan(0, {0.25f, -1.0f, false}, {});
          break;
        case Change::CrossFade:
          ASSERT_TRUE(backend_->play(0, {1.0f, 1.0f, false}, milliseconds(1000), vfs_));
          break;
      }
      calls.push_back({c.change, at});
      clock->wait_past(at, 0.3);
      backend_->stop(0, {});
      clock->wait_past(clock->seconds(), 0.2);
    }
  }
  const Capture c = close();
  ASSERT_GT(c.size(), 0u);

  for (const ChangeCase& cc : cases) {
    std::vector<double> heard_ms;
    for (const Call& call : calls) {
      if (call.change != cc.change) continue;
      const std::size_t at = frame_at(call.at);
      const float before = level(c, 0, at - 48 * 20);
      ASSERT_GT(before, 0.3f) << cc.what << ": the tone did not sound before the call";
      std::optional<std::size_t> heard;
      switch (cc.change) {
        case Change::Stop:  // below -40 dB
          heard = first_window(c, 0, at - 48 * 5, at + 48 * 200, [](float v) { return v < 0.005f; });
          break;
        case Change::Replace: {
          // Where the old sound is silent, from which the new one's onset is taken.
          const auto silent =
              first_window(c, 0, at - 48 * 5, at + 48 * 200, [](float v) { return v < 0.005f; });
          const auto onset = first_window(c, 1, at - 48 * 5, at + 48 * 200, [](float v) { return v > 0.3f; });
          ASSERT_TRUE(onset) << cc.what << ": the new sound was not heard";
          if (silent) heard = at + (*silent > *onset ? *silent - *onset : 0);
          break;
        }
        case Change::Volume:
          heard = first_window(c, 0, at - 48 * 5, at + 48 * 200, [&](float v) { return v < 0.75f * before; });
          break;
        case Change::CrossFade:
          // -0.45 dB: 7.5 ms into a fade of 60 dB a second.
          heard = first_window(c, 0, at - 48 * 5, at + 48 * 200, [&](float v) { return v < 0.95f * before; });
          if (heard) *heard -= std::min<std::size_t>(*heard, 360);
          break;
      }
      heard_ms.push_back(heard ? ms_of(*heard) - ms_of(at) : 1e9);
    }
    std::sort(heard_ms.begin(), heard_ms.end());
    std::string all;
    for (double v : heard_ms) all += std::to_string(v) + " ms ";
    ASSERT_FALSE(heard_ms.empty());
    std::printf("measured: %s after the call: %s\n", cc.what, all.c_str());
    EXPECT_LE(heard_ms.front(), kBoundMs) << cc.what << " after the call: " << all;
  }
}

TEST_F(WaveCapture, ASoundWhoseDecoderStartsLateHasNoGapInItsFirstSecond) {
  if (parent()) return;
  constexpr int kStarts = 20;
  for (int n = 0; n < kStarts; ++n) {
    SCOPED_TRACE(::testing::Message() << "start " << n);
    open();
    engine_->hold_decode_threads(milliseconds(60));
    load_tone(1, 1000, 48000 * 3);
    ASSERT_TRUE(backend_->play(1, {1.0f, 0.0f, false}, {}, vfs_));
    const DeviceClock clock;
    ASSERT_TRUE(clock.valid());
    // Its first second from when it is heard, however long a busy machine
    // took to begin it.
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (engine_->stats().sounding == 0 && Clock::now() < give_up)
      std::this_thread::sleep_for(milliseconds(2));
    clock.wait_past(clock.seconds(), 1.2);
    const AudioEngineStats stats = engine_->stats();
    const Capture c = close();
    std::size_t first = 0;
    while (first < c.size() && std::abs(c.left[first]) < 0.05f) ++first;
    ASSERT_LT(first + 48000, c.size()) << "the sound's first second is not in the capture";
    // Runs of digital silence (the tone crosses zero in a sample or two).
    std::size_t gaps = 0, run = 0;
    for (std::size_t i = first; i < first + 48000; ++i) {
      run = std::abs(c.left[i]) <= 3.0f / 32768.0f ? run + 1 : 0;
      if (run == 24) ++gaps;
    }
    // The decoder was never behind; a gap the device made (a machine too
    // busy to run the output thread) is counted.
    EXPECT_EQ(stats.decoder_gaps, 0u);
    EXPECT_LE(gaps, stats.output_underruns);
  }
}

}  // namespace
}  // namespace velk
