#include "velk_audio/mixer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velk {

namespace {

constexpr float kSilentDb = -60.0f;

struct Gains {
  float left;
  float right;
};

// Balance: the side away from the pan loses level linearly; the near side is
// kept at its own level.
Gains gains_of(float amplitude, float pan) {
  return {amplitude * std::min(1.0f, 1.0f - pan), amplitude * std::min(1.0f, 1.0f + pan)};
}

Gains voice_gains(const VoiceMix& m) {
  return gains_of(db_to_amplitude(m.volume_db.value) * db_to_amplitude(m.fade_db.value), m.pan.value);
}

// A stop from the level last mixed. A sound of which nothing was mixed and
// that has no fade to make goes at once, unheard; one already heard ramps
// down over at least kCutFrames.
void stop_mix(VoiceMix& m, std::int64_t fade_frames) {
  if (m.stopping) return;
  m.stopping = true;
  if (!m.begun && fade_frames <= 0) {
    m.fade_db.set(kSilentDb, 0);
    return;
  }
  m.fade_db.set(kSilentDb, std::max(fade_frames, Mixer::kCutFrames));
}

bool fade_done(const VoiceMix& m) { return m.stopping && !m.fade_db.moving(); }

// Adds `frames` frames of `in` into `out` at the voice's gains, moving its
// ramps; false once its stop's fade has ended.
bool add_frames(VoiceMix& m, const float* in, std::size_t frames, float* out) {
  Gains a = voice_gains(m);
  if (!m.volume_db.moving() && !m.pan.moving() && !m.fade_db.moving()) {
    for (std::size_t s = 0; s < frames * 2; s += 2) {
      out[s] += in[s] * a.left;
      out[s + 1] += in[s + 1] * a.right;
    }
    return true;
  }
  for (std::size_t f = 0; f < frames; f += Mixer::kGainStep) {
    std::size_t n = std::min(Mixer::kGainStep, frames - f);
    m.volume_db.advance(static_cast<std::int64_t>(n));
    m.pan.advance(static_cast<std::int64_t>(n));
    m.fade_db.advance(static_cast<std::int64_t>(n));
    Gains b = voice_gains(m);
    float inv = 1.0f / static_cast<float>(n);
    float dl = (b.left - a.left) * inv;
    float dr = (b.right - a.right) * inv;
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t s = (f + k) * 2;
      out[s] += in[s] * (a.left + dl * static_cast<float>(k));
      out[s + 1] += in[s + 1] * (a.right + dr * static_cast<float>(k));
    }
    a = b;
    if (fade_done(m)) return false;
  }
  return true;
}

// The master level over `frames` frames of `out`, interpolated like the
// voices' gains.
void apply_master(Ramp& master, float* out, std::size_t frames) {
  if (!master.moving() && master.value == 0.0f) return;
  for (std::size_t f = 0; f < frames; f += Mixer::kGainStep) {
    std::size_t n = std::min(Mixer::kGainStep, frames - f);
    float g0 = db_to_amplitude(master.value);
    master.advance(static_cast<std::int64_t>(n));
    float g1 = db_to_amplitude(master.value);
    float dg = (g1 - g0) / static_cast<float>(n);
    for (std::size_t k = 0; k < n; ++k) {
      float g = g0 + dg * static_cast<float>(k);
      out[(f + k) * 2] *= g;
      out[(f + k) * 2 + 1] *= g;
    }
  }
}

}  // namespace

Mixer::Mixer(bool wait_for_data) : wait_for_data_(wait_for_data), scratch_(kBlockFrames * 2) {
  master_db_.set(0.0f, 0);
  master_ahead_ = master_db_;
  voices_.reserve(kMaxMixed);
  // Those that end in a block and those cut for the starts taken before it.
  finished_.reserve(kMaxMixed + kMaxPending);
}

bool Mixer::add(std::unique_ptr<Voice>&& voice) {
  if (voices_.size() >= kMaxMixed && !cut_one_fading()) return false;
  // A sound replaced before anything of it was mixed is never heard: it goes
  // now (not when the new one begins), and the new one stops in its place
  // the sound it was to stop. Sounds replaced faster than they are decoded
  // do not pile up.
  for (auto& other : voices_) {
    if (voice->replaces == nullptr || other->control != voice->replaces) continue;
    VoiceMix& m = other->now;
    if (!m.begun && !m.stopping) {
      stop_mix(m, 0);
      if (!m.handed_over) voice->replaces = other->replaces;
      m.handed_over = true;
      other->dropped = true;
    }
    break;
  }
  voices_.push_back(std::move(voice));
  return true;
}

