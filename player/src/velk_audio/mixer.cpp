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

// A voice's commands, taken once some of it was mixed (a sound not heard yet
// also hands over the sound it replaces: see Mixer::apply).
void apply_heard(VoiceMix& m, const VoiceControl::Commands& c) {
  if (c.volume_db) {
    m.volume_db.set(c.volume_db->first, c.volume_db->second);
    m.volume_sent = true;
  }
  if (c.pan) {
    m.pan.set(clamp_pan(c.pan->first), c.pan->second);
    m.pan_sent = true;
  }
  if (c.superseded && !m.stopping) stop_mix(m, *c.superseded);
  if (c.stop && !m.stopping) stop_mix(m, *c.stop);
}

// Adds `frames` frames of `in` into `out` at the voice's gains times `sign`,
// moving its ramps. Answers the frames it added: fewer once its stop's fade
// has ended (the voice ends there).
std::size_t add_frames(VoiceMix& m, const float* in, std::size_t frames, float* out, float sign) {
  if (out == nullptr) {
    // Only moved on, as mixing would (its frames are in the sum already).
    if (!m.volume_db.moving() && !m.pan.moving() && !m.fade_db.moving()) return frames;
    for (std::size_t f = 0; f < frames; f += Mixer::kGainStep) {
      const auto n = static_cast<std::int64_t>(std::min(Mixer::kGainStep, frames - f));
      m.volume_db.advance(n);
      m.pan.advance(n);
      m.fade_db.advance(n);
      if (fade_done(m)) return f + static_cast<std::size_t>(n);
    }
    return frames;
  }
  Gains a = voice_gains(m);
  if (!m.volume_db.moving() && !m.pan.moving() && !m.fade_db.moving()) {
    a.left *= sign;
    a.right *= sign;
    for (std::size_t s = 0; s < frames * 2; s += 2) {
      out[s] += in[s] * a.left;
      out[s + 1] += in[s + 1] * a.right;
    }
    return frames;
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
      out[s] += in[s] * (a.left + dl * static_cast<float>(k)) * sign;
      out[s + 1] += in[s + 1] * (a.right + dr * static_cast<float>(k)) * sign;
    }
    a = b;
    if (fade_done(m)) return f + n;
  }
  return frames;
}

// A cut: the voice ramps down from where its fade is to silence over
// kCutFrames at most (a fade already nearer its end goes on as it was).
void cut_mix(VoiceMix& m) {
  m.stopping = true;
  if (m.fade_db.moving() && m.fade_db.target <= kSilentDb && m.fade_db.remaining <= Mixer::kCutFrames) return;
  m.fade_db.set(kSilentDb, m.begun ? Mixer::kCutFrames : 0);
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

Mixer::Mixer(bool wait_for_data)
    : wait_for_data_(wait_for_data), scratch_(kBlockFrames * 2), sum_(kMaxAheadFrames * 2, 0.0f) {
  master_db_.set(0.0f, 0);
  voices_.reserve(kMaxHeld);
  taken_.reserve(kMaxHeld);
  changed_.reserve(kMaxHeld + kMaxPending);
  unheard_.reserve(kMaxHeld + kMaxPending);
  fading_.reserve(kMaxHeld);
  cuts_.reserve(kMaxHeld);
  by_control_.assign(kControlSlots, nullptr);
  // Those that end in a block and those cut for the starts taken before it.
  finished_.reserve(kMaxHeld + kMaxPending);
}

// [SECTION] Voices in and out

bool Mixer::add(std::unique_ptr<Voice>&& voice) {
  if (voice_count() >= kMaxMixed && !cut_one_fading()) return false;
  voice->ahead_at = frames_rendered_;
  voice->changed = false;
  // A sound replaced before anything of it was mixed is never heard: it goes
  // now (not when the new one begins), and the new one stops in its place
  // the sound it was to stop. Sounds replaced faster than they are decoded
  // do not pile up.
  if (Voice* other = replaced_by(*voice); other != nullptr && !other->now.begun && !other->now.stopping) {
    change_at_position(*other, [&](Voice& o) {
      stop_mix(o.now, 0);
      if (!o.now.handed_over) voice->replaces = o.replaces;
      o.now.handed_over = true;
      o.dropped = true;
    });
    if (fading_known_) unheard_.push_back(other);
  }
  voice->at = voices_.size();
  control_insert(*voice);
  // Stopped before the mixer took it: never heard, the first to cut.
  if (fading_known_ && fading(*voice)) unheard_.push_back(voice.get());
  voices_.push_back(std::move(voice));
  return true;
}

Voice* Mixer::replaced_by(const Voice& voice) const {
  if (voice.replaces == nullptr) return nullptr;
  const VoiceControl* control = voice.replaces.get();
  for (std::size_t i = control_home(control);; i = (i + 1) % kControlSlots) {
    Voice* other = by_control_[i];
    if (other == nullptr) return nullptr;
    if (other->control.get() == control) return other;
  }
}

std::size_t Mixer::control_home(const VoiceControl* control) const {
  // Fibonacci hashing of the address (its low bits are alignment).
  const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(control) >> 4);
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 53) % kControlSlots;
}

