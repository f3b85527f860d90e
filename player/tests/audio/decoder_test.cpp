// Sound files of every kind the games use, made here with the ffmpeg command,
// decoded to the engine's format; broken files are refused with a message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <span>
#include <thread>
#include <utility>

#include "audio_fixtures.hpp"
#include "velk_audio/byte_sources.hpp"
#include "velk_audio/pcm_stream.hpp"
#include "velk_audio/sound_decoder.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using namespace audio_test;

// A folder for the encoded files, removed at exit.
struct WorkDir {
  fs::path path = fs::temp_directory_path() / ("velk_audio_decoder_" + std::to_string(::getpid()));
  WorkDir() { fs::create_directories(path); }
  ~WorkDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

fs::path work_dir() {
  static WorkDir dir;
  return dir.path;
}

bool have_ffmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// A 1 kHz sine of one second, encoded by ffmpeg with the given options.
std::optional<std::vector<std::uint8_t>> encode(const std::string& name, const std::string& options) {
  fs::path out = work_dir() / name;
  std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=1 " +
                    options + " '" + out.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Result<std::vector<float>> decode_all(std::vector<std::uint8_t> bytes) {
  auto decoder =
      VELK_TRY(open_sound_decoder(std::make_shared<MemoryAudioSource>(shared_bytes(std::move(bytes)))));
  std::vector<float> all;
  while (true) {
    std::vector<float> chunk;
    if (!VELK_TRY(decoder->decode(chunk))) return all;
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
}

// The left channel's frequency from its upward crossings (with a little
// hysteresis, so that coding noise near zero does not count twice), measured
// between the first and the last, so that encoder padding does not count.
double frequency_of(const std::vector<float>& stereo) {
  std::vector<std::size_t> crossings;
  bool low = false;
  for (std::size_t i = 0; i < stereo.size(); i += 2) {
    if (stereo[i] < -0.02f) low = true;
    if (low && stereo[i] > 0.02f) {
      crossings.push_back(i / 2);
      low = false;
    }
  }
  if (crossings.size() < 2) return 0.0;
  return static_cast<double>(crossings.size() - 1) * kEngineRate /
         static_cast<double>(crossings.back() - crossings.front());
}

TEST(SoundDecoder, EveryFormatComesOutAsOneSecondOfItsSine) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    const char* name;
    const char* options;
  };
  const Case cases[] = {
      {"a.ogg", "-c:a libvorbis"},     {"a.wav", "-c:a pcm_s16le"},     {"a.mp3", "-c:a libmp3lame"},
      {"a.mp2", "-c:a mp2"},           {"a.m4a", "-c:a aac"},           {"a.flac", "-c:a flac"},
      {"a1.wma", "-c:a wmav1 -f asf"}, {"a2.wma", "-c:a wmav2 -f asf"}, {"mono.wav", "-ac 1 -c:a pcm_s16le"},
  };
  for (const Case& c : cases) {
    auto bytes = encode(c.name, c.options);
    if (!bytes) {
      ADD_FAILURE() << "ffmpeg could not make " << c.name;
      continue;
    }
    auto pcm = decode_all(*bytes);
    ASSERT_TRUE(pcm) << c.name << ": " << pcm.error().alternate();
    double seconds = static_cast<double>(pcm->size() / 2) / kEngineRate;
    EXPECT_NEAR(seconds, 1.0, 0.06) << c.name;
    EXPECT_NEAR(frequency_of(*pcm), 1000.0, 15.0) << c.name;
    // Both sides carry the sound (mono is heard on both).
    float peak_l = 0, peak_r = 0;
    for (std::size_t i = 0; i < pcm->size(); i += 2) {
      peak_l = std::max(peak_l, std::abs((*pcm)[i]));
      peak_r = std::max(peak_r, std::abs((*pcm)[i + 1]));
    }
    EXPECT_GT(peak_l, 0.05f) << c.name;
    EXPECT_NEAR(peak_l, peak_r, 0.02f) << c.name;
  }
}

TEST(SoundDecoder, BrokenFilesAreRefusedWithAMessage) {
  auto valid = wav_bytes(sine(440, 4800));
  auto with_format = [&](std::uint16_t channels, std::uint32_t rate) {
    auto b = valid;
    std::memcpy(b.data() + 22, &channels, 2);
    std::memcpy(b.data() + 24, &rate, 4);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, "unrecognised sound file"});
  cases.push_back({"garbage", std::vector<std::uint8_t>(5000, 0x33), "unrecognised sound file"});
  cases.push_back({"header cut short", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 30), ""});
  cases.push_back({"zero channels", with_format(0, 48000), ""});
  cases.push_back({"absurd rate", with_format(2, 5), "unsupported audio format"});
  cases.push_back({"huge rate", with_format(2, 0x7FFFFFFF), ""});
  // Within the bounds, but more than the converter takes: refused at once
  // (a load's trial), not silent at every play.
  cases.push_back(
      {"32 channels at 768 kHz", wav_bytes(sine(440, 768, 768000, 32), 768000, 32), "audio resampler"});
  for (const Case& c : cases) {
    auto decoder = open_sound_decoder(std::make_shared<MemoryAudioSource>(shared_bytes(c.bytes)));
    ASSERT_FALSE(decoder) << c.what;
    EXPECT_NE(decoder.error().alternate().find(c.message), std::string::npos)
        << c.what << ": " << decoder.error().alternate();
  }
}

