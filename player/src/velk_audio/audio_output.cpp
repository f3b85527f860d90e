#include "velk_audio/audio_output.hpp"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <errno.h>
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
#include "velk_audio/device_reads.hpp"
#include "velk_audio/mixer.hpp"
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
// has queued (OpenAL Soft's persistently mapped buffers): 128 ms. Sounds
// started and every change to a playing one take effect just past the
// device's reach, and the frames after that are mixed again, so the depth
// costs no latency, only the mixing again of each changed sound's frames.
constexpr std::size_t kMappedBufferCount = 12;
// The same where the system refused the device's threads real time (an
// ordinary user): 256 ms. Those threads then share the CPU with everything
// else the machine runs, and a storm's steps and decoding, and were seen
// kept from it for over 100 ms beside one busy process per core.
constexpr std::size_t kOrdinaryMappedBufferCount = 24;
// Buffers in flight otherwise: 96 ms, since every start and change waits
// behind them (75 to 96 ms with OpenAL Soft's 1024-frame updates). Keep it
// under 100 ms.
constexpr std::size_t kPlainBufferCount = 9;
// A service's frames that reach the device late (it has played on past the
// position while they were mixed) are eased in from what the device played,
// over as many frames as they came late, within these bounds: a step from
// the old frames to the new is a click, and a slower ease than the lateness
// would keep a fade from its curve longer than need be.
constexpr std::size_t kMinEaseFrames = 240;   // 5 ms
constexpr std::size_t kMaxEaseFrames = 4800;  // 100 ms
// The mixer mixes ahead at most this much of the queue.
static_assert(kOrdinaryMappedBufferCount * kBufferFrames <= Mixer::kMaxAheadFrames);
// The mixing position moves by whole gain steps of the mixer.
constexpr std::size_t kPositionStep = Mixer::kGainStep;
// The device's update when it does not say (OpenAL Soft's default).
constexpr std::size_t kDefaultUpdateFrames = 1024;
// How soon frames mixed ahead while a sound's decoder was behind are mixed
// again.
constexpr auto kBehindWait = std::chrono::milliseconds(4);
constexpr auto kMinWait = std::chrono::milliseconds(1);
// A change wakes the output at once, unless it serviced within this long:
// then it waits out the rest, and takes whatever came meanwhile in one
// service. A script step that stops and plays every slot sends 512 changes;
// with real time, the output woke again and again inside each step (3,300
// to 5,400 times a second through a fade-stop storm, 0.58 to 0.63 of a
// core; with the gap 760 to 900 times, 0.39 to 0.44). Services are then at
// most one a millisecond, each mixing again once the sounds changed since
// (see Mixer); a lone change, after a quiet moment, waits for nothing.
constexpr auto kWakeGap = std::chrono::milliseconds(1);
constexpr auto kSilentInterval = std::chrono::milliseconds(10);
// How fast the output forgets how late its services were (see
// note_lateness): an eighth every 10 ms, however often services come.
constexpr auto kLateDecay = std::chrono::milliseconds(10);

std::chrono::microseconds frames_duration(std::size_t frames) {
  return std::chrono::microseconds(frames * 1000000 / kEngineRate);
}

// The name of a thread's scheduling class, as its log line gives it.
std::string scheduling_class(pid_t tid) {
  switch (sched_getscheduler(tid)) {
    case SCHED_FIFO:
      return "real-time (SCHED_FIFO)";
    case SCHED_RR:
      return "real-time (SCHED_RR)";
    case SCHED_OTHER: {
      errno = 0;
      const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
      if (errno != 0 || nice == 0) return "ordinary (SCHED_OTHER)";
      return fmt::format("ordinary (SCHED_OTHER), nice {}", nice);
    }
    case SCHED_BATCH:
      return "batch (SCHED_BATCH)";
    case SCHED_IDLE:
      return "idle (SCHED_IDLE)";
    default:
      return "unknown";
  }
}

