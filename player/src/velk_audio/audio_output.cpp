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
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "utils/logger.hpp"
#include "velk_audio/sound_decoder.hpp"

namespace velk {

namespace {

constexpr const char* kLogTarget = "velk::velk_audio::output";
// Frames per OpenAL buffer. The queue of buffers is what carries the device
// through the times a busy machine keeps this thread, or OpenAL Soft's own
// mixing thread, from the CPU: a late mixing thread takes all it missed in
// one go, and more than the queue holds is a gap of silence. On a loaded
// virtual machine every thread of the process, real-time or not, may stop for
// 30 to 160 ms at once.
constexpr std::size_t kBufferFrames = 512;
// Buffers in flight when the device lets this thread write into buffers it
// has queued (OpenAL Soft's persistently mapped buffers): 128 ms. A sound
// started is mixed into the queued frames just past the device's reach, so it
// is heard within about one of the device's updates whatever the depth. A
// change to a playing sound (volume, pan, stop, master level) is mixed at the
// end of the queue, and waits behind all of it: the depth is a trade between
// the stalls the sound outlasts and how late such a change is heard.
constexpr std::size_t kMappedBufferCount = 12;
// Buffers in flight otherwise: 96 ms, since every new sound waits behind them
// (75 to 96 ms with OpenAL Soft's 1024-frame updates). Keep it under 100 ms.
constexpr std::size_t kPlainBufferCount = 9;
// Frames past the device's position that a started sound keeps clear of, on
// top of one device update: the device reads a little beyond each update.
constexpr std::size_t kStartGuardFrames = 256;
// The device's update when it does not say (OpenAL Soft's default).
constexpr std::size_t kDefaultUpdateFrames = 1024;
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

std::int16_t to_s16(float v) {
  if (std::isnan(v)) return 0;
  float s = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::lrintf(s));
}

// OpenAL Soft's buffers that stay mapped while queued (AL_SOFT_map_buffer,
// "AL_SOFTX_map_buffer" while experimental; not in every alext.h).
struct BufferMapping {
  using Storage = void(AL_APIENTRY*)(ALuint, ALenum, const ALvoid*, ALsizei, ALsizei, ALuint);
  using Map = void*(AL_APIENTRY*)(ALuint, ALsizei, ALsizei, ALuint);
  using Unmap = void(AL_APIENTRY*)(ALuint);
  using Flush = void(AL_APIENTRY*)(ALuint, ALsizei, ALsizei);
  Storage storage = nullptr;
  Map map = nullptr;
  Unmap unmap = nullptr;
  Flush flush = nullptr;
  ALuint access = 0;  // write, persistent

  static std::optional<BufferMapping> find() {
    if (alIsExtensionPresent("AL_SOFT_map_buffer") != AL_TRUE &&
        alIsExtensionPresent("AL_SOFTX_map_buffer") != AL_TRUE)
      return std::nullopt;
    BufferMapping m;
    m.storage = reinterpret_cast<Storage>(alGetProcAddress("alBufferStorageSOFT"));
    m.map = reinterpret_cast<Map>(alGetProcAddress("alMapBufferSOFT"));
    m.unmap = reinterpret_cast<Unmap>(alGetProcAddress("alUnmapBufferSOFT"));
    m.flush = reinterpret_cast<Flush>(alGetProcAddress("alFlushMappedBufferSOFT"));
    const ALenum write = alGetEnumValue("AL_MAP_WRITE_BIT_SOFT");
    const ALenum persistent = alGetEnumValue("AL_MAP_PERSISTENT_BIT_SOFT");
    if (m.storage == nullptr || m.map == nullptr || m.unmap == nullptr || m.flush == nullptr || write <= 0 ||
        persistent <= 0)
      return std::nullopt;
    m.access = static_cast<ALuint>(write) | static_cast<ALuint>(persistent);
    return m;
  }
};

constexpr ALsizei kBufferBytes = static_cast<ALsizei>(kBufferFrames * 2 * sizeof(std::int16_t));

class OpenAlOutput final : public AudioOutput {
 public:
  OpenAlOutput(ALCdevice* device, ALCcontext* context, Render render, StartAhead start_ahead)
      : device_(device), context_(context), render_(std::move(render)), start_ahead_(std::move(start_ahead)) {
    alGenSources(1, &source_);
    make_buffers();
    mix_.resize(kBufferFrames * 2);
    pcm_.resize(kBufferFrames * 2);
    ALCint refresh = 0;
    alcGetIntegerv(device_, ALC_REFRESH, 1, &refresh);
    const std::size_t update = refresh > 0 ? (kEngineRate + static_cast<std::size_t>(refresh) - 1) /
                                                 static_cast<std::size_t>(refresh)
                                           : kDefaultUpdateFrames;
    guard_frames_ = update + kStartGuardFrames;
    for (std::size_t i = 0; i < buffers_.size(); ++i) fill(i);
    alSourceQueueBuffers(source_, static_cast<ALsizei>(buffers_.size()), buffers_.data());
    alSourcePlay(source_);
    VELK_DEBUG(
        kLogTarget, "audio output queue: {} buffers of {} frames; sounds start {} frames ahead of the device",
        buffers_.size(), kBufferFrames, mapped_.empty() ? buffers_.size() * kBufferFrames : guard_frames_);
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
    unmap_buffers();
    alDeleteBuffers(static_cast<ALsizei>(buffers_.size()), buffers_.data());
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context_);
    alcCloseDevice(device_);
    if (const std::uint64_t n = underruns_.load(); n > 0)
      VELK_WARN(kLogTarget, "audio output underruns: {} (the device ran out of mixed sound)", n);
  }