void Mixer::control_insert(Voice& voice) {
  std::size_t i = control_home(voice.control.get());
  while (by_control_[i] != nullptr) i = (i + 1) % kControlSlots;
  by_control_[i] = &voice;
}

void Mixer::control_erase(const Voice& voice) {
  std::size_t i = control_home(voice.control.get());
  while (by_control_[i] != &voice) {
    if (by_control_[i] == nullptr) return;
    i = (i + 1) % kControlSlots;
  }
  // Backward shift: the entries after the hole that may move into it do.
  for (std::size_t j = (i + 1) % kControlSlots; by_control_[j] != nullptr; j = (j + 1) % kControlSlots) {
    const std::size_t home = control_home(by_control_[j]->control.get());
    // Whether home lies cyclically in (i, j]: then the entry stays.
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    by_control_[i] = by_control_[j];
    i = j;
  }
  by_control_[i] = nullptr;
}

bool Mixer::fading(const Voice& v) {
  return !v.cut && (v.now.stopping || v.control->state() != VoiceState::Playing);
}

// Whether fading voice `a` is cut after `b`: a music slot's sound last, else
// the one nearest to silence first, else the one first among the voices.
bool Mixer::cut_later(const Fading& a, const Fading& b) {
  if (a.music != b.music) return a.music;
  if (a.db != b.db) return a.db > b.db;
  return a.at > b.at;
}

void Mixer::find_fading() {
  ++fading_made_;
  fading_known_ = true;
  unheard_.clear();
  fading_.clear();
  for (std::size_t i = 0; i < voices_.size(); ++i) {
    Voice& v = *voices_[i];
    ++take_work_;
    if (!fading(v)) continue;
    if (!v.now.begun) {
      unheard_.push_back(&v);
    } else {
      fading_.push_back({v.music, v.now.volume_db.value + v.now.fade_db.value, i, &v});
    }
  }
  // The next never heard at the back; the others a heap (made in O(v), each
  // taken in O(log v): a take that cuts a few pays no sort).
  std::reverse(unheard_.begin(), unheard_.end());
  std::make_heap(fading_.begin(), fading_.end(), cut_later);
}

void Mixer::forget_fading() {
  fading_known_ = false;
  fading_made_ = 0;
  unheard_.clear();
  fading_.clear();
}

Voice* Mixer::next_fading() {
  for (;;) {
    // An entry cut or retired since the lists were made is passed over.
    while (!unheard_.empty()) {
      Voice* v = unheard_.back();
      unheard_.pop_back();
      ++take_work_;
      if (held(v) && fading(*v) && !v->now.begun) return v;
    }
    while (!fading_.empty()) {
      std::pop_heap(fading_.begin(), fading_.end(), cut_later);
      Voice* v = fading_.back().voice;
      fading_.pop_back();
      ++take_work_;
      if (held(v) && fading(*v)) return v;
    }
    if (fading_made_ >= 2) return nullptr;
    find_fading();
  }
}

void Mixer::cut_push(Voice& v) {
  v.cut_at = cuts_.size();
  cuts_.push_back(&v);
  cut_sift(v.cut_at);
}

void Mixer::cut_erase(Voice& v) {
  const std::size_t i = v.cut_at;
  if (i >= cuts_.size() || cuts_[i] != &v) return;
  cuts_[i] = cuts_.back();
  cuts_[i]->cut_at = i;
  cuts_.pop_back();
  if (i < cuts_.size()) cut_sift(i);
}