// The threads that feed the device (this output's, and OpenAL Soft's own
// mixing thread) ask for a real-time priority, or failing that a raised nice
// level, so that a machine busy with other work does not keep them from the
// CPU: OpenAL Soft's mixer, once late, takes what it missed in one go, and
// more than the queue holds is a gap. Without the right to either a thread
// runs in the ordinary class: the thread that made it may be a decode thread
// (the first sound ready makes the output), whose batch class it would
// otherwise keep, and a batch thread loses the CPU to every ordinary one.
// Answers the class the thread got.
std::string raise_priority(pid_t tid) {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (sched_setscheduler(tid, SCHED_FIFO, &param) != 0) {
    // Leaving the batch class for the ordinary one needs no privilege.
    param.sched_priority = 0;
    sched_setscheduler(tid, SCHED_OTHER, &param);
    // On Linux a thread's nice level is its own.
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -10);
  }
  return scheduling_class(tid);
}

// Whether the thread runs in a real-time class.
bool real_time_class(pid_t tid) {
  const int policy = sched_getscheduler(tid);
  return policy == SCHED_FIFO || policy == SCHED_RR;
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
  // `real_time`: the device's threads were made in a real-time class.
  OpenAlOutput(ALCdevice* device, ALCcontext* context, AudioMix& mix, bool real_time, Buffers buffers)
      : device_(device), context_(context), mix_(mix) {
    alGenSources(1, &source_);
    make_buffers(real_time ? kMappedBufferCount : kOrdinaryMappedBufferCount, buffers);
    frames_.resize(buffers_.size() * kBufferFrames * 2);
    if (!mapped_.empty()) {
      written_.assign(frames_.size(), 0.0f);
      eased_.assign(frames_.size(), 0.0f);
      weight_.assign(frames_.size() / 2, 1.0f);
    }
    pcm_.resize(kBufferFrames * 2);
    ALCint refresh = 0;
    alcGetIntegerv(device_, ALC_REFRESH, 1, &refresh);
    update_frames_ = refresh > 0 ? (kEngineRate + static_cast<std::size_t>(refresh) - 1) /
                                       static_cast<std::size_t>(refresh)
                                 : kDefaultUpdateFrames;
    if (mapped_.empty()) {
      for (std::size_t i = 0; i < buffers_.size(); ++i) fill(i);
    } else {
      mix_mapped(0, 0);
    }
    alSourceQueueBuffers(source_, static_cast<ALsizei>(buffers_.size()), buffers_.data());
    alSourcePlay(source_);
    VELK_DEBUG(kLogTarget, "audio output queue: {} buffers of {} frames; changes take effect {} frames ahead",
               buffers_.size(), kBufferFrames,
               mapped_.empty() ? buffers_.size() * kBufferFrames : first_unread_frame(0, update_frames_));
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      // The device plays the queue once and the sound then stops; velk goes on.
      VELK_WARN(kLogTarget, "audio output thread cannot be made ({}); sound is silent", e.what());
    }
  }

  ~OpenAlOutput() override {
    {
      std::lock_guard lock(wake_mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    alSourceStop(source_);
    alSourcei(source_, AL_BUFFER, 0);
    alDeleteSources(1, &source_);
    unmap_buffers();
    alDeleteBuffers(static_cast<ALsizei>(buffers_.size()), buffers_.data());
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context_);
    alcCloseDevice(device_);
  }

  bool has_device() const override { return true; }
  AudioOutputStats stats() const override { return {kBufferFrames * buffers_.size(), underruns_.load()}; }
  void wake() override {
    {
      std::lock_guard lock(wake_mutex_);
      woken_ = true;
      if (holding_) return;
    }
    wake_.notify_all();
  }

 private:
  // The deep queue of mapped buffers where the device has them, else the
  // shallow one filled by copies.
  void make_buffers(std::size_t mapped_count, Buffers buffers) {
    if (buffers == Buffers::Best) mapping_ = BufferMapping::find();
    buffers_.resize(mapping_ ? mapped_count : kPlainBufferCount);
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
    return true;
  }

  void unmap_buffers() {
    for (std::size_t i = 0; i < mapped_.size(); ++i) mapping_->unmap(buffers_[i]);
    mapped_.clear();
  }

  // Mixes the next frames into buffer `i` (not queued), by a copy.
  void fill(std::size_t i) {
    const std::span<float> mix(frames_.data(), kBufferFrames * 2);
    mix_.render(mix);
    for (std::size_t k = 0; k < mix.size(); ++k) pcm_[k] = to_s16(mix[k]);
    alBufferData(buffers_[i], AL_FORMAT_STEREO16, pcm_.data(),
                 static_cast<ALsizei>(pcm_.size() * sizeof(std::int16_t)), static_cast<ALsizei>(kEngineRate));
  }

  void run() {
    // The raise runs whatever the log level; only its report is a log line.
    // It comes before the name: a thread made by a decode thread (the first
    // sound's) is born in the batch class, and never shows under the output's
    // name in it.
    const std::string raised = raise_priority(gettid());
    pthread_setname_np(pthread_self(), "velk-audio-out");
    VELK_INFO(kLogTarget, "audio output thread: {}", raised);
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
      const auto wait = mapped_.empty() ? service_plain() : service_mapped();
      const auto serviced = std::chrono::steady_clock::now();
      tell_fine_until(serviced);
      lock.lock();
      wake_.wait_for(lock, wait, [&] { return stop_ || woken_; });
      if (!woken_ || stop_) continue;
      // Changes sent in the gap are not told (each would wake the thread).
      holding_ = true;
      wake_.wait_until(lock, serviced + kWakeGap, [&] { return stop_; });
      holding_ = false;
    }
    if (set_thread_context != nullptr) set_thread_context(nullptr);
  }

  // Tells the mixer until when, as of this service, the queue holds more
  // than half of its length (past that the device is eating into its second
  // half, or the thread has not been back in time to say otherwise).
  void tell_fine_until(std::chrono::steady_clock::time_point serviced) {
    const std::size_t length = buffers_.size() * kBufferFrames;
    const std::size_t half = length / 2;
    mix_.output_fine_until(ahead_frames_ > half ? serviced + frames_duration(ahead_frames_ - half)
                                                : serviced);
  }

  // Refills the buffers the device has played at the end of the queue
  // (where sounds started and changes made since are heard) and restarts it
  // after an underrun. Answers how long the buffer playing now has left.
  std::chrono::microseconds service_plain() {
    ALint state = 0;
    alGetSourcei(source_, AL_SOURCE_STATE, &state);
    const bool stopped = state != AL_PLAYING;
    refill_played(stopped);
    if (stopped) {  // every buffer was played: a gap of silence
      underruns_.fetch_add(1);
      start_again();
    }
    if (unplayed_ > 0) return kMinWait;
    ALint offset = 0;  // frames into the buffer playing now
    alGetSourcei(source_, AL_SAMPLE_OFFSET, &offset);
    const std::size_t played = static_cast<std::size_t>(std::max<ALint>(offset, 0)) % kBufferFrames;
    ahead_frames_ = buffers_.size() * kBufferFrames - played;
    return std::max<std::chrono::microseconds>(frames_duration(kBufferFrames - played), kMinWait);
  }

  // `stopped`: the source had stopped at the service's look.
  void refill_played(bool stopped) {
    ALint processed = 0;
    alGetSourcei(source_, AL_BUFFERS_PROCESSED, &processed);
    if (stopped) processed = static_cast<ALint>(played_when_stopped());
    for (ALint k = 0; k < processed; ++k) {
      ALuint b = 0;
      alSourceUnqueueBuffers(source_, 1, &b);
      const std::size_t i =
          static_cast<std::size_t>(std::find(buffers_.begin(), buffers_.end(), b) - buffers_.begin());
      if (i == buffers_.size()) continue;
      fill(i);
      queue_again(b);
    }
  }

  // Puts a buffer taken back at the end of the source's queue again. One
  // that goes in after the source ran out of frames (the service was kept
  // from the CPU for as long as the rest of the queue lasted) is not played
  // until the source is started again, and then first; OpenAL counts it
  // processed all the same. It is counted in unplayed_, so that the next
  // service neither takes its frames for played (skipping them) nor fills it
  // again.
  void queue_again(ALuint b) {
    if (unplayed_ == 0 && source_playing()) {
      const auto looked = std::chrono::steady_clock::now();
      alSourceQueueBuffers(source_, 1, &b);
      // Stopped between the look and the queueing: to have played this
      // buffer instead, the source would have needed its length in time.
      if (!source_playing() && std::chrono::steady_clock::now() - looked < frames_duration(kBufferFrames))
        ++unplayed_;
      return;
    }
    alSourceQueueBuffers(source_, 1, &b);
    ++unplayed_;
  }

  bool source_playing() {
    ALint state = 0;
    alGetSourcei(source_, AL_SOURCE_STATE, &state);
    return state == AL_PLAYING;
  }

  // The buffers at the head of the queue a stopped source played: all but
  // those queued after it ran out.
  std::size_t played_when_stopped() const { return buffers_.size() - std::min(unplayed_, buffers_.size()); }

  // After an underrun: the source plays its queue from the head, where the
  // buffers it has not played are.
  void start_again() {
    alSourcePlay(source_);
    unplayed_ = 0;
  }

  // The mapped queue: takes back the buffers played, moves the mixing
  // position to just past the device's reach (where sounds started and
  // changes made since take effect), writes the queue from there to its end
  // (the mixer mixes again only the sounds that changed and the frames new
  // to the queue), queues the buffers again and restarts the device after an
  // underrun.
  std::chrono::microseconds service_mapped() {
    ALint offset = 0;
    ALint processed = 0;
    ALint state = 0;
    alGetSourcei(source_, AL_SAMPLE_OFFSET, &offset);
    alGetSourcei(source_, AL_BUFFERS_PROCESSED, &processed);
    alGetSourcei(source_, AL_SOURCE_STATE, &state);
    const std::size_t queued = buffers_.size() * kBufferFrames;
    const bool playing = state == AL_PLAYING;
    // A source that stopped played every buffer (but those queued after it
    // ran out): a gap of silence.
    const std::size_t played_buffers = playing ? 0 : played_when_stopped();
    std::uint64_t played_to = queue_start_ + (playing ? static_cast<std::uint64_t>(std::max<ALint>(offset, 0))
                                                      : played_buffers * kBufferFrames);
    if (!playing) {
      underruns_.fetch_add(1);
      processed = static_cast<ALint>(played_buffers);
    }
    // Buffers go back in the order they were queued, from buffers_[head_].
    for (ALint k = 0; k < processed; ++k) {
      ALuint b = 0;
      alSourceUnqueueBuffers(source_, 1, &b);
      head_ = (head_ + 1) % buffers_.size();
      queue_start_ += kBufferFrames;
    }
    played_to = std::max(played_to, queue_start_);
    mix_mapped(played_to, static_cast<std::size_t>(processed));
    ahead_frames_ = static_cast<std::size_t>(queue_start_ + queued - played_to);
    if (!playing) start_again();
    // Ran out while the buffers were out: started again at once.
    if (unplayed_ > 0) return kMinWait;
    if (behind_at_ || later_) return kBehindWait;
    const std::size_t into = static_cast<std::size_t>(played_to - queue_start_) % kBufferFrames;
    return std::max<std::chrono::microseconds>(frames_duration(kBufferFrames - into), kMinWait);
  }

  // Mixes into the mapped buffers with the device at `played_to`, and
  // queues the last `taken` buffers again.
  void mix_mapped(std::uint64_t played_to, std::size_t taken) {
    const std::uint64_t end = queue_start_ + buffers_.size() * kBufferFrames;
    // Frames mixed ahead while a sounding sound's decoder was behind, played
    // since (a new sound that waited for its first frames only began later).
    if (gap_at_ && *gap_at_ < played_to) underruns_.fetch_add(1);
    // The position moves on a gain step of the mixer, so that a sound mixed
    // again from there makes the very frames it made ahead. Changes take
    // effect at the first frame the device cannot be reading (one update and
    // its guard past its place: heard with the update after its next, 21 to
    // 43 ms after they were taken), and further on while services are slow
    // to mix (a storm's changes mixed again, a busy machine): a change placed
    // where the device will have read by the time it is written is taken
    // again, or eased in, later still. Placed in the frames of the next
    // update, a change was heard 21 ms sooner, but the device may mix that
    // update while the service writes them, and then plays the frames old up
    // to where the write was and new after it: the full level of a sound cut
    // off in one frame (a click), in about one change in 500.
    const std::uint64_t reach =
        (first_unread_frame(played_to, update_frames_) + late_frames_ + kPositionStep - 1) / kPositionStep *
        kPositionStep;
    const std::uint64_t target = std::min(end, std::max(mixed_to_, reach));
    while (mixed_to_ < target) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(target - mixed_to_, frames_.size() / 2));
      const std::span<float> mix(frames_.data(), n * 2);
      mix_.advance(mix);
      write(mixed_to_, mix, played_to);
      mixed_to_ += n;
    }
    const AudioMix::Changes changes = mix_.take_changes();
    later_ = changes.later;
    // From the position to the end of the queue: the mixer mixes only what
    // changed and what is new; the rest it has mixed ahead already.
    if (mixed_to_ < end) {
      const std::span<float> mix(frames_.data(), static_cast<std::size_t>(end - mixed_to_) * 2);
      std::optional<AudioMix::Behind> behind = mix_.mix_ahead(mix);
      // Changes that came too late for the device are taken again where it
      // is, so that their ramps are heard whole.
      if (const std::size_t late = late_into(mixed_to_); late > 0 && mix_.defer_changes(late))
        behind = mix_.mix_ahead(mix);
      behind_at_ = behind ? std::optional<std::uint64_t>(mixed_to_ + behind->frame) : std::nullopt;
      gap_at_ = behind && behind->gap ? std::optional<std::uint64_t>(mixed_to_ + *behind->gap) : std::nullopt;
      ease_in_late(mixed_to_, end - taken * kBufferFrames, mix);
      write(mixed_to_, mix, played_to);
    }
    note_lateness(played_to);
    for (std::size_t k = taken; k > 0; --k)
      queue_again(buffers_[(head_ + buffers_.size() - k) % buffers_.size()]);
  }

  // How far the device moved while this service mixed (from `played_to`):
  // the next services' changes keep that much further ahead, the largest of
  // the recent services' (decaying by an eighth every kLateDecay), at most
  // half the queue.
  void note_lateness(std::uint64_t played_to) {
    const std::optional<std::uint64_t> now = device_position();
    const std::size_t moved = now && *now > played_to ? static_cast<std::size_t>(*now - played_to) : 0;
    const auto at = std::chrono::steady_clock::now();
    for (; late_frames_ > 0 && late_noted_ + kLateDecay <= at; late_noted_ += kLateDecay)
      late_frames_ -= std::max<std::size_t>(late_frames_ / 8, 1);
    if (late_frames_ == 0) late_noted_ = at;
    late_frames_ = std::min(std::max(moved, late_frames_), buffers_.size() * kBufferFrames / 2);
  }

  // Where the device is now (frames since the output began); nothing when
  // it has stopped (it played every buffer queued).
  std::optional<std::uint64_t> device_position() {
    ALint offset = 0;
    ALint state = 0;
    alGetSourcei(source_, AL_SAMPLE_OFFSET, &offset);
    alGetSourcei(source_, AL_SOURCE_STATE, &state);
    if (state != AL_PLAYING) return std::nullopt;
    return queue_start_ + static_cast<std::uint64_t>(std::max<ALint>(offset, 0));
  }

  // How far into the frames from `at` on the device may be reading (an
  // update it is mixing now reaches them, though the place it reports is
  // short of them: see first_unread_frame), on a gain step of the mixer: 0
  // when it cannot be.
  std::size_t late_into(std::uint64_t at) {
    const std::optional<std::uint64_t> device = device_position();
    if (!device) return 0;
    const std::uint64_t unread = first_unread_frame(*device, update_frames_);
    if (unread <= at) return 0;
    return static_cast<std::size_t>((unread - at + kPositionStep - 1) / kPositionStep * kPositionStep);
  }

  // The frames mixed from the position `at` on with the changes taken there
  // are about to be written. If the device has gone past the position
  // meanwhile (a busy machine kept this thread from the CPU while it mixed),
  // it has played, or is reading now, the frames written before, and the new
  // ones would follow them with a jump: a fade heard from partway down its
  // curve, a sound cut off at full level. The frames up to where the device
  // cannot be reading are then left as they were written, and the new ones
  // cross-faded in from them over as long as the device was late (within
  // kMinEaseFrames and kMaxEaseFrames), from there on; from earlier where a
  // device near the end of the frames written before leaves too few of them
  // past that (see ease_start).
  // Changes the mixer took again past the device (AudioMix::defer_changes)
  // leave those frames as they were, and need no cross-fade: each is heard
  // whole from its own first frame. `mix`: the new frames. The cross-fade is
  // kept over its frames as the old frames' share and the
  // mixer's weight: a later service that writes them again (a change taken
  // there, the frames mixed ahead brought up to date) mixes its frames into
  // the same cross-fade. `written_end`: the end of the frames written before
  // (the buffers just taken back hold none of the device's next frames).
  void ease_in_late(std::uint64_t at, std::uint64_t written_end, std::span<const float> mix) {
    // Only a device that may be reading the frames from `at` on plays what
    // the new frames change.
    const std::optional<std::uint64_t> device = device_position();
    if (!device || first_unread_frame(*device, update_frames_) <= at) return;
    // Frames from here on are written in time (see ease_start).
    const std::uint64_t clear = ease_start(at, *device, update_frames_, written_end, kMinEaseFrames);
    if (clear >= written_end) return;
    // Nor did it if the new frames are those written where it may have read
    // (the changes were taken again past it: see AudioMix::defer_changes).
    if (same_as_written(at, clear, mix)) return;
    // Within the frames written before: past them there is nothing to fade
    // from (a device that near the end of the queue is all but out of frames).
    const std::uint64_t length = std::min<std::uint64_t>(
        std::clamp<std::uint64_t>(clear - at, kMinEaseFrames, kMaxEaseFrames), written_end - clear);
    const std::uint64_t eased_to = clear + length;
    const std::uint64_t to = std::max(eased_to, eased_to_);
    for (std::uint64_t f = at; f < to; ++f) {
      // The mixer's share of the frame: none before `clear`, all past the
      // cross-fade (where an earlier one may still go on).
      const float r = f < clear      ? 0.0f
                      : f < eased_to ? static_cast<float>(f - clear + 1) / static_cast<float>(length + 1)
                                     : 1.0f;
      const std::size_t i = ring_index(f);
      const bool kept = f >= eased_from_ && f < eased_to_;
      for (std::size_t c = 0; c < 2; ++c)
        eased_[i + c] = written_[i + c] * (1.0f - r) + (kept ? eased_[i + c] : 0.0f) * r;
      weight_[i / 2] = r * (kept ? weight_[i / 2] : 1.0f);
    }
    eased_from_ = at;
    eased_to_ = to;
  }

  // Whether the frames mixed from `at` on would be written as they were up
  // to `to` (within what float sums made in another order differ by).
  bool same_as_written(std::uint64_t at, std::uint64_t to, std::span<const float> mix) const {
    constexpr float kSame = 1e-5f;
    const std::uint64_t end = std::min<std::uint64_t>(to, at + mix.size() / 2);
    for (std::uint64_t f = std::max(at, queue_start_); f < end; ++f) {
      const std::size_t i = ring_index(f);
      const bool eased = f >= eased_from_ && f < eased_to_;
      for (std::size_t c = 0; c < 2; ++c) {
        const float in = mix[(f - at) * 2 + c];
        const float would = eased ? eased_[i + c] + weight_[i / 2] * in : in;
        if (std::abs(would - written_[i + c]) > kSame) return false;
      }
    }
    return true;
  }

  // The sample's place in written_ and eased_ (a frame's two samples; half
  // of it, the frame's place in weight_).
  std::size_t ring_index(std::uint64_t frame) const {
    return static_cast<std::size_t>(frame % (buffers_.size() * kBufferFrames)) * 2;
  }

  // Frames mixed for the frames from `at` on, into the buffers; those the
  // device has played (before `played_to`) or that lie past the queue are
  // left out.
  void write(std::uint64_t at, std::span<const float> frames, std::uint64_t played_to) {
    const std::uint64_t end = queue_start_ + buffers_.size() * kBufferFrames;
    std::uint64_t from = std::max({at, played_to, queue_start_});
    const std::uint64_t to = std::min<std::uint64_t>(at + frames.size() / 2, end);
    while (from < to) {
      const std::uint64_t into = from - queue_start_;
      const std::size_t i = (head_ + static_cast<std::size_t>(into / kBufferFrames)) % buffers_.size();
      const std::size_t first = static_cast<std::size_t>(into % kBufferFrames);
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBufferFrames - first, to - from));
      const float* in = frames.data() + (from - at) * 2;
      std::int16_t* out = mapped_[i] + first * 2;
      // Buffers start on a multiple of their length, so the n frames lie
      // together in written_ and eased_ too.
      float* kept = written_.data() + ring_index(from);
      if (from + n > eased_from_ && from < eased_to_) {
        for (std::size_t k = 0; k < n * 2; ++k) {
          const std::uint64_t f = from + k / 2;
          const bool eased = f >= eased_from_ && f < eased_to_;
          kept[k] = eased ? eased_[ring_index(f) + k % 2] + weight_[ring_index(f) / 2] * in[k] : in[k];
        }
      } else {
        std::copy(in, in + n * 2, kept);
      }
      for (std::size_t k = 0; k < n * 2; ++k) out[k] = to_s16(kept[k]);
      mapping_->flush(buffers_[i], static_cast<ALsizei>(first * 2 * sizeof(std::int16_t)),
                      static_cast<ALsizei>(n * 2 * sizeof(std::int16_t)));
      from += n;
    }
  }

  ALCdevice* device_;
  ALCcontext* context_;
  AudioMix& mix_;
  ALuint source_ = 0;
  std::vector<ALuint> buffers_;
  std::optional<BufferMapping> mapping_;
  std::vector<std::int16_t*> mapped_;  // each buffer's frames, when mapped
  std::vector<float> frames_;          // mixed frames on their way into the buffers
  // Mapped: the frames last written into the queue, by frame (ring_index),
  // and ease_in_late's cross-fade over [eased_from_, eased_to_): a frame
  // written there is eased_ + weight_ times the mixer's.
  std::vector<float> written_;
  std::vector<float> eased_;
  std::vector<float> weight_;
  std::uint64_t eased_from_ = 0;
  std::uint64_t eased_to_ = 0;
  std::vector<std::int16_t> pcm_;
  // Mapped: frames since the output began, counted in the device's frames.
  std::size_t head_ = 0;                    // the buffer at the head of the queue
  std::uint64_t queue_start_ = 0;           // the first frame of buffers_[head_]
  std::uint64_t mixed_to_ = 0;              // the mixing position
  std::optional<std::uint64_t> behind_at_;  // where frames mixed ahead lack a late sound's
  std::optional<std::uint64_t> gap_at_;     // where they lack a sounding sound's (a gap)
  bool later_ = false;                      // changes wait for the engine lock
  std::size_t update_frames_ = 0;           // the device's
  // Buffers at the end of the queue that went in after the source ran out
  // (see queue_again): until it is started again.
  std::size_t unplayed_ = 0;
  std::size_t late_frames_ = 0;  // see note_lateness
  std::chrono::steady_clock::time_point late_noted_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stop_ = false;   // guarded by wake_mutex_
  bool woken_ = false;  // guarded by wake_mutex_
  // Waiting out kWakeGap: a change is taken at its end. Guarded by wake_mutex_.
  bool holding_ = false;
  std::atomic<std::uint64_t> underruns_{0};
  // Frames queued past the device's position at the last service.
  std::size_t ahead_frames_ = 0;
  std::thread thread_;
};