  bool has_device() const override { return true; }
  AudioOutputStats stats() const override { return {kBufferFrames * buffers_.size(), underruns_.load()}; }
  bool starts_ahead() const override { return !mapped_.empty(); }
  void wake() override {
    {
      std::lock_guard lock(wake_mutex_);
      woken_ = true;
    }
    wake_.notify_all();
  }

 private:
  // The deep queue of mapped buffers where the device has them, else the
  // shallow one filled by copies.
  void make_buffers() {
    mapping_ = BufferMapping::find();
    buffers_.resize(mapping_ ? kMappedBufferCount : kPlainBufferCount);
    alGenBuffers(static_cast<ALsizei>(buffers_.size()), buffers_.data());
    if (!mapping_ || map_buffers()) return;
    VELK_DEBUG(kLogTarget, "audio output buffers cannot stay mapped; the queue is {} buffers",
               kPlainBufferCount);
    unmap_buffers();
    alDeleteBuffers(static_cast<ALsizei>(buffers_.size()), buffers_.data());
    mapping_.reset();
    buffers_.assign(kPlainBufferCount, 0);
    alGenBuffers(static_cast<ALsizei>(buffers_.size()), buffers_.data());
  }

  bool map_buffers() {
    alGetError();
    for (ALuint b : buffers_) {
      mapping_->storage(b, AL_FORMAT_STEREO16, nullptr, kBufferBytes, static_cast<ALsizei>(kEngineRate),
                        mapping_->access);
      void* at = alGetError() == AL_NO_ERROR ? mapping_->map(b, 0, kBufferBytes, mapping_->access) : nullptr;
      if (at == nullptr || alGetError() != AL_NO_ERROR) return false;
      mapped_.push_back(static_cast<std::int16_t*>(at));
    }
    ahead_.resize(buffers_.size() * kBufferFrames * 2);
    return true;
  }

  void unmap_buffers() {
    for (std::size_t i = 0; i < mapped_.size(); ++i) mapping_->unmap(buffers_[i]);
    mapped_.clear();
  }

  // Mixes the next frames into buffer `i` (not queued).
  void fill(std::size_t i) {
    render_(mix_);
    if (!mapped_.empty()) {
      std::int16_t* out = mapped_[i];
      for (std::size_t k = 0; k < mix_.size(); ++k) out[k] = to_s16(mix_[k]);
      mapping_->flush(buffers_[i], 0, kBufferBytes);
      return;
    }
    for (std::size_t k = 0; k < mix_.size(); ++k) pcm_[k] = to_s16(mix_[k]);
    alBufferData(buffers_[i], AL_FORMAT_STEREO16, pcm_.data(),
                 static_cast<ALsizei>(pcm_.size() * sizeof(std::int16_t)), static_cast<ALsizei>(kEngineRate));
  }

