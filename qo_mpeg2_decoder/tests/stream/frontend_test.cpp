// MpegDecoder front end: errors after delivered pictures, resumption, time stamps in
// milliseconds, pictures as planes or not decoded, audio-only input, and data that
// stops inside a packet.
#include "ffmpeg_streams.hpp"

namespace {

using namespace mpeg_test;

// Offsets of the picture start codes of an elementary stream.
std::vector<std::size_t> picture_offsets(const Bytes& es) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0) out.push_back(i);
  }
  return out;
}

TEST(FrontEnd, PicturesBeforeAnErrorAreDeliveredAndDecodingResumes) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  Bytes es = read_file(generate(*find_stream("mpeg2_es")));
  const auto whole = decode_all(es);
  ASSERT_TRUE(whole.errors.empty());
  const auto pics = picture_offsets(es);
  ASSERT_GT(pics.size(), 8u);
  // Turn the eighth picture into a D picture (picture_coding_type 4).
  std::uint8_t& type_byte = es[pics[7] + 5];
  type_byte = static_cast<std::uint8_t>((type_byte & ~0x38) | (4 << 3));

  qo_mpeg2::MpegDecoder decoder;
  decoder.set_log_sink({});
  std::vector<std::int64_t> times;
  auto on = [&](qo_mpeg2::MpegOutput&& o) { times.push_back(o.video().pts_ms); };
  const auto r = decoder.push(es, on);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "video decode error: unsupported: picture type");
  EXPECT_GE(times.size(), 5u);  // pictures finished before the refused one came out first
  const std::size_t before = times.size();
  ASSERT_TRUE(decoder.flush(on));
  EXPECT_GT(times.size(), before);
  EXPECT_EQ(times.size(), whole.video.size() - 1);  // only the refused picture is missing
}

Bytes pack_header() { return {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8}; }

Bytes pes(std::uint8_t id, const Bytes& payload, std::int64_t pts) {
  const std::size_t len = 8 + payload.size();
  Bytes b = {0,
             0,
             1,
             id,
             static_cast<std::uint8_t>(len >> 8),
             static_cast<std::uint8_t>(len),
             0x80,
             0x80,
             5,
             static_cast<std::uint8_t>(0x21 | (((pts >> 30) & 7) << 1)),
             static_cast<std::uint8_t>(pts >> 22),
             static_cast<std::uint8_t>(((pts >> 15) << 1) | 1),
             static_cast<std::uint8_t>(pts >> 7),
             static_cast<std::uint8_t>((pts << 1) | 1)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(FrontEnd, TimeStampsBecomeMilliseconds) {
  BitWriter w;
  sequence_header(w, 32, 16);
  for (unsigned i = 0; i < 2; ++i) {
    picture_header(w, 1, i);
    intra_slice(w, 1, 2, 100);
  }
  w.start_code(0xB7);
  Bytes ps = pack_header();
  const Bytes p = pes(0xE0, w.take(), 90000);
  ps.insert(ps.end(), p.begin(), p.end());
  ps.insert(ps.end(), {0, 0, 1, 0xB9});
  const auto d = decode_all(ps);
  ASSERT_TRUE(d.errors.empty());
  ASSERT_EQ(d.video.size(), 2u);
  EXPECT_EQ(d.video[0].pts_ms, 1000);
  EXPECT_EQ(d.video[1].pts_ms, 1040);  // no stamp of its own: one frame period later
  EXPECT_EQ(d.video[0].width, 32u);
  EXPECT_EQ(d.video[0].rgba.size(), 32u * 16 * 4);
}

// Data that stops inside a video packet cuts the last slice short: the decoder
// does not report that slice (the data's end is the caller's to say), and
// still reports a damaged slice that arrived whole.
TEST(FrontEnd, ASliceCutByTheEndOfTheDataIsNotReported) {
  for (const bool bad_first_slice : {false, true}) {
    SCOPED_TRACE(bad_first_slice);
    BitWriter w;
    sequence_header(w, 32, 16);
    picture_header(w, 1, 0);
    if (bad_first_slice) {
      // First macroblock_address_increment 3 in a picture 2 macroblocks wide.
      w.start_code(0x01);
      w.put(1, 5);
      w.put(0, 1);
      w.code("010");
    } else {
      intra_slice(w, 1, 2, 100);
    }
    picture_header(w, 1, 1);
    intra_slice(w, 1, 2, 60);
    w.start_code(0xB7);
    const Bytes es = w.take();
    // The second packet holds the last slice's bits; the first five of its
    // bytes arrive, which leaves a block without its end.
    std::size_t split = es.size() - 4;
    while (!(es[split] == 0 && es[split + 1] == 0 && es[split + 2] == 1 && es[split + 3] == 0x01)) --split;
    split += 4;
    const Bytes second = pes(0xE0, Bytes(es.begin() + std::ptrdiff_t(split), es.end()), 93600);
    Bytes ps = pack_header();
    const Bytes first = pes(0xE0, Bytes(es.begin(), es.begin() + std::ptrdiff_t(split)), 90000);
    ps.insert(ps.end(), first.begin(), first.end());
    ps.insert(ps.end(), second.begin(), second.begin() + 14 + 5);

    // The video decoder, told nothing of the cut, reports the cut slice.
    std::vector<std::string> unit_log;
    qo_mpeg2::MpegVideoDecoder video;
    video.set_log_sink([&](std::string_view, std::string_view m) { unit_log.emplace_back(m); });
    std::vector<qo_mpeg2::SharedFrame> frames;
    (void)video.decode(Bytes(es.begin(), es.begin() + std::ptrdiff_t(split)), std::nullopt, frames);
    (void)video.flush(frames);
    ASSERT_EQ(unit_log.size(), bad_first_slice ? 2u : 1u);

    qo_mpeg2::MpegDecoder decoder;
    std::vector<std::string> log;
    decoder.set_log_sink([&](std::string_view, std::string_view m) { log.emplace_back(m); });
    int pictures = 0;
    auto on = [&](qo_mpeg2::MpegOutput&& o) { pictures += o.is_video() ? 1 : 0; };
    ASSERT_TRUE(decoder.push(ps, on));
    ASSERT_TRUE(decoder.flush(on));
    EXPECT_TRUE(decoder.input_ends_inside_packet());
    EXPECT_EQ(pictures, 2);
    if (bad_first_slice) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0], "Video slice decode error (row=0 pict_type=1): invalid data: initial mb_x overflow");
    } else {
      EXPECT_TRUE(log.empty()) << log.front();
    }
  }
}

