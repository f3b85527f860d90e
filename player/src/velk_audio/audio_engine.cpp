#include "velk_audio/audio_engine.hpp"

#include <pthread.h>
#include <time.h>

#include <condition_variable>
#include <system_error>
#include <thread>

#include "utils/logger.hpp"
#include "velk_audio/audio_output.hpp"

namespace velk {

namespace {

constexpr const char* kLogTarget = "velk::velk_audio::engine";
// The decode thread wakes when half its feed is free and then fills it up, so
// that it wakes a few times a second rather than at every mixer block.
constexpr std::size_t kWakeFrames = kFeedFrames / 2;
constexpr std::size_t kTopUpFrames = 2048;
// How long the engine waits at shutdown for decode threads stuck in a read.
constexpr auto kShutdownWait = std::chrono::seconds(2);

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

// The live decode threads (detached: a thread may wait on a live stream that
// only its writer can wake) and the CPU time they spent.
struct DecodeThreads {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t live = 0;
  double cpu_seconds = 0.0;

  void add_cpu(double seconds) {
    std::lock_guard lock(mutex);
    cpu_seconds += seconds;
  }
  void leave() {
    std::lock_guard lock(mutex);
    --live;
    idle.notify_all();
  }
};

std::int64_t frames_of(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return 0;
  // ns * rate / 1e9 without overflow for the durations the syscalls allow.
  long double frames = static_cast<long double>(duration.count()) * kEngineRate / 1e9L;
  return static_cast<std::int64_t>(frames + 0.5L);
}

namespace {

// The body of a decode thread: decode ahead of the mixer into the feed until
// the sound ends (or loops forever), fails, or is dropped.
void decode_loop(SoundDecoder& decoder, VoiceFeed& feed, bool loop, DecodeThreads& threads) {
  std::vector<float> chunk;
  bool produced_since_start = false;
  while (feed.wait_for_room(kWakeFrames)) {
    do {
      chunk.clear();
      double before = thread_cpu_seconds();
      auto more = decoder.decode(chunk);
      threads.add_cpu(thread_cpu_seconds() - before);
      if (!more) {
        VELK_ERROR(kLogTarget, "decode audio: {:#}", more.error());
        return;
      }
      if (*more) {
        produced_since_start = produced_since_start || !chunk.empty();
        if (!feed.push(chunk)) return;
        continue;
      }
      // The end of the sound: a loop starts again from its first frame (an
      // empty sound does not loop).
      if (!loop || !produced_since_start) return;
      if (auto rewound = decoder.rewind(); !rewound) {
        VELK_ERROR(kLogTarget, "loop audio: {:#}", rewound.error());
        return;
      }
      produced_since_start = false;
    } while (feed.room_frames() >= kTopUpFrames);
  }
}

}  // namespace

AudioEngine::AudioEngine(AudioOutputKind output)
    : mixer_(output == AudioOutputKind::Manual), threads_(std::make_shared<DecodeThreads>()) {
  auto render = [this](std::span<float> out) { this->render(out); };
  if (output == AudioOutputKind::Device) {
    output_ = AudioOutput::open_device(render);
    if (output_ == nullptr) output = AudioOutputKind::Silent;
  }
  if (output == AudioOutputKind::Silent) output_ = AudioOutput::silent(render);
}

AudioEngine::~AudioEngine() {
  output_.reset();  // no more render calls from the output thread
  {
    std::lock_guard lock(mutex_);
    mixer_.clear();  // every decode thread sees its feed cancelled
  }
  std::unique_lock lock(threads_->mutex);
  if (!threads_->idle.wait_for(lock, kShutdownWait, [&] { return threads_->live == 0; })) {
    VELK_WARN(kLogTarget, "{} audio decode threads still wait for data at shutdown", threads_->live);
  }
}

Result<std::shared_ptr<VoiceControl>> AudioEngine::start(std::unique_ptr<SoundDecoder> decoder,
                                                         VoiceStart start, bool loop) {
  auto feed = std::make_shared<VoiceFeed>();
  auto control = std::make_shared<VoiceControl>();
  {
    std::lock_guard lock(mutex_);
    if (!mixer_.add(std::make_unique<Voice>(feed, control, start))) {
      return fail(ErrorKind::CapacityExceeded, "too many sounds playing ({})", Mixer::kMaxVoices);
    }
  }
  {
    std::lock_guard lock(threads_->mutex);
    ++threads_->live;
  }
  try {
    std::thread([decoder = std::move(decoder), feed, loop, threads = threads_]() mutable {
      pthread_setname_np(pthread_self(), "velk-audio-dec");
      decode_loop(*decoder, *feed, loop, *threads);
      feed->finish();
      decoder.reset();  // closes the file (or the stream's reading side) here
      threads->leave();
    }).detach();
  } catch (const std::system_error& e) {
    threads_->leave();
    feed->finish();  // the mixer lets the silent sound go
    return fail("start audio decode thread: {}", e.what());
  }
  return control;
}

void AudioEngine::set_master(float db, std::int64_t frames) {
  std::lock_guard lock(mutex_);
  mixer_.set_master(db, frames);
}

void AudioEngine::render(std::span<float> out) {
  std::vector<std::unique_ptr<Voice>> finished;
  {
    std::lock_guard lock(mutex_);
    mixer_.render(out);
    finished = mixer_.take_finished();
  }
  // Dropped here, outside the engine lock.
  finished.clear();
}

AudioEngineStats AudioEngine::stats() const {
  AudioEngineStats s;
  {
    std::lock_guard lock(mutex_);
    s.frames_rendered = mixer_.frames_rendered();
    s.voices = mixer_.voice_count();
  }
  if (output_ != nullptr) {
    const AudioOutputStats out = output_->stats();
    s.output_queue_frames = out.queue_frames;
    s.output_underruns = out.underruns;
  }
  std::lock_guard lock(threads_->mutex);
  s.decode_cpu_seconds = threads_->cpu_seconds;
  s.decode_threads = threads_->live;
  return s;
}

bool AudioEngine::has_device() const { return output_ != nullptr && output_->has_device(); }

}  // namespace velk
