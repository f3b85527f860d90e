#include "velk_audio/audio_output.hpp"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/logger.hpp"
#include "velk_audio/sound_decoder.hpp"

namespace velk {

namespace {

constexpr const char* kLogTarget = "velk::velk_audio::output";
// Frames per OpenAL buffer and buffers in flight: 96 ms queued. The queue is
// what carries the device through the times a busy machine keeps this thread
// waiting, and it is also what a new sound waits behind: a sound started now
// is heard 75 to 96 ms later (OpenAL Soft takes 1024 frames at a time by
// default). Keep it under 100 ms.
constexpr std::size_t kBufferFrames = 512;
constexpr std::size_t kBufferCount = 9;
// The thread wakes when the buffer playing now should be done, and never
// sooner than this.
constexpr auto kMinWait = std::chrono::milliseconds(1);
constexpr auto kSilentInterval = std::chrono::milliseconds(10);

std::chrono::microseconds frames_duration(std::size_t frames) {
  return std::chrono::microseconds(frames * 1000000 / kEngineRate);
}

// The threads that feed the device (this output's, and OpenAL Soft's own
// mixing thread) ask for a real-time priority, or failing that a raised nice
// level, so that a machine busy with other work does not keep them from the
// CPU: OpenAL Soft's mixer, once late, takes what it missed in one go, and
// more than the queue holds is a gap. Without the right to either a thread
// keeps its priority. Answers what the thread got.
const char* raise_priority(pid_t tid) {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (sched_setscheduler(tid, SCHED_FIFO, &param) == 0) return "real-time (SCHED_FIFO)";
  // On Linux a thread's nice level is its own.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -10) == 0) return "nice -10";
  return "normal";
}

// This process's threads (Linux); empty elsewhere.
std::vector<pid_t> process_threads() {
  std::vector<pid_t> tids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    pid_t tid = 0;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), tid).ec == std::errc()) tids.push_back(tid);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

std::int16_t to_s16(float v) {
  if (std::isnan(v)) return 0;
  float s = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::lrintf(s));
}

class OpenAlOutput final : public AudioOutput {
 public:
  // `device_threads`: the threads OpenAL Soft started for the device.
  OpenAlOutput(ALCdevice* device, ALCcontext* context, Render render, std::vector<pid_t> device_threads)
      : device_(device),
        context_(context),
        render_(std::move(render)),
        device_threads_(std::move(device_threads)) {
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
    {
      std::lock_guard lock(wake_mutex_);
      stop_ = true;
    }
    wake_.notify_all();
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
    const char* priority = raise_priority(gettid());
    VELK_DEBUG(kLogTarget, "audio output thread priority: {}", priority);
    for (pid_t tid : device_threads_) {
      priority = raise_priority(tid);
      VELK_DEBUG(kLogTarget, "audio device thread {} priority: {}", tid, priority);
    }
    // With the context current for this thread alone, OpenAL Soft does not
    // take its process-wide lock at each call, which another thread's call
    // (one a busy machine has preempted) may hold.
    const auto set_thread_context =
        alcIsExtensionPresent(device_, "ALC_EXT_thread_local_context") == ALC_TRUE
            ? reinterpret_cast<PFNALCSETTHREADCONTEXTPROC>(alcGetProcAddress(device_, "alcSetThreadContext"))
            : nullptr;
    if (set_thread_context != nullptr) set_thread_context(context_);
    std::unique_lock lock(wake_mutex_);
    while (!stop_) {
      lock.unlock();
      const auto wait = service();
      lock.lock();
      wake_.wait_for(lock, wait, [&] { return stop_; });
    }
    if (set_thread_context != nullptr) set_thread_context(nullptr);
  }

  // Refills the buffers the device has played and restarts it after an
  // underrun. Answers how long the buffer playing now has left.
  std::chrono::microseconds service() {
    ALint state = 0;
    alGetSourcei(source_, AL_SOURCE_STATE, &state);
    bool stopped = state != AL_PLAYING;
    refill_played();
    if (!stopped) {
      // It may have run dry since: then the buffers it played last count too.
      alGetSourcei(source_, AL_SOURCE_STATE, &state);
      stopped = state != AL_PLAYING;
      if (stopped) refill_played();
    }
    if (stopped) {  // every buffer was played: a gap of silence
      underruns_.fetch_add(1);
      alSourcePlay(source_);
    }
    ALint offset = 0;  // frames into the buffer playing now
    alGetSourcei(source_, AL_SAMPLE_OFFSET, &offset);
    const std::size_t played = static_cast<std::size_t>(std::max<ALint>(offset, 0)) % kBufferFrames;
    return std::max<std::chrono::microseconds>(frames_duration(kBufferFrames - played), kMinWait);
  }

  void refill_played() {
    ALint processed = 0;
    alGetSourcei(source_, AL_BUFFERS_PROCESSED, &processed);
    for (ALint i = 0; i < processed; ++i) {
      ALuint b = 0;
      alSourceUnqueueBuffers(source_, 1, &b);
      fill(b);
      alSourceQueueBuffers(source_, 1, &b);
    }
  }

  ALCdevice* device_;
  ALCcontext* context_;
  Render render_;
  std::vector<pid_t> device_threads_;
  ALuint source_ = 0;
  std::array<ALuint, kBufferCount> buffers_{};
  std::vector<float> mix_;
  std::vector<std::int16_t> pcm_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by wake_mutex_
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
  // Threads that appear while the device opens are OpenAL Soft's (the audio
  // engine is made before velk starts threads of its own).
  const std::vector<pid_t> before = process_threads();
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
  std::vector<pid_t> device_threads;
  const std::vector<pid_t> after = process_threads();
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(device_threads));
  return std::make_unique<OpenAlOutput>(device, context, std::move(render), std::move(device_threads));
}

std::unique_ptr<AudioOutput> AudioOutput::silent(Render render) {
  return std::make_unique<SilentOutput>(std::move(render));
}

}  // namespace velk