  void run() {
    pthread_setname_np(pthread_self(), "velk-audio-out");
    const char* priority = raise_priority(gettid());
    VELK_DEBUG(kLogTarget, "audio output thread priority: {}", priority);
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
      woken_ = false;
      lock.unlock();
      const auto wait = service();
      lock.lock();
      wake_.wait_for(lock, wait, [&] { return stop_ || woken_; });
    }
    if (set_thread_context != nullptr) set_thread_context(nullptr);
  }

  // Starts the sounds started since, refills the buffers the device has
  // played and restarts it after an underrun. Answers how long the buffer
  // playing now has left.
  std::chrono::microseconds service() {
    ALint state = 0;
    alGetSourcei(source_, AL_SOURCE_STATE, &state);
    bool stopped = state != AL_PLAYING;
    start_sounds(!stopped);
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
    if (waiting_) return kMinWait;
    return std::max<std::chrono::microseconds>(frames_duration(kBufferFrames - played), kMinWait);
  }

  // Hands the engine the queued frames past the device's reach for the
  // sounds started since, and adds what it mixed there into the buffers.
  // Every buffer is queued here (the played ones not yet taken back), so the
  // queue runs from buffer head_ onwards through all of them.
  void start_sounds(bool playing) {
    std::span<float> ahead;
    std::size_t from = 0;  // frames into the queue
    if (!mapped_.empty() && playing) {
      ALint offset = 0;
      alGetSourcei(source_, AL_SAMPLE_OFFSET, &offset);
      from = static_cast<std::size_t>(std::max<ALint>(offset, 0)) + guard_frames_;
      const std::size_t queued = buffers_.size() * kBufferFrames;
      if (from < queued) ahead = std::span(ahead_.data(), (queued - from) * 2);
    }
    const StartedAhead started = start_ahead_(ahead);
    waiting_ = started.waiting;
    if (!started.mixed || ahead.empty()) return;
    const float* add = ahead.data();
    for (std::size_t at = from; at < buffers_.size() * kBufferFrames;) {
      const std::size_t i = (head_ + at / kBufferFrames) % buffers_.size();
      const std::size_t first = at % kBufferFrames;
      const std::size_t n = kBufferFrames - first;
      std::int16_t* pcm = mapped_[i] + first * 2;
      for (std::size_t k = 0; k < n * 2; ++k) pcm[k] = to_s16(static_cast<float>(pcm[k]) / 32767.0f + add[k]);
      mapping_->flush(buffers_[i], static_cast<ALsizei>(first * 2 * sizeof(std::int16_t)),
                      static_cast<ALsizei>(n * 2 * sizeof(std::int16_t)));
      add += n * 2;
      at += n;
    }
  }

  void refill_played() {
    ALint processed = 0;
    alGetSourcei(source_, AL_BUFFERS_PROCESSED, &processed);
    for (ALint k = 0; k < processed; ++k) {
      ALuint b = 0;
      alSourceUnqueueBuffers(source_, 1, &b);
      // Buffers go back in the order they were queued: this is buffers_[head_].
      const std::size_t i =
          static_cast<std::size_t>(std::find(buffers_.begin(), buffers_.end(), b) - buffers_.begin());
      if (i == buffers_.size()) continue;
      fill(i);
      alSourceQueueBuffers(source_, 1, &b);
      head_ = (i + 1) % buffers_.size();
    }
  }

  ALCdevice* device_;
  ALCcontext* context_;
  Render render_;
  StartAhead start_ahead_;
  ALuint source_ = 0;
  std::vector<ALuint> buffers_;
  std::optional<BufferMapping> mapping_;
  std::vector<std::int16_t*> mapped_;  // each buffer's frames, when mapped
  std::vector<float> ahead_;           // the frames of sounds started in queued ones
  std::size_t head_ = 0;               // the buffer at the head of the queue
  std::size_t guard_frames_ = 0;
  bool waiting_ = false;  // started sounds wait for their decoders
  std::vector<float> mix_;
  std::vector<std::int16_t> pcm_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stop_ = false;   // guarded by wake_mutex_
  bool woken_ = false;  // guarded by wake_mutex_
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