bool Mixer::cut_one_fading() {
  std::size_t cut = voices_.size();
  float lowest = 0.0f;
  for (std::size_t i = 0; i < voices_.size(); ++i) {
    const Voice& v = *voices_[i];
    // Fading: its stop was mixed, or sent and not taken yet.
    if (!v.now.stopping && v.control->state() == VoiceState::Playing) continue;
    if (!v.now.begun) {
      cut = i;  // never heard: nothing of it is lost
      break;
    }
    const float db = v.now.volume_db.value + v.now.fade_db.value;
    if (cut == voices_.size() || db < lowest) {
      cut = i;
      lowest = db;
    }
  }
  if (cut == voices_.size()) return false;
  // A sound stopped before it began stops the one it replaces, as its stop
  // would have.
  if (!voices_[cut]->now.begun) hand_over(*voices_[cut], &Voice::now);
  retire(cut);
  return true;
}

void Mixer::retire(std::size_t i) {
  Voice& v = *voices_[i];
  if (v.dropped) {
    v.control->drop(v.replaces.get());
  } else {
    v.control->set_state(VoiceState::Stopped);
  }
  v.feed->cancel();
  finished_.push_back(std::move(voices_[i]));
  voices_[i] = std::move(voices_.back());
  voices_.pop_back();
}

void Mixer::clear() {
  for (auto* list : {&voices_, &finished_}) {
    for (auto& v : *list) {
      v->control->set_state(VoiceState::Stopped);
      v->feed->cancel();
    }
    list->clear();
  }
}

void Mixer::set_master(float db, std::int64_t frames) { master_db_.set(db, frames); }

std::size_t Mixer::sounding_count() const {
  return static_cast<std::size_t>(std::count_if(
      voices_.begin(), voices_.end(), [](const std::unique_ptr<Voice>& v) { return v->now.begun; }));
}

void Mixer::take_finished(std::vector<std::unique_ptr<Voice>>& into) {
  for (auto& voice : finished_) into.push_back(std::move(voice));
  finished_.clear();
}

bool Mixer::apply_commands(Voice& v) {
  VoiceControl::Commands c = v.control->take_commands();
  VoiceMix& m = v.now;
  if (c.volume_db) {
    m.volume_db.set(c.volume_db->first, c.volume_db->second);
    m.volume_sent = true;
  }
  if (c.pan) {
    m.pan.set(clamp_pan(c.pan->first), c.pan->second);
    m.pan_sent = true;
  }
  if (c.superseded && !m.stopping && !m.begun) {
    // Goes unheard, and the one it replaces goes with the fade of the play
    // that took its place.
    stop_mix(m, 0);
    v.replace_fade_frames = *c.superseded;
    hand_over(v, &Voice::now);
  } else if (c.superseded && !m.stopping) {
    stop_mix(m, *c.superseded);
  }
  if (c.stop && !m.stopping) {
    stop_mix(m, *c.stop);
    // Stopped before it began: the sound it was to replace goes now, as the
    // play said (its fade, not this stop's).
    if (!m.begun) hand_over(v, &Voice::now);
  }
  return c.volume_db || c.pan || c.stop || c.superseded;
}

void Mixer::hand_over(Voice& v, VoiceMix Voice::*state) {
  VoiceMix& m = v.*state;
  if (v.replaces == nullptr || m.handed_over) return;
  m.handed_over = true;
  for (auto& other : voices_) {
    if (other->control == v.replaces) {
      stop_mix((*other).*state, v.replace_fade_frames);
      return;
    }
  }
}

void Mixer::ended_unbegun(Voice& v, VoiceMix Voice::*state) {
  VoiceMix& m = v.*state;
  if (v.feed->failed() && !m.handed_over) {
    // A failed play: the sound it was to replace is still the id's, and gets
    // what was sent to the id since the play, from here on.
    m.handed_over = true;
    if (state == &Voice::now) v.dropped = true;
    for (auto& other : voices_) {
      if (other->control != v.replaces) continue;
      VoiceMix& to = (*other).*state;
      if (m.volume_sent) to.volume_db.set(m.volume_db.target, m.volume_db.remaining);
      if (m.pan_sent) to.pan.set(m.pan.target, m.pan.remaining);
      to.volume_sent = to.volume_sent || m.volume_sent;
      to.pan_sent = to.pan_sent || m.pan_sent;
      break;
    }
    return;
  }
  hand_over(v, state);
}

void Mixer::pass_on_late_commands(Voice& v) {
  // Sent after the mixer last took the failed sound's commands and before
  // it was dropped: the sound that plays on takes them now. (A command sent
  // after the drop is sent on by the backend, which sees it dropped.)
  const VoiceControl::Commands late = v.control->take_commands();
  const std::optional<std::int64_t> stop = late.stop ? late.stop : late.superseded;
  if (!late.volume_db && !late.pan && !stop) return;
  for (auto& other : voices_) {
    if (other->control != v.replaces) continue;
    for (VoiceMix* to : {&other->now, &other->ahead}) {
      if (late.volume_db) to->volume_db.set(late.volume_db->first, late.volume_db->second);
      if (late.pan) to->pan.set(clamp_pan(late.pan->first), late.pan->second);
      if (stop) stop_mix(*to, *stop);
    }
    if (stop) other->control->set_state(VoiceState::Stopping);
    return;
  }
}

bool Mixer::take_commands() {
  bool any = false;
  for (auto& v : voices_) any = apply_commands(*v) || any;
  return any;
}