void Mixer::cut_sift(std::size_t i) {
  const auto swap = [&](std::size_t a, std::size_t b) {
    std::swap(cuts_[a], cuts_[b]);
    cuts_[a]->cut_at = a;
    cuts_[b]->cut_at = b;
  };
  while (i > 0 && cuts_[i]->cut_end < cuts_[(i - 1) / 2]->cut_end) {
    swap(i, (i - 1) / 2);
    i = (i - 1) / 2;
  }
  for (;;) {
    std::size_t first = i;
    for (const std::size_t child : {2 * i + 1, 2 * i + 2}) {
      if (child < cuts_.size() && cuts_[child]->cut_end < cuts_[first]->cut_end) first = child;
    }
    if (first == i) return;
    swap(i, first);
    i = first;
  }
}

bool Mixer::cut_one_fading() {
  // Past kMaxCutting still ramping down, the one furthest down goes now.
  if (cutting_ >= kMaxCutting && !cuts_.empty()) {
    Voice& furthest = *cuts_.front();
    take_out_of_sum(furthest);
    retire(furthest.at);
  }
  Voice* found = next_fading();
  if (found == nullptr) return false;
  Voice& v = *found;
  if (!v.now.begun) {
    // A sound stopped before it began stops the one it replaces, as its stop
    // would have.
    take_out_of_sum(v);
    hand_over(v);
    retire(v.at);
    return true;
  }
  // Heard: it ramps down from its level, out of the count at once, on the
  // frames its feed holds already (its decoder stops now, its file closes).
  v.cut = true;
  ++cutting_;
  change_at_position(v, [&](Voice& c) {
    apply_commands(c);
    cut_mix(c.now);
  });
  v.cut_end =
      frames_rendered_ + static_cast<std::uint64_t>(std::max<std::int64_t>(v.now.fade_db.remaining, 0));
  cut_push(v);
  v.feed->cancel();
  return true;
}

void Mixer::retire(std::size_t i) {
  Voice& v = *voices_[i];
  if (v.cut) {
    --cutting_;
    cut_erase(v);
  }
  control_erase(v);
  if (v.dropped) {
    v.control->drop(v.replaces.get());
  } else {
    v.control->set_state(VoiceState::Stopped);
  }
  v.feed->cancel();
  finished_.push_back(std::move(voices_[i]));
  if (i + 1 < voices_.size()) {
    voices_[i] = std::move(voices_.back());
    voices_[i]->at = i;
  }
  voices_.pop_back();
}

void Mixer::clear() {
  forget_changes();
  forget_fading();
  cuts_.clear();
  by_control_.assign(kControlSlots, nullptr);
  for (auto* list : {&voices_, &finished_}) {
    for (auto& v : *list) {
      v->control->set_state(VoiceState::Stopped);
      v->feed->cancel();
    }
    list->clear();
  }
  cutting_ = 0;
  restart_ahead();
}

void Mixer::set_master(float db, std::int64_t frames) { master_db_.set(db, frames); }

std::size_t Mixer::sounding_count() const {
  return static_cast<std::size_t>(std::count_if(
      voices_.begin(), voices_.end(), [](const std::unique_ptr<Voice>& v) { return v->now.begun; }));
}

void Mixer::take_finished(std::vector<std::unique_ptr<Voice>>& into) {
  // The lists of fading voices may name voices finished.
  forget_fading();
  for (auto& voice : finished_) into.push_back(std::move(voice));
  finished_.clear();
}

// [SECTION] Commands and hand-overs

bool Mixer::apply_commands(Voice& v) {
  const VoiceControl::Commands c = v.control->take_commands();
  const bool any = c.volume_db || c.pan || c.stop || c.superseded;
  if (any) apply(v, c);
  return any;
}

void Mixer::apply(Voice& v, const VoiceControl::Commands& c) {
  VoiceMix& m = v.now;
  take_deferred(v, m);  // the commands keep their order
  if (m.begun) {
    apply_heard(m, c);
    return;
  }
  VoiceControl::Commands levels = c;
  levels.stop.reset();
  levels.superseded.reset();
  apply_heard(m, levels);
  if (c.superseded && !m.stopping) {
    // Goes unheard, and the one it replaces goes with the fade of the play
    // that took its place.
    stop_mix(m, 0);
    v.replace_fade_frames = *c.superseded;
    hand_over(v);
  }
  if (c.stop && !m.stopping) {
    stop_mix(m, *c.stop);
    // Stopped before it began: the sound it was to replace goes now, as the
    // play said (its fade, not this stop's).
    hand_over(v);
  }
}