// The same program stream handed out as planes (what the RGBA form converts)
// and with video decoding off (nothing of the pictures comes out).
TEST(FrontEnd, PicturesAsPlanesOrNotDecodedAtAll) {
  BitWriter w;
  sequence_header(w, 32, 16);
  for (unsigned i = 0; i < 2; ++i) {
    picture_header(w, 1, i);
    intra_slice(w, 1, 2, 100 + 20 * i);
  }
  w.start_code(0xB7);
  Bytes ps = pack_header();
  const Bytes p = pes(0xE0, w.take(), 90000);
  ps.insert(ps.end(), p.begin(), p.end());
  ps.insert(ps.end(), {0, 0, 1, 0xB9});
  const auto rgba = decode_all(ps);
  ASSERT_EQ(rgba.video.size(), 2u);

  qo_mpeg2::MpegDecoder planes;
  planes.set_picture_form(qo_mpeg2::MpegDecoder::PictureForm::Planes);
  std::vector<qo_mpeg2::MpegOutput::Video> got;
  auto keep = [&](qo_mpeg2::MpegOutput&& o) {
    got.push_back(std::get<qo_mpeg2::MpegOutput::Video>(o.value));
  };
  ASSERT_TRUE(planes.push(ps, keep));
  ASSERT_TRUE(planes.flush(keep));
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].rgba.empty());
    ASSERT_NE(got[i].planes, nullptr);
    EXPECT_EQ(got[i].pts_ms, rgba.video[i].pts_ms);
    EXPECT_EQ(got[i].width, 32u);
    std::vector<std::uint8_t> converted(32 * 16 * 4);
    got[i].planes->to_rgba(converted);
    EXPECT_EQ(converted, rgba.video[i].rgba) << "picture " << i;
  }

  qo_mpeg2::MpegDecoder off;
  off.set_video_decoding(false);
  int outputs = 0;
  auto count = [&](qo_mpeg2::MpegOutput&&) { ++outputs; };
  ASSERT_TRUE(off.push(ps, count));
  ASSERT_TRUE(off.flush(count));
  EXPECT_EQ(outputs, 0);
}

class SilentDecoder final : public qo_mpeg2::MpaFrameDecoder {
 public:
  std::expected<qo_mpeg2::MpaBlock, qo_mpeg2::MpaFailure> decode(std::span<const std::uint8_t>) override {
    return qo_mpeg2::MpaBlock{48000, 4, 1152};
  }
  void copy_interleaved(std::span<float> out) const override { std::fill(out.begin(), out.end(), 0.0f); }
};

TEST(FrontEnd, AudioOnlyInputGivesOnlyAudio) {
  Bytes frames;
  for (int i = 0; i < 3; ++i) {
    Bytes f(384, 0);  // MPEG-1 layer II, 128 kbit/s, 48 kHz
    f[0] = 0xFF;
    f[1] = 0xFD;
    f[2] = 0x84;
    frames.insert(frames.end(), f.begin(), f.end());
  }
  Bytes ps = pack_header();
  const Bytes p = pes(0xC0, frames, 9000);
  ps.insert(ps.end(), p.begin(), p.end());
  ps.insert(ps.end(), {0, 0, 1, 0xB9});
  qo_mpeg2::MpegDecoder decoder(
      [](int) -> std::expected<std::unique_ptr<qo_mpeg2::MpaFrameDecoder>, std::string> {
        return std::make_unique<SilentDecoder>();
      });
  std::vector<std::int64_t> audio_times;
  int video = 0;
  auto on = [&](qo_mpeg2::MpegOutput&& o) {
    if (o.is_video()) {
      ++video;
    } else {
      audio_times.push_back(o.audio().pts_ms);
      EXPECT_EQ(o.audio().channels, 1);
      EXPECT_EQ(o.audio().samples.size(), 1152u);
    }
  };
  ASSERT_TRUE(decoder.push(ps, on));
  ASSERT_TRUE(decoder.flush(on));
  EXPECT_EQ(video, 0);
  EXPECT_EQ(audio_times, (std::vector<std::int64_t>{100, 124, 148}));

  // With audio decoding off the sound is dropped undecoded: no decoder is made.
  int made = 0;
  qo_mpeg2::MpegDecoder pictures_only(
      [&made](int) -> std::expected<std::unique_ptr<qo_mpeg2::MpaFrameDecoder>, std::string> {
        ++made;
        return std::make_unique<SilentDecoder>();
      });
  pictures_only.set_audio_decoding(false);
  int outputs = 0;
  auto count = [&](qo_mpeg2::MpegOutput&&) { ++outputs; };
  ASSERT_TRUE(pictures_only.push(ps, count));
  ASSERT_TRUE(pictures_only.flush(count));
  EXPECT_EQ(outputs, 0);
  EXPECT_EQ(made, 0);
}

}  // namespace
