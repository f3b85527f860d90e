/*
 * Wraps a libswresample context that turns one sound's samples into interleaved float stereo at
 * the engine's rate. The factory checks the format and builds the context; each conversion then
 * appends to the caller's vector and silences damaged samples in what it added. The context keeps
 * samples between calls, so blocks must come in playing order, and a jump in the source needs a
 * reset, which builds the context anew.
 */
#include "velk_audio/pcm_converter.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "velk_audio/sound_decoder.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace velk {

namespace {

std::string av_error_text(int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  av_strerror(code, text.data(), text.size());
  return text.data();
}

}  // namespace

Result<PcmConverter> PcmConverter::create(int sample_format, std::uint32_t sample_rate,
                                          std::uint32_t channels) {
  // Checked before the values are cast to int for the library, so the casts cannot overflow or go
  // negative.
  if (channels == 0 || channels > kMaxChannels || sample_rate < kMinSampleRate ||
      sample_rate > kMaxSampleRate) {
    return fail(ErrorKind::InvalidData, "unsupported audio format: {} channels at {} Hz", channels,
                sample_rate);
  }
  PcmConverter c;
  c.format_ = sample_format;
  c.rate_ = sample_rate;
  c.channels_ = channels;
  if (auto done = c.init(); !done) return std::unexpected(std::move(done).error());
  return c;
}

Result<void> PcmConverter::init() {
  // Freeing nulls the pointer and accepts null, so this serves both the first setup and a reset,
  // and the call below allocates a new context.
  swr_free(&swr_);
  AVChannelLayout in_layout{};
  av_channel_layout_default(&in_layout, static_cast<int>(channels_));
  AVChannelLayout out_layout{};  // stereo: the default layout of two channels
  av_channel_layout_default(&out_layout, 2);
  int rc =
      swr_alloc_set_opts2(&swr_, &out_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(kEngineRate), &in_layout,
                          static_cast<AVSampleFormat>(format_), static_cast<int>(rate_), 0, nullptr);
  if (rc < 0) return fail("audio resampler: {}", av_error_text(rc));
  if (channels_ == 1) {
    // Mono is heard the same on both sides, at its own level.
    const double matrix[2] = {1.0, 1.0};
    // One row per output and one input, so a stride of 1: a mono 0.5 gives 0.5 left and 0.5 right.
    // The matrix must be set before swr_init.
    rc = swr_set_matrix(swr_, matrix, 1);
    if (rc < 0) return fail("audio resampler matrix: {}", av_error_text(rc));
  }
  // A shorter filter than the default 32 taps: half the resampling work, and
  // still far below what a game's sounds can show.
  av_opt_set_int(swr_, "filter_size", 16, 0);
  rc = swr_init(swr_);
  av_channel_layout_uninit(&in_layout);
  if (rc < 0) return fail("audio resampler: {}", av_error_text(rc));
  return {};
}

PcmConverter::PcmConverter(PcmConverter&& other) noexcept
    : swr_(std::exchange(other.swr_, nullptr)),
      format_(other.format_),
      rate_(other.rate_),
      channels_(other.channels_) {}

PcmConverter& PcmConverter::operator=(PcmConverter&& other) noexcept {
  if (this != &other) {
    // The context held until now would leak without this; the check above keeps a self-move from
    // freeing its own.
    swr_free(&swr_);
    swr_ = std::exchange(other.swr_, nullptr);
    format_ = other.format_;
    rate_ = other.rate_;
    channels_ = other.channels_;
  }
  return *this;
}

PcmConverter::~PcmConverter() { swr_free(&swr_); }

Result<void> PcmConverter::convert(const std::uint8_t* const* planes, int frames, std::vector<float>& out) {
  // An upper bound that counts samples still buffered, so the vector is sized for it and trimmed
  // afterwards: with 100 floats in out, room for 600 frames makes 1300, and 512 frames got leave
  // 1124.
  int room = swr_get_out_samples(swr_, frames);
  if (room < 0) return fail("audio resampler: {}", av_error_text(room));
  std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(room) * 2);
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + start);
  int got = swr_convert(swr_, &dst, room, const_cast<const std::uint8_t**>(planes), frames);
  if (got < 0) {
    // On failure out is given back with its former contents.
    out.resize(start);
    return fail("audio resampler: {}", av_error_text(got));
  }
  out.resize(start + static_cast<std::size_t>(got) * 2);
  silence_damaged(std::span<float>(out).subspan(start));
  return {};
}

void silence_damaged(std::span<float> samples) {
  for (float& v : samples) {
    // NaN fails the comparison too.
    if (!(std::abs(v) <= kMaxSampleLevel)) v = 0.0f;
  }
}

Result<void> PcmConverter::reset() { return init(); }

}  // namespace velk