void Mixer::hand_over(Voice& v) {
  if (v.replaces == nullptr || v.now.handed_over) return;
  v.now.handed_over = true;
  if (Voice* other = replaced_by(v); other != nullptr && !other->now.stopping) {
    const std::int64_t fade = v.replace_fade_frames;
    change_at_position(*other, [&](Voice& o) {
      v.replaced_was = o.now;
      stop_mix(o.now, fade);
    });
  }
}

void Mixer::ended_unbegun(Voice& v) {
  VoiceMix& m = v.now;
  if (v.feed->failed() && !m.handed_over) {
    // A failed play: the sound it was to replace is still the id's, and gets
    // what was sent to the id since the play, from here on.
    m.handed_over = true;
    v.dropped = true;
    if (Voice* other = replaced_by(v)) {
      change_at_position(*other, [&](Voice& o) {
        VoiceMix& to = o.now;
        if (m.volume_sent) to.volume_db.set(m.volume_db.target, m.volume_db.remaining);
        if (m.pan_sent) to.pan.set(m.pan.target, m.pan.remaining);
        to.volume_sent = to.volume_sent || m.volume_sent;
        to.pan_sent = to.pan_sent || m.pan_sent;
      });
    }
    return;
  }
  hand_over(v);
}

void Mixer::pass_on_late_commands(Voice& v) {
  // Sent after the mixer last took the failed sound's commands and before
  // it was dropped: the sound that plays on takes them now. (A command sent
  // after the drop is sent on by the backend, which sees it dropped.)
  const VoiceControl::Commands late = v.control->take_commands();
  const std::optional<std::int64_t> stop = late.stop ? late.stop : late.superseded;
  if (!late.volume_db && !late.pan && !stop) return;
  Voice* other = replaced_by(v);
  if (other == nullptr) return;
  change_at_position(*other, [&](Voice& o) {
    if (late.volume_db) o.now.volume_db.set(late.volume_db->first, late.volume_db->second);
    if (late.pan) o.now.pan.set(clamp_pan(late.pan->first), late.pan->second);
    if (stop) stop_mix(o.now, *stop);
  });
  if (stop) other->control->set_state(VoiceState::Stopping);
}

bool Mixer::take_commands() {
  taken_.clear();
  for (auto& v : voices_) {
    VoiceControl::Commands c = v->control->take_commands();
    if (c.volume_db || c.pan || c.stop || c.superseded) taken_.emplace_back(v.get(), std::move(c));
  }
  for (auto& [voice, c] : taken_) change_at_position(*voice, [&](Voice& changed) { apply(changed, c); });
  // Levels and stops changed: the fading voices are found again.
  if (!taken_.empty()) forget_fading();
  return !taken_.empty();
}

// [SECTION] Mixing at the position

void Mixer::render(std::span<float> out, bool take_commands) {
  // Commands taken block by block change voices in the middle of the frames
  // mixed ahead: those are mixed again whole.
  if (take_commands) restart_ahead();
  forget_fading();
  std::size_t frames = out.size() / 2;
  float* at = out.data();
  while (frames > 0) {
    const std::size_t part = std::min(frames, kMaxAheadFrames);
    // The frames are those mixed ahead: any not mixed yet are mixed first.
    if (keeping_) mix_ahead_to(frames_rendered_ + part);
    in_render_ = true;
    for (std::size_t done = 0; done < part;) {
      const std::size_t n = std::min(part - done, kBlockFrames);
      render_block(at, n, take_commands);
      at += n * 2;
      done += n;
    }
    in_render_ = false;
    frames -= part;
    if (!keeping_) continue;
    // A voice whose frames mixed ahead end before the position has none in
    // the sum from here: it is mixed on from here as it is now.
    for (auto& v : voices_) {
      if (v->ahead_at >= frames_rendered_) continue;
      ahead_from_now(*v);
    }
    sum_end_ = std::max(sum_end_, frames_rendered_);
  }
}