// A float WAV (IEEE float, stereo, 48 kHz) with the samples given.
std::vector<std::uint8_t> float_wav(const std::vector<float>& samples) {
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 4);
  std::vector<std::uint8_t> out(44 + data_size);
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(out.data() + at, &v, 2); };
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
  std::memcpy(out.data(), "RIFF", 4);
  put32(4, 36 + data_size);
  std::memcpy(out.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 3);  // IEEE float
  put16(22, 2);
  put32(24, 48000);
  put32(28, 48000 * 8);
  put16(32, 8);
  put16(34, 32);
  std::memcpy(out.data() + 36, "data", 4);
  put32(40, data_size);
  std::memcpy(out.data() + 44, samples.data(), data_size);
  return out;
}

TEST(SoundDecoder, DamagedFloatSamplesBecomeSilenceAndTheRestIsKept) {
  constexpr std::size_t kFrames = 4800;
  std::vector<float> samples(kFrames * 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.5f * std::sin(static_cast<float>(i / 2) * 0.05f);
  const std::vector<std::size_t> damaged{100, 1001, 2000, 2001, 7000};
  samples[100] = 1e30f;
  samples[1001] = std::numeric_limits<float>::infinity();
  samples[2000] = -std::numeric_limits<float>::infinity();
  samples[2001] = std::numeric_limits<float>::quiet_NaN();
  samples[7000] = -3e38f;
  auto decoded = decode_all(float_wav(samples));
  ASSERT_TRUE(decoded) << decoded.error().alternate();
  ASSERT_EQ(decoded->size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const bool bad = std::find(damaged.begin(), damaged.end(), i) != damaged.end();
    ASSERT_EQ((*decoded)[i], bad ? 0.0f : samples[i]) << "sample " << i;
  }
}

TEST(SoundDecoder, TruncatedDataEndsTheSoundEarly) {
  auto valid = wav_bytes(sine(440, 48000));
  std::vector<std::uint8_t> cut(valid.begin(), valid.begin() + 44 + 4800 * 4);
  auto pcm = decode_all(cut);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->size(), 4800u * 2);
}

TEST(SoundDecoder, StreamingHeaderSizesAreNeverTakenForAmounts) {
  // A WAV header claiming 0xFFFFFFFF bytes, then a little data: read as a
  // stream of unknown length that simply ends.
  auto samples = sine(440, 960);
  auto header = PcmStream::wav_header(48000, 2);
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  const auto* raw = reinterpret_cast<const std::uint8_t*>(samples.data());
  bytes.insert(bytes.end(), raw, raw + samples.size() * 2);
  auto pcm = decode_all(bytes);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->size(), samples.size());
}