class SilentOutput final : public AudioOutput {
 public:
  explicit SilentOutput(AudioMix& mix) : mix_(mix) {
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
    const std::string raised = raise_priority(gettid());  // before the name, as above
    pthread_setname_np(pthread_self(), "velk-audio-out");
    VELK_DEBUG(kLogTarget, "silent audio output thread: {}", raised);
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
        mix_.render(mix);
        done = due;
      }
      std::this_thread::sleep_for(kSilentInterval);
    }
  }

  AudioMix& mix_;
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
  DeviceOutput(ALCdevice* device, AudioMix& mix, Buffers buffers)
      : device_(device), mix_(mix), buffers_(buffers) {}
  ~DeviceOutput() override {
    std::lock_guard lock(mutex_);
    if (making_.joinable()) making_.join();
    if (output_ != nullptr) {
      made_.store(nullptr, std::memory_order_release);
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
    if (const AudioOutput* made = made_.load(std::memory_order_acquire)) return made->has_device();
    std::lock_guard lock(mutex_);
    return output_ != nullptr ? output_->has_device() : device_ != nullptr;
  }
  AudioOutputStats stats() const override {
    // Without waiting for an output being made.
    const AudioOutput* made = made_.load(std::memory_order_acquire);
    return made != nullptr ? made->stats() : AudioOutputStats{};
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
  // Changes to sounds: only an output already made has anything to take.
  void wake() override {
    if (AudioOutput* made = made_.load(std::memory_order_acquire)) made->wake();
  }
  void sound_ready() override {
    if (made_.load(std::memory_order_acquire) == nullptr) {
      std::lock_guard lock(mutex_);
      if (output_ == nullptr && device_ != nullptr) start();
      made_.store(output_.get(), std::memory_order_release);
    }
    wake();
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
      output_ = AudioOutput::silent(mix_);
      return;
    }
    output_ = std::make_unique<OpenAlOutput>(device, context, mix_, real_time_, buffers_);
  }

  // On a thread of its own that first raises its priority: the threads OpenAL
  // Soft starts for the context (its mixer) are born with it, and with nothing
  // else of the process.
  void make_context_raised() {
    pthread_setname_np(pthread_self(), "velk-audio-open");
    const std::string raised = raise_priority(gettid());
    real_time_ = real_time_class(gettid());
    VELK_DEBUG(kLogTarget, "audio device threads: {}", raised);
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
  bool real_time_ = false;  // the device's threads were made real-time; as context_
  std::thread making_;
  AudioMix& mix_;
  Buffers buffers_;
  std::unique_ptr<AudioOutput> output_;
  // output_ once made: it never changes after that until the end.
  std::atomic<AudioOutput*> made_{nullptr};
};

std::unique_ptr<AudioOutput> AudioOutput::open_device(AudioMix& mix, Buffers buffers) {
  ALCdevice* device = alcOpenDevice(nullptr);
  if (device == nullptr) {
    VELK_WARN(kLogTarget, "no audio output device; sound is silent");
    return nullptr;
  }
  return std::make_unique<DeviceOutput>(device, mix, buffers);
}

std::unique_ptr<AudioOutput> AudioOutput::silent(AudioMix& mix) {
  return std::make_unique<SilentOutput>(mix);
}

}  // namespace velk