void Mixer::render_block(float* out, std::size_t frames, bool take_commands) {
  std::memset(out, 0, frames * 2 * sizeof(float));
  if (take_commands) {
    for (auto& v : voices_) apply_commands(*v);
  }
  const std::uint64_t block = frames_rendered_;
  // New sounds first: one that begins in this block stops the sound it
  // replaces in this same block.
  for (auto& v : voices_) v->later = v->now.begun;
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& voice : voices_) {
      Voice& v = *voice;
      if (v.later != (pass == 1)) continue;
      const bool was_sounding = v.now.begun;
      v.gone = false;
      std::size_t limit = frames;
      if (keeping_) {
        // The frames made again are those mixed ahead: a voice begins, ends
        // before it began, and sounds only as far as it did there.
        if (!was_sounding && !v.ahead.begun && !v.ahead.ended) continue;
        limit = static_cast<std::size_t>(
            std::min<std::uint64_t>(frames, v.ahead_at > block ? v.ahead_at - block : 0));
      }
      Mixed mixed;
      // Kept ahead, its frames are in the sum: it only moves on here.
      if (limit > 0) mixed = mix_now(v, keeping_ ? nullptr : out, limit);
      // Where its frames mixed ahead end inside the block: its end, or where
      // its decoder was behind.
      if (limit < frames && (limit == 0 || mixed.fed == Fed::Full))
        mixed.fed = fade_done(v.now) || ran_out(v, std::nullopt) ? Fed::Ended : Fed::Short;
      // Begun (or ended without a frame): the sound it replaces stops here.
      if (!was_sounding && v.now.begun) {
        v.control->set_begun();
        hand_over(v);
      } else if (!was_sounding && mixed.fed == Fed::Ended) {
        ended_unbegun(v);
      }
      v.gone = mixed.fed == Fed::Ended;
      // A voice that was sounding and whose decoder fell behind: a gap.
      if (mixed.fed == Fed::Short && was_sounding && !v.starved) ++gaps_;
      v.starved = mixed.fed == Fed::Short && was_sounding;
    }
  }
  for (std::size_t i = 0; i < voices_.size();) {
    Voice& v = *voices_[i];
    if (!v.gone) {
      ++i;
      continue;
    }
    end_voice(i);
  }
  if (keeping_) copy_from_sum(block, out, frames);
  apply_master(master_db_, out, frames);
  frames_rendered_ += frames;
}

Mixer::Mixed Mixer::mix_voice(Voice& v, VoiceMix& m, bool ahead, float* out, std::size_t frames, float sign) {
  if (fade_done(m)) return {Fed::Ended, 0};
  // A new sound begins once enough of it is decoded (offline, the mixer
  // waits for its frames instead).
  if (!m.begun && !wait_for_data_ && !v.feed->ready()) return {Fed::Short, 0};
  // Read before the count: a finished feed's count is final. A cut voice's
  // decoder is stopped: what its feed holds is all it has.
  const bool whole = v.feed->finished() || v.cut;
  const std::span<float> in(scratch_.data(), frames * 2);
  std::size_t got = 0;
  if (ahead) {
    got = v.feed->peek(m.read, in);
    // Mixed ahead, a voice runs out on a gain step, so that mixing it again
    // from the position (or on from there) makes the very same frames; one
    // not heard yet begins with a whole block or not at all.
    if (got < frames && !whole) got = m.begun ? got / kGainStep * kGainStep : 0;
    m.read += got * 2;
  } else {
    got = v.feed->pull(in, wait_for_data_);
  }
  if (got == 0)
    return {ran_out(v, ahead ? std::optional(m.read) : std::nullopt) ? Fed::Ended : Fed::Short, 0};
  // A voice not heard yet starts a little later rather than with a gap: its
  // first frames go at the end of the block. (Mixed ahead, it begins once
  // it has frames for the whole block instead.)
  const bool late = got < frames && !whole;
  const std::size_t offset = late && !m.begun && !keeping_ ? frames - got : 0;
  m.begun = true;
  const std::size_t added =
      add_frames(m, scratch_.data(), got, out != nullptr ? out + offset * 2 : nullptr, sign);
  if (added < got || fade_done(m)) return {Fed::Ended, offset + added};
  return {late ? Fed::Short : Fed::Full, offset + got};
}

Mixer::Mixed Mixer::mix_now(Voice& v, float* out, std::size_t frames) {
  const std::uint64_t block = frames_rendered_;
  if (!v.now.begun && v.begin_at > block) {
    // A start taken again further on: nothing of it before its frame.
    const auto before = static_cast<std::size_t>(std::min<std::uint64_t>(v.begin_at - block, frames));
    if (before == frames) return {Fed::Full, frames};
    Mixed rest = mix_voice(v, v.now, false, out != nullptr ? out + before * 2 : nullptr, frames - before);
    rest.frames += before;
    return rest;
  }
  if (!v.deferred || v.now.deferred_taken || v.deferred->at >= block + frames)
    return mix_voice(v, v.now, false, out, frames);
  const std::size_t before = v.deferred->at > block ? static_cast<std::size_t>(v.deferred->at - block) : 0;
  if (before > 0) {
    const Mixed first = mix_voice(v, v.now, false, out, before);
    if (first.fed != Fed::Full || first.frames < before) return first;
  }
  take_deferred(v, v.now);
  Mixed rest = mix_voice(v, v.now, false, out != nullptr ? out + before * 2 : nullptr, frames - before);
  rest.frames += before;
  return rest;
}