// The bytes a decoder has taken from its source.
class CountingSource final : public AudioByteSource {
 public:
  explicit CountingSource(std::vector<std::uint8_t> bytes)
      : inner_(std::make_shared<MemoryAudioSource>(shared_bytes(std::move(bytes)))) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    auto n = inner_->read(buffer);
    if (n) read_ += *n;
    return n;
  }
  Result<std::uint64_t> seek(SeekFrom target) override { return inner_->seek(target); }
  std::size_t bytes_read() const { return read_; }

 private:
  std::shared_ptr<MemoryAudioSource> inner_;
  std::size_t read_ = 0;
};

TEST(SoundDecoder, APcmWavsFirstFramesComeWithoutReadingMostOfTheFile) {
  // Three seconds of 16-bit stereo (576 KB): its first frames need its
  // header and a packet or two, not the first 128 KB held back for a probe.
  auto source = std::make_shared<CountingSource>(wav_bytes(sine(440, 3 * 48000)));
  auto decoder = open_sound_decoder(source);
  ASSERT_TRUE(decoder) << decoder.error().alternate();
  std::vector<float> first;
  ASSERT_TRUE((*decoder)->decode(first));
  EXPECT_FALSE(first.empty());
  EXPECT_LT(source->bytes_read(), 100u * 1024);
}

TEST(SoundDecoder, RewindStartsOverAtTheFirstFrame) {
  auto decoder =
      open_sound_decoder(std::make_shared<MemoryAudioSource>(shared_bytes(wav_bytes(sine(440, 2000)))));
  ASSERT_TRUE(decoder);
  std::vector<float> first, again;
  ASSERT_TRUE((*decoder)->decode(first));
  ASSERT_TRUE((*decoder)->rewind());
  ASSERT_TRUE((*decoder)->decode(again));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(std::vector<float>(again.begin(), again.begin() + 64),
            std::vector<float>(first.begin(), first.begin() + 64));
}

// Everything a decoder gives, to its end.
Result<std::vector<float>> decode_rest(SoundDecoder& decoder) {
  std::vector<float> all;
  while (VELK_TRY(decoder.decode(all))) {
  }
  return all;
}

// A live stream's samples, `channels` interleaved at `rate`: a ramp that
// crosses zero and both ends of the range, so every sample differs.
std::vector<std::int16_t> ramp_samples(std::size_t frames, std::uint16_t channels) {
  std::vector<std::int16_t> samples(frames * channels);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<std::int32_t>((i * 7919) % 65536) - 32768);
  return samples;
}

// A live stream (a movie's soundtrack) decodes to what FFmpeg makes of the
// same bytes as a file, sample for sample, whatever its format and length
// and however its writer cuts what it pushes (frames split between pushes).
TEST(SoundDecoder, ALiveStreamDecodesAsItsBytesDoAsAFile) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  for (const std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    for (const std::uint16_t channels : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{3}}) {
      for (const std::size_t frames :
           {std::size_t{0}, std::size_t{1}, std::size_t{2047}, std::size_t{44103}}) {
        for (const std::size_t push : {std::size_t{0}, std::size_t{1}, std::size_t{777}, std::size_t{4096}}) {
          SCOPED_TRACE(fmt::format("{} Hz, {} channels, {} frames, pushes of {} samples", rate, channels,
                                   frames, push));
          const std::vector<std::int16_t> samples = ramp_samples(frames, channels);
          const auto header = PcmStream::wav_header(rate, channels);
          std::vector<std::uint8_t> file(header.begin(), header.end());
          const auto* raw = reinterpret_cast<const std::uint8_t*>(samples.data());
          file.insert(file.end(), raw, raw + samples.size() * 2);
          auto expected = open_ffmpeg_decoder(std::make_shared<MemoryAudioSource>(shared_bytes(file)));
          ASSERT_TRUE(expected) << expected.error().alternate();
          const auto want = decode_rest(**expected);
          ASSERT_TRUE(want);

          auto [reader, writer] = PcmStream::create(rate, channels);
          std::thread feeder([&samples, push, w = std::move(writer)]() mutable {
            const std::span<const std::int16_t> all(samples);
            const std::size_t step = push == 0 ? std::max<std::size_t>(all.size(), 1) : push;
            for (std::size_t at = 0; at < all.size(); at += step)
              w.push_samples(all.subspan(at, std::min(step, all.size() - at)));
            w.end();
          });
          auto decoder = open_sound_decoder(std::make_shared<PcmStreamReader>(std::move(reader)));
          auto got =
              decoder ? decode_rest(**decoder) : Result<std::vector<float>>(std::unexpected(decoder.error()));
          feeder.join();
          ASSERT_TRUE(got) << got.error().alternate();
          ASSERT_EQ(got->size(), want->size());
          for (std::size_t i = 0; i < got->size(); ++i)
            ASSERT_NEAR((*got)[i], (*want)[i], 1e-6f) << "sample " << i;
        }
      }
    }
  }
}

