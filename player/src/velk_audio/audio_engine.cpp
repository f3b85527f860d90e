#include "velk_audio/audio_engine.hpp"

#include <time.h>

#include <algorithm>
#include <thread>

#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"
#include "velk_audio/audio_output.hpp"

namespace velk {

namespace {

constexpr const char* kLogTarget = "velk::velk_audio::engine";
constexpr std::size_t kWakeFrames = kFeedFrames / 2;
constexpr std::size_t kTopUpFrames = 2048;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

// The CPU time the decode threads spent (shared with them: they are detached).
struct DecodeStats {
  std::mutex mutex;
  double cpu_seconds = 0.0;

  void add_cpu(double seconds) {
    std::lock_guard lock(mutex);
    cpu_seconds += seconds;
  }
};

// The output as decode threads reach it, to say a sound has its first frames
// (the first sound makes the device's output then, and the decode pool makes
// way for it once it is made). The engine empties it before the output goes;
// a decode thread may outlive the engine.
struct OutputWaker {
  std::mutex mutex;
  AudioOutput* output = nullptr;
  DecodePool* pool = nullptr;  // the engine's, while `output` is set

  void sound_ready() {
    std::lock_guard lock(mutex);
    if (output == nullptr) return;
    output->sound_ready();
    if (!made) pool->make_way();
    made = true;
  }

 private:
  bool made = false;
};

std::int64_t frames_of(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return 0;
  // ns * rate / 1e9 without overflow for the durations the syscalls allow.
  long double frames = static_cast<long double>(duration.count()) * kEngineRate / 1e9L;
  return static_cast<std::int64_t>(frames + 0.5L);
}

namespace {

// Frames a turn decodes at most before its sound goes to the end of the
// queue: every sound started gets its first frames before one fills its
// whole feed. A refill (the turn after the feed had room again) fills the
// feed whole: a heard sound is topped up at once, not a turn at a time with
// every new sound's turns between.
constexpr std::size_t kTurnFrames = kStartFrames;

// A sound's bytes as its decoder reads them: once the sound is dropped a read
// fails at once, so an open or a decode under way stops at its next read.
class StoppableSource final : public AudioByteSource {
 public:
  StoppableSource(std::shared_ptr<AudioByteSource> bytes, std::shared_ptr<const VoiceFeed> feed)
      : bytes_(std::move(bytes)), feed_(std::move(feed)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (feed_->cancelled()) return fail("the sound was stopped");
    return bytes_->read(buffer);
  }
  Result<std::uint64_t> seek(SeekFrom target) override { return bytes_->seek(target); }

 private:
  std::shared_ptr<AudioByteSource> bytes_;
  std::shared_ptr<const VoiceFeed> feed_;
};

// One sound's decoding, a job of the decode pool: its first turn opens the
// sound, each turn decodes up to kTurnFrames into the feed, and while the
// feed is full the job is parked until the mixer has drained half of it.
class SoundJob final : public DecodeJob, public FeedWaiter {
 public:
  SoundJob(SoundOpen open, std::shared_ptr<VoiceFeed> feed, bool loop, std::string what,
           std::shared_ptr<DecodeStats> stats, std::chrono::milliseconds delay)
      : open_(std::move(open)),
        feed_(std::move(feed)),
        loop_(loop),
        what_(std::move(what)),
        stats_(std::move(stats)),
        delay_(delay) {}

  Turn run() override {
    // A sound stopped or replaced decodes nothing more; one dropped before
    // its first turn is never opened.
    if (feed_->cancelled()) return Turn::Done;
    const double before = thread_cpu_seconds();
    const Step step = decoder_ == nullptr ? open() : decode();
    stats_->add_cpu(thread_cpu_seconds() - before);
    if (!step.park_frames) return step.turn;
    // Handed over: once parked, another thread may run (or delete) this job.
    // Its next turn, whoever runs it, is a refill.
    fill_whole_ = true;
    filled_once_ = true;
    if (feed_->park(this, *step.park_frames)) return Turn::Parked;
    return Turn::Again;
  }

  void room() override { resume(); }
  bool dropped() const override { return feed_->cancelled(); }
  // A sound is in use once the mixer may begin it: from then on its feed
  // drains at the engine's rate.
  std::optional<std::chrono::nanoseconds> runs_dry_in() const override {
    if (!feed_->ready()) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(feed_->queued_frames()) * 1'000'000'000 /
                                    static_cast<std::int64_t>(kEngineRate));
  }
  // A heard sound's refill: its feed was full once, and the mixer has drained
  // it to its low mark since. Its first fills are a new sound's work, however
  // soon the mixer begins it: a storm that restarts sounds every step keeps
  // all its decoding there.
  bool heard() const override { return filled_once_ && feed_->read_position() > 0; }

