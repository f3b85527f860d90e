/*
 * Turns a linear gain into decibels; zero, negatives and NaN give -60.
 */
#include <cmath>

#include "velk_audio/audio_backend.hpp"

namespace velk {

float volume_to_db(float volume) {
  if (!(volume > 0.0f)) return -60.0f;
  return 20.0f * std::log10(volume);
}

}  // namespace velk