// A source that only says where it is: a live one, never ASF.
class LiveSource final : public AudioByteSource {
 public:
  explicit LiveSource(std::vector<std::uint8_t> bytes)
      : inner_(std::make_shared<MemoryAudioSource>(shared_bytes(std::move(bytes)))) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return inner_->read(buffer); }
  Result<std::uint64_t> seek(SeekFrom target) override {
    if (target.whence == SeekFrom::Whence::Current && target.offset == 0) return inner_->seek(target);
    return fail(ErrorKind::Unsupported, "live");
  }

 private:
  std::shared_ptr<MemoryAudioSource> inner_;
};

// A live stream whose read fails (it was shut: its sound stopped, its movie
// closed) ends there, with the frames read before it, as its end would.
TEST(SoundDecoder, ALiveStreamThatFailsEndsWithWhatItGave) {
  class ShutAfter final : public AudioByteSource {
   public:
    explicit ShutAfter(std::vector<std::uint8_t> bytes) : inner_(std::move(bytes)) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
      auto n = inner_.read(buffer);
      if (n && *n == 0) return fail("the sound was stopped");
      return n;
    }
    Result<std::uint64_t> seek(SeekFrom target) override { return inner_.seek(target); }

   private:
    LiveSource inner_;
  };
  const auto samples = sine(440, 4800);
  const auto header = PcmStream::wav_header(48000, 2);
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  const auto* raw = reinterpret_cast<const std::uint8_t*>(samples.data());
  bytes.insert(bytes.end(), raw, raw + samples.size() * 2);
  auto decoder = open_sound_decoder(std::make_shared<ShutAfter>(bytes));
  ASSERT_TRUE(decoder) << decoder.error().alternate();
  auto got = decode_rest(**decoder);
  ASSERT_TRUE(got) << got.error().alternate();
  EXPECT_EQ(got->size(), samples.size());
}

// A live source whose head is not a PcmStream's goes to FFmpeg whole, the
// head it was told by included.
TEST(SoundDecoder, ALiveSourceOfAnotherKindDecodesAsTheFile) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"live.ogg", "-c:a libvorbis"}, {"live.wav", "-c:a pcm_s16le"}, {"live24.wav", "-c:a pcm_s24le"}};
  for (const auto& [name, options] : kinds) {
    SCOPED_TRACE(name);
    auto bytes = encode(name, options);
    ASSERT_TRUE(bytes);
    auto want = decode_all(*bytes);
    ASSERT_TRUE(want) << want.error().alternate();
    auto decoder = open_sound_decoder(std::make_shared<LiveSource>(*bytes));
    ASSERT_TRUE(decoder) << decoder.error().alternate();
    auto got = decode_rest(**decoder);
    ASSERT_TRUE(got) << got.error().alternate();
    EXPECT_EQ(*got, *want);
    EXPECT_FALSE((*decoder)->rewind());
  }
}

}  // namespace
}  // namespace velk