 private:
  struct Step {
    Turn turn = Turn::Again;
    std::optional<std::size_t> park_frames;  // park until this much room is there

    static Step done() { return {Turn::Done, std::nullopt}; }
    static Step again() { return {Turn::Again, std::nullopt}; }
    static Step park(std::size_t frames) { return {Turn::Parked, frames}; }
  };

  Step open() {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    auto decoder = open_.decoder(std::make_shared<StoppableSource>(std::move(open_.bytes), feed_));
    open_ = {};
    if (!decoder) {
      if (feed_->cancelled()) return Step::done();  // stopped while it opened
      VELK_ERROR_REPEATED(kLogTarget, "{}: {:#}", what_, decoder.error());
      feed_->fail();
      return Step::done();
    }
    decoder_ = std::move(*decoder);
    return decode();
  }

  // Decodes into the feed until it is full, or (but in a refill) until
  // kTurnFrames went in.
  Step decode() {
    const std::size_t turn_frames = std::exchange(fill_whole_, false) ? kFeedFrames : kTurnFrames;
    std::size_t pushed = 0;
    for (;;) {
      if (feed_->cancelled()) return Step::done();
      if (offered_ < chunk_.size()) {
        // A chunk larger than the room goes in as the mixer drains the feed.
        const std::size_t n = feed_->offer(std::span<const float>(chunk_).subspan(offered_));
        offered_ += n;
        pushed += n / 2;
        if (offered_ < chunk_.size()) return Step::park((chunk_.size() - offered_) / 2);
      }
      // Room is asked for in halves of the feed, a few times a second rather
      // than at every mixer block.
      if (feed_->room_frames() < kTopUpFrames) return Step::park(kWakeFrames);
      if (pushed >= turn_frames) return Step::again();
      chunk_.clear();
      offered_ = 0;
      auto more = decoder_->decode(chunk_);
      if (!more) return failed("decode audio", std::move(more).error());
      if (*more) {
        produced_since_start_ = produced_since_start_ || !chunk_.empty();
        produced_any_ = produced_any_ || !chunk_.empty();
        continue;
      }
      // The end of the sound: a loop starts again from its first frame (an
      // empty sound does not loop).
      if (!loop_ || !produced_since_start_) {
        feed_->finish();
        return Step::done();
      }
      if (auto rewound = decoder_->rewind(); !rewound)
        return failed("loop audio", std::move(rewound).error());
      produced_since_start_ = false;
    }
  }

  // An error of the decoding, named with its sound. Before the first frame
  // it is a start that failed.
  Step failed(const char* doing, Error error) {
    VELK_ERROR_REPEATED(kLogTarget, "{}: {}: {:#}", what_, doing, error);
    if (produced_any_) {
      feed_->finish();
    } else {
      feed_->fail();
    }
    return Step::done();
  }