void Mixer::take_deferred(const Voice& v, VoiceMix& m) {
  if (!v.deferred || m.deferred_taken) return;
  apply_heard(m, v.deferred->commands);
  m.deferred_taken = true;
}

bool Mixer::ran_out(const Voice& v, std::optional<std::uint64_t> ahead_read) const {
  if (v.cut) return true;
  return ahead_read ? v.feed->drained_at(*ahead_read) : v.feed->drained();
}

// [SECTION] The frames mixed ahead

template <typename F>
void Mixer::change_at_position(Voice& voice, F&& change_now) {
  // A deferred change still to come is taken here, before this one: the
  // commands keep their order.
  const auto change = [&](Voice& v) {
    take_deferred(v, v.now);
    change_now(v);
  };
  if (keeping_ && !in_render_ && !mixing_ahead_) {
    // Marked, and mixed again once for all its changes when the frames
    // mixed ahead are next brought up to date (its frames in the sum are
    // made from its state now).
    if (!voice.changed) {
      voice.changed = true;
      voice.in_sum = voice.now;
      voice.in_sum_of = aheads_;
      changed_.push_back(&voice);
    }
    change(voice);
    return;
  }
  // Changed by the mixing itself: mixed again now. Sounds mixed again since
  // the last frames mixed ahead, past what mixing every sound from the
  // position costs: they all are.
  if (keeping_ && !in_render_ && work_since_ahead_ > voices_.size() * (sum_end_ - frames_rendered_))
    restart_ahead();
  if (!keeping_ || in_render_) {
    change(voice);
    return;
  }
  const std::uint64_t before = ahead_work_;
  take_out_of_sum(voice);
  change(voice);
  ahead_from_now(voice);
  mix_on(voice, sum_end_);
  work_since_ahead_ += ahead_work_ - before;
}

void Mixer::ahead_from_now(Voice& voice) {
  voice.ahead = voice.now;
  voice.ahead.read = voice.feed->read_position();
  voice.ahead_at = frames_rendered_;
}

void Mixer::end_voice(std::size_t i) {
  Voice& v = *voices_[i];
  if (v.dropped && v.feed->failed()) {
    v.control->drop(v.replaces.get());  // first: see pass_on_late_commands
    pass_on_late_commands(v);
  }
  retire(i);
}

void Mixer::take_out_of_sum(Voice& voice) {
  const bool changed = std::exchange(voice.changed, false);
  if (!keeping_ || voice.ahead_at <= frames_rendered_) return;
  // The voice's frames in the sum are those it makes from its state at the
  // position (before its changes not mixed in yet), as far as they reach.
  VoiceMix m = changed ? voice.in_sum : voice.now;
  m.read = voice.feed->read_position();
  mix_into_sum(voice, m, frames_rendered_, voice.ahead_at, -1.0f, false);
  ahead_from_now(voice);
}

void Mixer::mix_on(Voice& voice, std::uint64_t to) {
  if (voice.ahead.ended || voice.ahead_at >= to) return;
  // A voice not begun yet begins at the position or not at all: one that
  // waits for its first frames has none mixed ahead.
  // (A start taken again further on begins at its own frame: the sum has
  // nothing of it before.)
  if (!voice.ahead.begun && voice.ahead_at != frames_rendered_ && voice.ahead_at > voice.begin_at) return;
  const auto [end, ended] = mix_into_sum(voice, voice.ahead, voice.ahead_at, to, 1.0f, true);
  voice.ahead_at = end;
  voice.ahead.ended = ended;
}

