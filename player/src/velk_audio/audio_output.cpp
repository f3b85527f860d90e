#include "velk_audio/audio_output.hpp"

#include <AL/al.h>
#include <AL/alc.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "utils/logger.hpp"
#include "velk_audio/sound_decoder.hpp"

namespace velk {

namespace {

constexpr const char* kLogTarget = "velk::velk_audio::output";
// Frames per OpenAL buffer and buffers in flight: about 85 ms queued, four
// times the period in which OpenAL Soft mixes by default, so that a busy
// machine that keeps this thread waiting does not starve the device.
constexpr std::size_t kBufferFrames = 256;
constexpr std::size_t kBufferCount = 16;
constexpr auto kPollInterval = std::chrono::milliseconds(4);
constexpr auto kSilentInterval = std::chrono::milliseconds(10);

std::int16_t to_s16(float v) {
  if (std::isnan(v)) return 0;
  float s = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::lrintf(s));
}

class OpenAlOutput final : public AudioOutput {
 public:
  OpenAlOutput(ALCdevice* device, ALCcontext* context, Render render)
      : device_(device), context_(context), render_(std::move(render)) {
    alGenSources(1, &source_);
    alGenBuffers(kBufferCount, buffers_.data());
    mix_.resize(kBufferFrames * 2);
    pcm_.resize(kBufferFrames * 2);
    for (ALuint b : buffers_) fill(b);
    alSourceQueueBuffers(source_, kBufferCount, buffers_.data());
    alSourcePlay(source_);
    thread_ = std::thread([this] { run(); });
  }

  ~OpenAlOutput() override {
    stop_.store(true);
    thread_.join();
    alSourceStop(source_);
    alSourcei(source_, AL_BUFFER, 0);
    alDeleteSources(1, &source_);
    alDeleteBuffers(kBufferCount, buffers_.data());
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context_);
    alcCloseDevice(device_);
    if (const std::uint64_t n = underruns_.load(); n > 0)
      VELK_WARN(kLogTarget, "audio output underruns: {} (the device ran out of mixed sound)", n);
  }

  bool has_device() const override { return true; }
  AudioOutputStats stats() const override { return {kBufferFrames * kBufferCount, underruns_.load()}; }

 private:
  void fill(ALuint buffer) {
    render_(mix_);
    for (std::size_t i = 0; i < mix_.size(); ++i) pcm_[i] = to_s16(mix_[i]);
    alBufferData(buffer, AL_FORMAT_STEREO16, pcm_.data(),
                 static_cast<ALsizei>(pcm_.size() * sizeof(std::int16_t)), static_cast<ALsizei>(kEngineRate));
  }

  void run() {
    pthread_setname_np(pthread_self(), "velk-audio-out");
    while (!stop_.load()) {
      ALint processed = 0;
      alGetSourcei(source_, AL_BUFFERS_PROCESSED, &processed);
      for (ALint i = 0; i < processed; ++i) {
        ALuint b = 0;
        alSourceUnqueueBuffers(source_, 1, &b);
        fill(b);
        alSourceQueueBuffers(source_, 1, &b);
      }
      ALint state = 0;
      alGetSourcei(source_, AL_SOURCE_STATE, &state);
      if (state != AL_PLAYING) {  // the device played everything queued
        underruns_.fetch_add(1);
        alSourcePlay(source_);
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  ALCdevice* device_;
  ALCcontext* context_;
  Render render_;
  ALuint source_ = 0;
  std::array<ALuint, kBufferCount> buffers_{};
  std::vector<float> mix_;
  std::vector<std::int16_t> pcm_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> underruns_{0};
  std::thread thread_;
};

class SilentOutput final : public AudioOutput {
 public:
  explicit SilentOutput(Render render) : render_(std::move(render)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SilentOutput() override {
    stop_.store(true);
    thread_.join();
  }
  bool has_device() const override { return false; }
  AudioOutputStats stats() const override { return {}; }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "velk-audio-out");
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::uint64_t done = 0;
    std::vector<float> mix;
    while (!stop_.load()) {
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
      auto due = static_cast<std::uint64_t>(elapsed.count() * static_cast<long double>(kEngineRate) / 1e9L);
      if (due > done) {
        // After a long stall the missed time is skipped, not mixed at once.
        mix.resize(std::min<std::uint64_t>(due - done, kEngineRate / 10) * 2);
        render_(mix);
        done = due;
      }
      std::this_thread::sleep_for(kSilentInterval);
    }
  }

  Render render_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<AudioOutput> AudioOutput::open_device(Render render) {
  ALCdevice* device = alcOpenDevice(nullptr);
  if (device == nullptr) {
    VELK_WARN(kLogTarget, "no audio output device; sound is silent");
    return nullptr;
  }
  const ALCint attributes[] = {ALC_FREQUENCY, static_cast<ALCint>(kEngineRate), 0};
  ALCcontext* context = alcCreateContext(device, attributes);
  if (context == nullptr || alcMakeContextCurrent(context) == ALC_FALSE) {
    VELK_WARN(kLogTarget, "audio output device {} refused a context; sound is silent",
              alcGetString(device, ALC_DEVICE_SPECIFIER));
    if (context != nullptr) alcDestroyContext(context);
    alcCloseDevice(device);
    return nullptr;
  }
  return std::make_unique<OpenAlOutput>(device, context, std::move(render));
}

std::unique_ptr<AudioOutput> AudioOutput::silent(Render render) {
  return std::make_unique<SilentOutput>(std::move(render));
}

}  // namespace velk