// The default device, opened at once. Its context (OpenAL Soft's mixer:
// several megabytes, its threads, and on a slow machine a good part of a
// second) is made when prepare() asks for it, on a thread of its own while
// the caller goes on, or else when the first sound starts; the output thread
// with it. A game that never plays a sound never pays for them.
class DeviceOutput final : public AudioOutput {
 public:
  DeviceOutput(ALCdevice* device, Render render, StartAhead start_ahead)
      : device_(device), render_(std::move(render)), start_ahead_(std::move(start_ahead)) {}
  ~DeviceOutput() override {
    std::lock_guard lock(mutex_);
    if (making_.joinable()) making_.join();
    if (output_ != nullptr) {
      output_.reset();  // closes the context and the device
      return;
    }
    if (context_ != nullptr) {
      alcMakeContextCurrent(nullptr);
      alcDestroyContext(context_);
    }
    if (device_ != nullptr) alcCloseDevice(device_);
  }

  bool has_device() const override {
    std::lock_guard lock(mutex_);
    return output_ != nullptr ? output_->has_device() : device_ != nullptr;
  }
  AudioOutputStats stats() const override {
    std::lock_guard lock(mutex_);
    return output_ != nullptr ? output_->stats() : AudioOutputStats{};
  }
  bool starts_ahead() const override {
    std::lock_guard lock(mutex_);
    return output_ != nullptr && output_->starts_ahead();
  }
  void prepare() override {
    std::lock_guard lock(mutex_);
    if (output_ != nullptr || making_.joinable() || device_ == nullptr) return;
    try {
      making_ = std::thread([this] { make_context_raised(); });
    } catch (const std::system_error&) {
      // No thread to spare: the first sound makes the context.
    }
  }
  void wake() override {
    std::lock_guard lock(mutex_);
    if (output_ == nullptr && device_ != nullptr) start();
    if (output_ != nullptr) output_->wake();
  }

 private:
  // The output over the context (made now unless prepare() made it); without
  // a context, a silent output.
  void start() {
    if (making_.joinable()) {
      making_.join();
    } else {
      try {
        std::thread([this] { make_context_raised(); }).join();
      } catch (const std::system_error&) {
        make_context();  // the device's threads keep this thread's priority
      }
    }
    ALCdevice* device = std::exchange(device_, nullptr);
    ALCcontext* context = std::exchange(context_, nullptr);
    if (context == nullptr) {
      VELK_WARN(kLogTarget, "audio output device {} refused a context; sound is silent",
                alcGetString(device, ALC_DEVICE_SPECIFIER));
      alcCloseDevice(device);
      output_ = AudioOutput::silent(render_);
      return;
    }
    output_ = std::make_unique<OpenAlOutput>(device, context, render_, start_ahead_);
  }

  // On a thread of its own that first raises its priority: the threads OpenAL
  // Soft starts for the context (its mixer) are born with it, and with nothing
  // else of the process.
  void make_context_raised() {
    pthread_setname_np(pthread_self(), "velk-audio-open");
    const char* priority = raise_priority(gettid());
    VELK_DEBUG(kLogTarget, "audio device threads priority: {}", priority);
    make_context();
  }

  void make_context() {
    const ALCint attributes[] = {ALC_FREQUENCY, static_cast<ALCint>(kEngineRate), 0};
    ALCcontext* context = alcCreateContext(device_, attributes);
    if (context != nullptr && alcMakeContextCurrent(context) == ALC_FALSE) {
      alcDestroyContext(context);
      context = nullptr;
    }
    context_ = context;
  }

  mutable std::mutex mutex_;
  // Until the output is made. The making thread alone writes `context_`, and
  // nothing reads it until that thread is joined.
  ALCdevice* device_;
  ALCcontext* context_ = nullptr;
  std::thread making_;
  Render render_;
  StartAhead start_ahead_;
  std::unique_ptr<AudioOutput> output_;
};

std::unique_ptr<AudioOutput> AudioOutput::open_device(Render render, StartAhead start_ahead) {
  ALCdevice* device = alcOpenDevice(nullptr);
  if (device == nullptr) {
    VELK_WARN(kLogTarget, "no audio output device; sound is silent");
    return nullptr;
  }
  return std::make_unique<DeviceOutput>(device, std::move(render), std::move(start_ahead));
}

std::unique_ptr<AudioOutput> AudioOutput::silent(Render render) {
  return std::make_unique<SilentOutput>(std::move(render));
}

}  // namespace velk