std::pair<std::uint64_t, bool> Mixer::mix_into_sum(Voice& voice, VoiceMix& m, std::uint64_t from,
                                                   std::uint64_t to, float sign, bool events) {
  std::uint64_t at = from;
  while (at < to) {
    if (!m.begun && at < voice.begin_at) {
      at = std::min(voice.begin_at, to);
      continue;
    }
    // Blocks never cross the end of the ring (a multiple of the block), nor
    // a deferred change, which is taken where it falls.
    std::uint64_t until = to;
    if (voice.deferred && !m.deferred_taken) {
      if (voice.deferred->at <= at) {
        take_deferred(voice, m);
      } else {
        until = std::min(until, voice.deferred->at);
      }
    }
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({until - at, kBlockFrames, kMaxAheadFrames - at % kMaxAheadFrames}));
    const bool was_begun = m.begun;
    const Mixed mixed = mix_voice(voice, m, true, sum_at(at), n, sign);
    at += mixed.frames;
    ahead_work_ += mixed.frames;
    if (events && !was_begun && m.begun) {
      if (voice.first_mixed_of == 0) voice.first_mixed_of = aheads_ + 1;
      hand_over(voice);
    } else if (events && !was_begun && mixed.fed == Fed::Ended) {
      ended_unbegun(voice);
    }
    if (mixed.fed == Fed::Ended) return {at, true};
    if (mixed.fed == Fed::Short) return {at, false};
  }
  return {at, false};
}

void Mixer::copy_from_sum(std::uint64_t from, float* out, std::size_t frames) {
  // In two parts where the frames run over the end of the ring.
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n =
        std::min<std::size_t>(frames - done, kMaxAheadFrames - (from + done) % kMaxAheadFrames);
    std::memcpy(out + done * 2, sum_at(from + done), n * 2 * sizeof(float));
    done += n;
  }
}

void Mixer::restart_ahead() {
  forget_changes();
  keeping_ = false;
  sum_end_ = frames_rendered_;
  work_since_ahead_ = 0;
}

void Mixer::forget_changes() {
  for (Voice* v : changed_) v->changed = false;
  changed_.clear();
}

void Mixer::settle_changes() {
  if (changed_.empty()) return;
  const std::uint64_t position = frames_rendered_;
  const std::uint64_t span = sum_end_ - position;
  // Each changed voice: its frames in the sum out, and in again to the end.
  std::uint64_t again = 0;
  for (const Voice* v : changed_) {
    if (v->changed) again += (v->ahead_at > position ? v->ahead_at - position : 0) + span;
  }
  if (again > voices_.size() * span) {
    restart_ahead();
    return;
  }
  for (Voice* v : changed_) {
    if (!v->changed) continue;  // retired, its frames taken out then
    take_out_of_sum(*v);
    ahead_from_now(*v);
  }
  for (std::size_t k = 0; k < changed_.size() && keeping_; ++k) {
    Voice* v = changed_[k];
    if (held(v)) mix_on(*v, sum_end_);
  }
  changed_.clear();
}

void Mixer::mix_ahead_to(std::uint64_t end) {
  // A voice changed by the mixing (the sound one beginning replaces) is
  // mixed again at once.
  const bool was_mixing = std::exchange(mixing_ahead_, true);
  mix_sum_to(end);
  mixing_ahead_ = was_mixing;
}

void Mixer::mix_sum_to(std::uint64_t end) {
  end = std::min(end, frames_rendered_ + kMaxAheadFrames);
  if (keeping_) settle_changes();
  if (!keeping_) {
    forget_changes();
    // Every voice mixed again from the position.
    keeping_ = true;
    sum_end_ = frames_rendered_;
    for (auto& v : voices_) {
      ahead_from_now(*v);
    }
  }
  for (; sum_end_ < end; ++sum_end_) {
    float* f = sum_at(sum_end_);
    f[0] = f[1] = 0.0f;
  }
  // A start may mix again the sound it replaces (or, past the cost of
  // mixing them all, have every one mixed again from the position).
  for (std::size_t i = 0; i < voices_.size(); ++i) {
    if (!keeping_) return mix_sum_to(end);
    mix_on(*voices_[i], sum_end_);
  }
  // Ended before it began, as decided here: its end (and a failed one's
  // hand-back) happens at the position, not in the middle of the frames
  // made again.
  for (std::size_t i = 0; i < voices_.size();) {
    Voice& v = *voices_[i];
    if (v.now.begun || v.ahead.begun || !v.ahead.ended) {
      ++i;
      continue;
    }
    ended_unbegun(v);
    end_voice(i);
  }
  if (!keeping_) mix_sum_to(end);
}