void Mixer::render(std::span<float> out, bool take_commands) {
  std::size_t frames = out.size() / 2;
  float* at = out.data();
  while (frames > 0) {
    std::size_t n = std::min(frames, kBlockFrames);
    render_block(at, n, take_commands);
    at += n * 2;
    frames -= n;
  }
}

void Mixer::render_block(float* out, std::size_t frames, bool take_commands) {
  std::memset(out, 0, frames * 2 * sizeof(float));
  if (take_commands) {
    for (auto& v : voices_) apply_commands(*v);
  }
  // New sounds first: one that begins in this block stops the sound it
  // replaces in this same block.
  for (auto& v : voices_) v->later = v->now.begun;
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& voice : voices_) {
      Voice& v = *voice;
      if (v.later != (pass == 1)) continue;
      const bool was_sounding = v.now.begun;
      const Fed fed = mix_voice(v, v.now, false, out, frames);
      // Begun (or ended without a frame): the sound it replaces stops here.
      if (!was_sounding && v.now.begun) {
        v.control->set_begun();
        hand_over(v, &Voice::now);
      } else if (!was_sounding && fed == Fed::Ended) {
        ended_unbegun(v, &Voice::now);
      }
      v.gone = fed == Fed::Ended;
      // A voice that was sounding and whose decoder fell behind: a gap.
      if (fed == Fed::Short && was_sounding && !v.starved) ++gaps_;
      v.starved = fed == Fed::Short && was_sounding;
    }
  }
  for (std::size_t i = 0; i < voices_.size();) {
    Voice& v = *voices_[i];
    if (!v.gone) {
      ++i;
      continue;
    }
    if (v.dropped && v.feed->failed()) {
      v.control->drop(v.replaces.get());  // first: see pass_on_late_commands
      pass_on_late_commands(v);
    }
    retire(i);
  }
  apply_master(master_db_, out, frames);
  frames_rendered_ += frames;
}

std::optional<std::size_t> Mixer::render_ahead(std::span<float> out, Ahead from) {
  if (from == Ahead::Position) {
    for (auto& v : voices_) {
      v->ahead = v->now;
      v->ahead.read = v->feed->read_position();
    }
    master_ahead_ = master_db_;
  } else if (from == Ahead::Behind) {
    for (auto& v : voices_) v->ahead = v->behind;
    master_ahead_ = master_behind_;
  }
  std::optional<std::size_t> behind;
  behind_sounding_.reset();
  const std::size_t frames = out.size() / 2;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(frames - done, kBlockFrames);
    float* at = out.data() + done * 2;
    std::memset(at, 0, n * 2 * sizeof(float));
    if (!behind) {
      // Where to go on from if a decoder is behind in this block.
      for (auto& v : voices_) v->behind = v->ahead;
      master_behind_ = master_ahead_;
    }
    const bool marked = behind.has_value();
    // New sounds first, as in render_block.
    for (auto& v : voices_) v->later = v->ahead.begun;
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& v : voices_) {
        if (v->ahead.ended || v->later != (pass == 1)) continue;
        const bool was_sounding = v->ahead.begun;
        const Fed fed = mix_voice(*v, v->ahead, true, at, n);
        if (!was_sounding && v->ahead.begun) {
          hand_over(*v, &Voice::ahead);
        } else if (!was_sounding && fed == Fed::Ended) {
          ended_unbegun(*v, &Voice::ahead);
        }
        if (fed == Fed::Ended) v->ahead.ended = true;
        if (fed == Fed::Short && !marked) behind = done;
        if (fed == Fed::Short && was_sounding && !behind_sounding_) behind_sounding_ = done;
      }
    }
    apply_master(master_ahead_, at, n);
    done += n;
  }
  return behind;
}

Mixer::Fed Mixer::mix_voice(Voice& v, VoiceMix& m, bool ahead, float* out, std::size_t frames) {
  if (fade_done(m)) return Fed::Ended;
  // A new sound begins once enough of it is decoded (offline, the mixer
  // waits for its frames instead).
  if (!m.begun && !wait_for_data_ && !v.feed->ready()) return Fed::Short;
  // Read before the count: a finished feed's count is final.
  const bool whole = v.feed->finished();
  const std::span<float> in(scratch_.data(), frames * 2);
  std::size_t got = 0;
  if (ahead) {
    got = v.feed->peek(m.read, in);
    m.read += got * 2;
  } else {
    got = v.feed->pull(in, wait_for_data_);
  }
  if (got == 0) {
    if (ahead ? v.feed->drained_at(m.read) : v.feed->drained()) return Fed::Ended;
    return Fed::Short;
  }
  // A voice not heard yet starts a little later rather than with a gap: its
  // first frames go at the end of the block.
  const bool late = got < frames && !whole;
  float* at = late && !m.begun ? out + (frames - got) * 2 : out;
  m.begun = true;
  if (!add_frames(m, scratch_.data(), got, at)) return Fed::Ended;
  return late ? Fed::Short : Fed::Full;
}

}  // namespace velk
