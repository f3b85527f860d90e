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

Gains voice_gains(const Voice& v) {
  return gains_of(db_to_amplitude(v.volume_db.value) * db_to_amplitude(v.fade_db.value), v.pan.value);
}

void apply_commands(Voice& v) {
  VoiceControl::Commands c = v.control->take_commands();
  if (c.volume_db) v.volume_db.set(c.volume_db->first, c.volume_db->second);
  if (c.pan) v.pan.set(clamp_pan(c.pan->first), c.pan->second);
  if (c.stop && !v.stopping) {
    v.stopping = true;
    v.fade_db.set(kSilentDb, *c.stop);
  }
}

}  // namespace

Mixer::Mixer(bool wait_for_data)
    : wait_for_data_(wait_for_data), scratch_(kBlockFrames * 2), block_(kBlockFrames * 2) {
  master_db_.set(0.0f, 0);
  voices_.reserve(kMaxVoices);
  finished_.reserve(kMaxVoices);
}

bool Mixer::add(std::unique_ptr<Voice> voice) {
  if (voices_.size() >= kMaxVoices) return false;
  voices_.push_back(std::move(voice));
  return true;
}

bool Mixer::add_ahead(std::unique_ptr<Voice>& voice, std::span<float> ahead, bool last_try) {
  const std::size_t frames = wait_for_data_ ? 0 : ahead.size() / 2;
  // Read before the count: a finished feed's count is final.
  const bool whole = voice->feed->finished();
  const std::size_t queued = voice->feed->queued_frames();
  if (queued < frames && !whole && !last_try) return false;
  const std::size_t have = std::min(frames, queued);
  float* at = ahead.data() + (whole ? 0 : frames - have) * 2;
  const float master = db_to_amplitude(master_db_.value);
  for (std::size_t done = 0; done < have;) {
    const std::size_t n = std::min(kBlockFrames, have - done);
    std::memset(block_.data(), 0, n * 2 * sizeof(float));
    apply_commands(*voice);
    const bool more = mix_voice(*voice, block_.data(), n);
    for (std::size_t s = 0; s < n * 2; ++s) at[s] += block_[s] * master;
    at += n * 2;
    done += n;
    if (!more) {
      voice->control->set_state(VoiceState::Stopped);
      voice->feed->cancel();
      finished_.push_back(std::move(voice));
      return true;
    }
  }
  voices_.push_back(std::move(voice));
  return true;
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

void Mixer::take_finished(std::vector<std::unique_ptr<Voice>>& into) {
  for (auto& voice : finished_) into.push_back(std::move(voice));
  finished_.clear();
}

void Mixer::render(std::span<float> out) {
  std::size_t frames = out.size() / 2;
  float* at = out.data();
  while (frames > 0) {
    std::size_t n = std::min(frames, kBlockFrames);
    render_block(at, n);
    at += n * 2;
    frames -= n;
  }
}

void Mixer::render_block(float* out, std::size_t frames) {
  std::memset(out, 0, frames * 2 * sizeof(float));
  for (std::size_t i = 0; i < voices_.size();) {
    Voice& v = *voices_[i];
    apply_commands(v);
    if (mix_voice(v, out, frames)) {
      ++i;
      continue;
    }
    v.control->set_state(VoiceState::Stopped);
    v.feed->cancel();
    finished_.push_back(std::move(voices_[i]));
    voices_[i] = std::move(voices_.back());
    voices_.pop_back();
  }
  // The master level, interpolated like the voices' gains.
  if (!master_db_.moving() && master_db_.value == 0.0f) {
    frames_rendered_ += frames;
    return;
  }
  for (std::size_t f = 0; f < frames; f += kGainStep) {
    std::size_t n = std::min(kGainStep, frames - f);
    float g0 = db_to_amplitude(master_db_.value);
    master_db_.advance(static_cast<std::int64_t>(n));
    float g1 = db_to_amplitude(master_db_.value);
    float dg = (g1 - g0) / static_cast<float>(n);
    for (std::size_t k = 0; k < n; ++k) {
      float g = g0 + dg * static_cast<float>(k);
      out[(f + k) * 2] *= g;
      out[(f + k) * 2 + 1] *= g;
    }
  }
  frames_rendered_ += frames;
}

bool Mixer::mix_voice(Voice& v, float* out, std::size_t frames) {
  if (v.stopping && !v.fade_db.moving()) return false;
  std::size_t got = v.feed->pull(std::span(scratch_.data(), frames * 2), wait_for_data_);
  if (got == 0) return !v.feed->drained();
  const float* in = scratch_.data();
  Gains a = voice_gains(v);
  if (!v.volume_db.moving() && !v.pan.moving() && !v.fade_db.moving()) {
    for (std::size_t s = 0; s < got * 2; s += 2) {
      out[s] += in[s] * a.left;
      out[s + 1] += in[s + 1] * a.right;
    }
    return true;
  }
  for (std::size_t f = 0; f < got; f += kGainStep) {
    std::size_t n = std::min(kGainStep, got - f);
    v.volume_db.advance(static_cast<std::int64_t>(n));
    v.pan.advance(static_cast<std::int64_t>(n));
    v.fade_db.advance(static_cast<std::int64_t>(n));
    Gains b = voice_gains(v);
    float inv = 1.0f / static_cast<float>(n);
    float dl = (b.left - a.left) * inv;
    float dr = (b.right - a.right) * inv;
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t s = (f + k) * 2;
      out[s] += in[s] * (a.left + dl * static_cast<float>(k));
      out[s + 1] += in[s + 1] * (a.right + dr * static_cast<float>(k));
    }
    a = b;
    if (v.stopping && !v.fade_db.moving()) return false;
  }
  return true;
}

}  // namespace velk