std::optional<std::size_t> Mixer::render_ahead(std::span<float> out) {
  forget_fading();
  const std::size_t frames = std::min(out.size() / 2, kMaxAheadFrames);
  const std::uint64_t position = frames_rendered_;
  const std::uint64_t end = position + frames;
  mix_ahead_to(end);
  work_since_ahead_ = 0;
  ++aheads_;
  std::optional<std::size_t> behind;
  behind_sounding_.reset();
  for (const auto& v : voices_) {
    if (v->ahead.ended || v->ahead_at >= end) continue;
    const auto at = static_cast<std::size_t>(v->ahead_at - position);
    if (!behind || at < *behind) behind = at;
    if (v->ahead.begun && (!behind_sounding_ || at < *behind_sounding_)) behind_sounding_ = at;
  }
  // The master level from the position.
  Ramp master = master_db_;
  copy_from_sum(position, out.data(), frames);
  apply_master(master, out.data(), frames);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(frames * 2), out.end(), 0.0f);
  return behind;
}

// [SECTION] Changes that reached the device late

bool Mixer::deferrable(const Voice& v, const VoiceControl::Commands& c) const {
  // Heard, kept in the sum, and changed since the last render_ahead by
  // these commands alone: its state before them is in_sum (kept at its
  // first change), and they make its state now from it.
  if (!held(&v) || v.cut || v.changed || v.in_sum_of + 1 != aheads_ || !v.in_sum.begun) return false;
  // One deferred change at a time (one still to come keeps its frame).
  if (v.deferred && !v.in_sum.deferred_taken) return false;
  VoiceMix made = v.in_sum;
  apply_heard(made, c);
  return made == v.now;
}

bool Mixer::start_deferrable(const Voice& v) const {
  // Its first frames mixed ahead in the last render_ahead (none of it was
  // given out before), and nothing of it made at the position.
  if (!held(&v) || v.cut || v.now.begun || v.now.stopping || !v.ahead.begun || v.first_mixed_of != aheads_ ||
      v.begin_at != 0)
    return false;
  if (!v.replaced_was) return true;
  // Its beginning stopped the sound it replaces: that stop goes with it,
  // when it was that sound's one change (no commands of its own in the take,
  // no deferred change of its own taken early by it).
  const Voice* other = replaced_by(v);
  if (other == nullptr || other->cut || other->changed || other->in_sum_of + 1 == aheads_) return false;
  VoiceMix made = *v.replaced_was;
  stop_mix(made, v.replace_fade_frames);
  return made == other->now;
}

void Mixer::defer_start(Voice& v, std::uint64_t at) {
  if (v.replaced_was) {
    // The sound it replaces stops at `at` too, with the play's fade.
    Voice& o = *replaced_by(v);
    take_out_of_sum(o);
    o.now = *v.replaced_was;
    o.now.deferred_taken = false;
    VoiceControl::Commands stop;
    stop.stop = v.replace_fade_frames;
    o.deferred = Voice::Deferred{at, stop};
    ahead_from_now(o);
    mix_on(o, sum_end_);
  }
  // Out of the sum, and in again from `at`.
  take_out_of_sum(v);
  v.begin_at = at;
  mix_on(v, sum_end_);
}

bool Mixer::defer_changes(std::size_t frames) {
  if (!keeping_ || frames == 0) return false;
  // On a gain step, as the position moves.
  const std::uint64_t at = frames_rendered_ + (frames + kGainStep - 1) / kGainStep * kGainStep;
  std::size_t deferred = 0;
  for (const bool music : {true, false}) {
    for (auto& [voice, c] : taken_) {
      Voice& v = *voice;
      if (deferred == kMaxDeferred) return true;
      if (v.music != music || !deferrable(v, c)) continue;
      // Its frames as they were mixed out of the sum, and in again from its
      // state before the commands, which it takes at `at`.
      take_out_of_sum(v);
      v.now = v.in_sum;
      v.now.deferred_taken = false;
      v.deferred = Voice::Deferred{at, c};
      ahead_from_now(v);
      mix_on(v, sum_end_);
      ++deferred;
    }
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      Voice& v = *voices_[i];
      if (deferred == kMaxDeferred) return true;
      if (v.music != music || !start_deferrable(v)) continue;
      const std::size_t cost = v.replaced_was ? 2 : 1;  // with the sound it stops
      if (deferred + cost > kMaxDeferred) continue;
      deferred += cost;
      defer_start(v, at);
    }
  }
  return deferred > 0;
}

}  // namespace velk