  SoundOpen open_;
  std::shared_ptr<VoiceFeed> feed_;
  bool loop_;
  std::string what_;
  std::shared_ptr<DecodeStats> stats_;
  std::chrono::milliseconds delay_;
  std::unique_ptr<SoundDecoder> decoder_;  // closes (its file with it) when the job goes
  std::vector<float> chunk_;               // decoded, from offered_ on not in the feed yet
  std::size_t offered_ = 0;
  bool produced_since_start_ = false;  // frames since the last rewind
  bool produced_any_ = false;          // frames at all
  bool fill_whole_ = false;            // the next turn follows a park: a refill
  bool filled_once_ = false;           // it parked once: its turns since are refills
};

}  // namespace

AudioEngine::AudioEngine(AudioOutputKind output)
    : mixer_(output == AudioOutputKind::Manual),
      playing_(std::make_shared<std::atomic<std::size_t>>(0)),
      decode_stats_(std::make_shared<DecodeStats>()),
      waker_(std::make_shared<OutputWaker>()) {
  // Room enough that the rendering thread never grows these.
  pending_.reserve(Mixer::kMaxPending);
  ended_.reserve(2 * (Mixer::kMaxHeld + Mixer::kMaxPending));
  ending_.reserve(Mixer::kMaxHeld + Mixer::kMaxPending);
  if (output == AudioOutputKind::Device) {
    output_ = AudioOutput::open_device(*this);
    if (output_ == nullptr) output = AudioOutputKind::Silent;
  }
  if (output == AudioOutputKind::Silent) output_ = AudioOutput::silent(*this);
  waker_->output = output_.get();
  waker_->pool = &pool_;
  // A device's output thread is made by the first sound ready (see
  // OutputWaker); the others are made already, or there is none.
  if (output != AudioOutputKind::Device) pool_.make_way();
}

AudioEngine::~AudioEngine() {
  {
    std::lock_guard lock(waker_->mutex);
    waker_->output = nullptr;
  }
  const std::uint64_t device_gaps = output_ != nullptr ? output_->stats().underruns : 0;
  output_.reset();  // no more render calls from the output thread
  if (const std::uint64_t late = mixer_.gaps(); device_gaps + late > 0) {
    VELK_WARN(
        kLogTarget,
        "audio output underruns: {} (the device ran out of mixed sound {} times, a sound's decoder fell "
        "behind {} times)",
        device_gaps + late, device_gaps, late);
  }
  mixer_.clear();  // every decode thread sees its feed cancelled
  std::lock_guard lock(mutex_);
  for (auto& voice : pending_) voice->feed->cancel();
  pending_.clear();
  // pool_ goes next: the parked jobs, all resumed by the cancels, are dropped
  // with the queued ones, and it waits only for a turn under way.
}

Result<std::shared_ptr<VoiceControl>> AudioEngine::start(SoundOpen open, VoiceStart start, bool loop,
                                                         std::string what) {
  free_ended();
  // The decode side tells the output when the sound can begin.
  auto feed = std::make_shared<VoiceFeed>(kStartFrames, [waker = waker_] { waker->sound_ready(); });
  std::shared_ptr<VoiceControl> control;
  std::unique_ptr<Voice> dropped;
  std::vector<std::unique_ptr<Voice>> stopped;
  {
    std::lock_guard lock(mutex_);
    // The sound this one replaces, not taken by the mixer yet, was never
    // heard: it goes now, and this one replaces what it was to replace. A
    // script that plays a slot again and again within a step leaves one
    // sound waiting, not one for each play.
    auto replaced = std::find_if(pending_.begin(), pending_.end(), [&](const std::unique_ptr<Voice>& v) {
      return start.replaces != nullptr && v->control == start.replaces;
    });
    // Only the sounds that play count (see Mixer::kMaxVoices): not those
    // stopped and fading out, nor those replaced, whose place the new sound
    // takes, so every slot can play and a load that stops every sound and
    // starts its own always has room.
    const bool takes_place = start.replaces != nullptr && start.replaces->counted();
    if (playing_->load() - (takes_place ? 1 : 0) >= Mixer::kMaxVoices)
      return fail(ErrorKind::CapacityExceeded, "too many sounds playing ({})", Mixer::kMaxVoices);
    if (replaced == pending_.end() && pending_.size() >= Mixer::kMaxPending) {
      // Full of starts, some stopped since (a script that stops and plays a
      // slot again and again): those go, unheard.
      auto kept = std::stable_partition(
          pending_.begin(), pending_.end(),
          [](const std::unique_ptr<Voice>& v) { return v->control->state() == VoiceState::Playing; });
      for (auto it = kept; it != pending_.end(); ++it) stopped.push_back(std::move(*it));
      pending_.erase(kept, pending_.end());
      replaced = pending_.end();
    }
    // Every start waiting plays, and the count of those is checked above.
    if (replaced == pending_.end() && pending_.size() >= Mixer::kMaxPending)
      return fail(ErrorKind::CapacityExceeded, "too many sounds playing ({})", Mixer::kMaxVoices);
    control = std::make_shared<VoiceControl>(playing_, start.replaces.get());
    if (replaced != pending_.end()) {
      dropped = std::move(*replaced);
      pending_.erase(replaced);
      start.replaces = dropped->replaces;
    }
    pending_.push_back(std::make_unique<Voice>(feed, control, std::move(start)));
  }
  if (dropped != nullptr) {
    dropped->control->set_state(VoiceState::Dropped);
    dropped->feed->cancel();  // its job is dropped unopened, or stops at its next read
  }
  for (const auto& voice : stopped) {
    // Its stop would have ended the sound it replaced with the play's fade.
    if (voice->replaces != nullptr) voice->replaces->supersede(voice->replace_fade_frames);
    voice->feed->cancel();
  }
  if (!stopped.empty()) commands_sent();
  const bool may_block = open.may_block;
  auto job = std::make_unique<SoundJob>(std::move(open), feed, loop, std::move(what), decode_stats_,
                                        decode_delay_.load());
  if (!pool_.submit(std::move(job), may_block)) {
    // No decode thread at all: the sound ends unheard, and the play fails.
    feed->fail();
    return fail("start audio decode thread: no thread can be made");
  }
  return control;
}

void AudioEngine::prepare_output() {
  pool_.prepare();
  if (output_ != nullptr) output_->prepare();
}

void AudioEngine::set_master(float db, std::int64_t frames) {
  {
    std::lock_guard lock(mutex_);
    pending_master_ = {db, frames};
  }
  if (output_ != nullptr) output_->wake();
}

void AudioEngine::commands_sent() {
  if (output_ != nullptr) output_->wake();
}

AudioMix::Changes AudioEngine::take_pending() {
  // Sounds started and voices that ended cross here; when another thread
  // holds the lock they wait for the next call.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return {.later = true};
  for (auto& voice : pending_) {
    if (mixer_.add(std::move(voice))) continue;
    // Full with no sound fading out to cut, which the ceilings leave no room
    // for (Mixer::kMaxMixed). Like a failed play, it leaves the sound it was
    // to replace playing.
    voice->control->drop(voice->replaces.get());
    voice->feed->cancel();
    ending_.push_back(std::move(voice));
  }
  pending_.clear();
  voices_.store(mixer_.voice_count());  // before a start can count them again
  if (pending_master_) {
    mixer_.set_master(pending_master_->first, pending_master_->second);
  }
  pending_master_.reset();
  while (!ending_.empty() && ended_.size() < ended_.capacity()) {
    ended_.push_back(std::move(ending_.back()));
    ending_.pop_back();
  }
  return {};
}

void AudioEngine::publish() {
  voices_.store(mixer_.voice_count());
  sounding_.store(mixer_.sounding_count());
  frames_rendered_.store(mixer_.frames_rendered());
  mixer_gaps_.store(mixer_.gaps());
  mixer_.take_finished(ending_);
}

void AudioEngine::render(std::span<float> out) {
  take_pending();
  mixer_.render(out);
  publish();
}

void AudioEngine::advance(std::span<float> out) {
  mixer_.render(out, false);
  publish();
}

AudioMix::Changes AudioEngine::take_changes() {
  // Started sounds first, then the commands: a sound started and stopped at
  // once is taken with its stop before anything of it is mixed, and never
  // sounds.
  const Changes changes = take_pending();
  mixer_.take_commands();
  voices_.store(mixer_.voice_count());
  return changes;
}

std::optional<AudioMix::Behind> AudioEngine::mix_ahead(std::span<float> out) {
  const std::optional<std::size_t> behind = mixer_.render_ahead(out);
  if (!behind) return std::nullopt;
  return Behind{*behind, mixer_.behind_sounding()};
}

void AudioEngine::free_ended() const {
  std::vector<std::unique_ptr<Voice>> ended;
  {
    std::lock_guard lock(mutex_);
    if (ended_.empty()) return;
    ended.reserve(ended_.size());
    for (auto& voice : ended_) ended.push_back(std::move(voice));
    ended_.clear();
  }
}

AudioEngineStats AudioEngine::stats() const {
  free_ended();
  AudioEngineStats s;
  s.frames_rendered = frames_rendered_.load();
  {
    std::lock_guard lock(mutex_);
    s.voices = voices_.load() + pending_.size();  // started ones the mixer takes at its next block too
  }
  s.sounding = sounding_.load();
  s.decoder_gaps = mixer_gaps_.load();
  s.output_underruns = s.decoder_gaps;
  if (output_ != nullptr) {
    const AudioOutputStats out = output_->stats();
    s.output_queue_frames = out.queue_frames;
    s.output_underruns += out.underruns;
  }
  s.decode_threads = pool_.busy();
  s.pool_threads = pool_.threads();
  s.decode_jobs = pool_.jobs();
  std::lock_guard lock(decode_stats_->mutex);
  s.decode_cpu_seconds = decode_stats_->cpu_seconds;
  return s;
}

bool AudioEngine::has_device() const { return output_ != nullptr && output_->has_device(); }

}  // namespace velk
