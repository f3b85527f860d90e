/*
 * Decodes the H.264 track of an MP4 file on its own thread and sends the pictures as RGBA frames
 * through a bounded channel. Mp4FrontEnd::start makes the channel and the shared state, then
 * launches mp4_decode_thread, where an Mp4Decoder is opened and run until the end, an error or the
 * stop flag. The state carries the stop request to the thread and the finished flag back. Apart
 * from that, read_mp4_decoder_config opens the file by itself and reads the picture size and
 * parameter sets without decoding a picture.
 */
#include "subsystem/resources/videoplayer/mp4_front_end.hpp"

#include <algorithm>
#include <limits>

#include "subsystem/resources/videoplayer/decode_progress.hpp"
#include "subsystem/resources/videoplayer/ffmpeg_handles.hpp"
#include "subsystem/resources/videoplayer/pts_repair.hpp"
#include "utils/error.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::resources::videoplayer::threaded";

bool is_mp4_container(const AVFormatContext& format) {
  // FFmpeg's name for this demuxer is a comma-separated list that has mp4 among other formats,
  // hence a search within the name and not a comparison.
  return format.iformat != nullptr &&
         std::string_view(format.iformat->name).find("mp4") != std::string_view::npos;
}

// The H.264 track of an MP4 file, with its size checked.
Result<int> h264_stream(const AVFormatContext& format) {
  if (!is_mp4_container(format)) return fail(ErrorKind::Unsupported, "not an MP4 file");
  int index =
      av_find_best_stream(const_cast<AVFormatContext*>(&format), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return fail(ErrorKind::InvalidData, "no video track");
  const AVCodecParameters& par = *format.streams[index]->codecpar;
  if (par.codec_id != AV_CODEC_ID_H264)
    return fail(ErrorKind::Unsupported, "the video track is {}, not H.264", avcodec_get_name(par.codec_id));
  if (par.width <= 0 || par.height <= 0) return fail(ErrorKind::InvalidData, "the video track has no size");
  // The unsigned casts rely on the test above having turned away negative sizes.
  if (std::uint32_t(par.width) > kMp4MaxSide || std::uint32_t(par.height) > kMp4MaxSide)
    return fail(ErrorKind::Unsupported, "a {}x{} picture is larger than {}x{}", par.width, par.height,
                kMp4MaxSide, kMp4MaxSide);
  return index;
}

// SPS and PPS NAL units of an Annex B sample.
void collect_parameter_sets(std::span<const std::uint8_t> sample, Mp4DecoderConfig& config) {
  std::size_t i = 0;
  // Finds the next 00 00 01 start code, or gives the sample's size when there is none, so the last
  // NAL unit runs to the end.
  auto next_start = [&](std::size_t from) {
    for (std::size_t k = from; k + 3 <= sample.size(); ++k)
      if (sample[k] == 0 && sample[k + 1] == 0 && sample[k + 2] == 1) return k;
    return sample.size();
  };
  i = next_start(0);
  while (i < sample.size()) {
    std::size_t begin = i + 3;
    std::size_t end = next_start(begin);
    // A four-byte start code is found at its second zero, which leaves its first on the unit
    // before. In 00 00 00 01 67 42 00 00 00 01 68 the first unit spans offsets 4 to 7 and is
    // trimmed to 67 42.
    std::size_t trimmed = end;
    while (trimmed > begin && sample[trimmed - 1] == 0) --trimmed;
    if (begin < trimmed) {
      std::vector<std::uint8_t> nal(sample.begin() + std::ptrdiff_t(begin),
                                    sample.begin() + std::ptrdiff_t(trimmed));
      // The low five bits are the NAL unit type: 0x67 gives 7, an SPS, and 0x68 gives 8, a PPS.
      int type = nal[0] & 0x1F;
      if (type == 7) config.sps.push_back(std::move(nal));
      if (type == 8) config.pps.push_back(std::move(nal));
    }
    i = end;
  }
}

// [SECTION] Decode thread

struct ThreadStart {
  std::filesystem::path path;
  FrameSender frames;
  std::shared_ptr<Mp4FrontEnd::State> state;
  Mp4FrontEndOptions options;
};

class Mp4Decoder {
 public:
  // Only a reference is kept, so the ThreadStart must outlive the decoder.
  Mp4Decoder(ThreadStart& start) : start_(start) {}

  Result<void> open() {
    format_ = VELK_TRY(ffmpeg::open_input(start_.path.string()));
    stream_ = VELK_TRY(h264_stream(*format_));
    AVStream& stream = *format_->streams[stream_];
    codec_ = VELK_TRY(ffmpeg::open_decoder(stream, start_.options.decoder_threads));
    time_base_ = stream.time_base;
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet_ || !frame_) return fail(ErrorKind::OutOfMemory, "no packet or frame");
    file_cut_short_ = ffmpeg::index_runs_past_end(*format_);
    times_.emplace(PtsClock::Mp4Micros, declared_end());
    return {};
  }

  // Reads, decodes and sends until the end, an error, the stop flag or a
  // receiver that is gone.
  //
  // A file cut short plays to the cut: its reads, or the decoding of the
  // sample the cut runs through, fail there, and one warning says so.
  Result<void> run() {
    // Counts refused packets in a row, as an accepted one resets it. With a limit of 3, three are
    // skipped and the fourth ends the decode.
    int bad = 0;
    bool at_cut = false;
    while (!stopped() && !at_cut) {
      int rc = av_read_frame(format_.get(), packet_.get());
      if (rc < 0) {
        at_cut = file_cut_short_;
        if (rc == AVERROR_EOF || at_cut) break;
        return fail(ErrorKind::Io, "read failed: {}", ffmpeg::error_text(rc));
      }
      bool ours = packet_->stream_index == stream_;
      if (ours) rc = avcodec_send_packet(codec_.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (!ours) continue;
      if (rc < 0 && rc != AVERROR(EAGAIN)) {
        if (++bad > start_.options.max_bad_packets)
          return fail(ErrorKind::InvalidData, "decode failed: {}", ffmpeg::error_text(rc));
        continue;
      }
      bad = 0;
      // Three outcomes: true goes on reading, false means the movie was closed and ends without an
      // error, and an error is a failure unless the file is cut short, when it marks the cut.
      auto sent = send_decoded();
      if (!sent && !file_cut_short_) return std::unexpected(std::move(sent).error());
      if (sent && !*sent) return {};
      at_cut = !sent;
    }
    if (start_.options.drain_at_end && !stopped()) {
      // The null packet makes the decoder give out the pictures it still holds, such as those kept
      // back for reordering.
      avcodec_send_packet(codec_.get(), nullptr);
      auto sent = send_decoded();
      if (!sent && !file_cut_short_) return std::unexpected(std::move(sent).error());
      if (sent && !*sent) return {};
    }
    if (file_cut_short_ && !stopped()) progress_.warn_cut_short("MP4", start_.path);
    return {};
  }

 private:
  bool stopped() const { return start_.state->control.stopped(); }

  // Where the container says the movie ends, in microseconds: a held picture
  // of a variable-rate movie may outlast a few seconds, but not that.
  std::optional<std::int64_t> declared_end() const {
    if (format_->duration == AV_NOPTS_VALUE || format_->duration <= 0) return std::nullopt;
    // The end is start plus duration: a start of 200,000 and a duration of 5,000,000 give
    // 5,200,000. A missing start counts as 0, and an overflowing sum is capped at the largest
    // value.
    const std::int64_t start = format_->start_time == AV_NOPTS_VALUE ? 0 : format_->start_time;
    static_assert(AV_TIME_BASE == 1000000, "the container's times count microseconds");
    std::int64_t end = 0;
    if (__builtin_add_overflow(format_->duration, start, &end))
      return std::numeric_limits<std::int64_t>::max();
    return end;
  }

  // Sends every picture the decoder has ready; false when the movie is closed.
  Result<bool> send_decoded() {
    for (;;) {
      int rc = avcodec_receive_frame(codec_.get(), frame_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) return fail(ErrorKind::InvalidData, "decode failed: {}", ffmpeg::error_text(rc));
      auto picture = to_movie_frame(*frame_);
      // The pixels are already converted into the picture's own buffer, so the frame can go before
      // the result is checked.
      av_frame_unref(frame_.get());
      if (!picture) return std::unexpected(std::move(picture).error());
      picture->pts = times_->next(picture->pts);
      times_->log_first_jump("MP4", start_.path);
      progress_.picture(picture->pts / 1000);
      // A full channel holds the thread here until a picture is taken or the receiver goes away.
      // The flag is tested first, so a stopped movie sends nothing more.
      if (stopped() || !start_.frames.send(std::move(*picture))) return false;
    }
  }

  Result<MovieFrame> to_movie_frame(const AVFrame& frame) {
    // Checked for each picture, since a stream can change size after the container's size was
    // accepted.
    if (frame.width <= 0 || frame.height <= 0 || std::uint32_t(frame.width) > kMp4MaxSide ||
        std::uint32_t(frame.height) > kMp4MaxSide)
      return fail(ErrorKind::Unsupported, "a {}x{} picture is out of bounds", frame.width, frame.height);
    // The call either reuses the context it is given or frees it and makes another, so ownership
    // is handed over and the result taken back. The size stays the same, so point sampling loses
    // nothing to scaling.
    sws_.reset(sws_getCachedContext(sws_.release(), frame.width, frame.height, AVPixelFormat(frame.format),
                                    frame.width, frame.height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr,
                                    nullptr));
    if (!sws_) return fail(ErrorKind::Unsupported, "no conversion to RGBA");
    MovieFrame out;
    out.width = std::uint32_t(frame.width);
    out.height = std::uint32_t(frame.height);
    // Widened to size_t first, so the product is not worked out in 32 bits. A 1920x1080 picture
    // takes 8,294,400 bytes.
    out.rgba.resize(std::size_t{out.width} * out.height * 4);
    std::uint8_t* planes[4] = {out.rgba.data(), nullptr, nullptr, nullptr};
    int strides[4] = {frame.width * 4, 0, 0, 0};
    sws_scale(sws_.get(), frame.data, frame.linesize, 0, frame.height, planes, strides);
    std::int64_t pts = frame.best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = frame.pts;
    // With a time base of 1/12800, a timestamp of 512 becomes 40,000 microseconds. A picture
    // without a time comes one microsecond after the one before, or at 0 when it is the first.
    out.pts = pts == AV_NOPTS_VALUE ? last_pts_ + 1 : av_rescale_q(pts, time_base_, AVRational{1, 1000000});
    last_pts_ = out.pts;
    return out;
  }

  ThreadStart& start_;
  ffmpeg::FormatPtr format_;
  ffmpeg::CodecPtr codec_;
  ffmpeg::PacketPtr packet_;
  ffmpeg::FramePtr frame_;
  ffmpeg::SwsPtr sws_;
  AVRational time_base_{1, 1000000};
  int stream_ = -1;
  std::int64_t last_pts_ = -1;
  bool file_cut_short_ = false;  // the file ends before data its index points at
  DecodeProgress progress_;
  std::optional<PtsRepair> times_;  // made when the file is open: it reads the declared duration
};

void mp4_decode_thread(ThreadStart start) {
  {
    // The inner scope destroys the decoder, and closes its file, before finished is set.
    Mp4Decoder decoder(start);
    auto done = [&]() -> Result<void> {
      VELK_TRY_VOID(decoder.open());
      return decoder.run();
    }();
    if (!done) VELK_WARN_REPEATED(kTarget, "MP4 decode: {:#}", done.error());
  }
  // Set after the last send and also when open or run failed, so whoever sees it knows that no
  // further picture will enter the channel.
  start.state->finished.store(true);
}

}  // namespace

std::optional<Mp4DecoderConfig> parse_avcc(std::span<const std::uint8_t> avcc) {
  // Seven bytes are the least that hold the five fixed ones and the two set counts; the first is
  // the version, which must be 1.
  if (avcc.size() < 7 || avcc[0] != 1) return std::nullopt;
  Mp4DecoderConfig config;
  config.nal_length_size = static_cast<std::uint8_t>((avcc[4] & 3) + 1);
  std::size_t at = 5;
  // Each set is a two-byte big-endian length and then its bytes: 00 19 announces 25. A zero length
  // or one past the end rejects the whole record.
  auto read_sets = [&](std::size_t count, std::vector<std::vector<std::uint8_t>>& out) {
    for (std::size_t i = 0; i < count; ++i) {
      if (at + 2 > avcc.size()) return false;
      std::size_t length = std::size_t(avcc[at]) << 8 | avcc[at + 1];
      at += 2;
      if (length == 0 || at + length > avcc.size()) return false;
      out.emplace_back(avcc.begin() + std::ptrdiff_t(at), avcc.begin() + std::ptrdiff_t(at + length));
      at += length;
    }
    return true;
  };
  // The count is in the low five bits, so 0xE1 means one SPS. The index has moved past the count
  // byte before read_sets runs, because arguments are evaluated first.
  if (!read_sets(avcc[at++] & 0x1F, config.sps)) return std::nullopt;
  if (at >= avcc.size() || !read_sets(avcc[at++], config.pps)) return std::nullopt;
  if (config.sps.empty() || config.pps.empty()) return std::nullopt;
  return config;
}

Result<Mp4DecoderConfig> read_mp4_decoder_config(const std::filesystem::path& path,
                                                 const Mp4FrontEndOptions& options) {
  ffmpeg::FormatPtr format = VELK_TRY(ffmpeg::open_input(path.string()));
  int index = VELK_TRY(h264_stream(*format));
  const AVCodecParameters& par = *format->streams[index]->codecpar;
  std::optional<Mp4DecoderConfig> config;
  if (par.extradata != nullptr && par.extradata_size > 0)
    config = parse_avcc(std::span(par.extradata, std::size_t(par.extradata_size)));
  if (!config) {
    // No avcC: the parameter sets of the first sample (Annex B).
    config.emplace();
    // Zero stands for Annex B, where start codes and not length prefixes separate the units;
    // parse_avcc gives 1 to 4.
    config->nal_length_size = 0;
    ffmpeg::PacketPtr packet(av_packet_alloc());
    // The limit counts packets of every track, but only the first one of the video track is
    // searched for parameter sets.
    for (int read = 0; packet && read < options.config_probe_packets; ++read) {
      if (av_read_frame(format.get(), packet.get()) < 0) break;
      bool first_sample = packet->stream_index == index;
      if (first_sample) collect_parameter_sets(std::span(packet->data, std::size_t(packet->size)), *config);
      av_packet_unref(packet.get());
      if (first_sample) break;
    }
    if (config->sps.empty() || config->pps.empty())
      return fail(ErrorKind::InvalidData,
                  "no H.264 decoder configuration (avcC) and no parameter sets in the first sample");
  }
  config->width = std::uint32_t(par.width);
  config->height = std::uint32_t(par.height);
  return *config;
}

Result<std::unique_ptr<Mp4FrontEnd>> Mp4FrontEnd::start(std::filesystem::path path, Mp4DecoderConfig config,
                                                        Mp4FrontEndOptions options) {
  auto [sender, receiver] = make_channel<MovieFrame>(options.channel_frames);
  auto state = std::make_shared<State>();
  // Built before the thread, so that if the thread cannot start, the destructor finds nothing to
  // join.
  std::unique_ptr<Mp4FrontEnd> front_end(new Mp4FrontEnd(std::move(receiver), state, std::move(config)));
  try {
    front_end->thread_ =
        std::thread(mp4_decode_thread, ThreadStart{std::move(path), std::move(sender), state, options});
  } catch (const std::system_error& e) {
    return fail("start MP4 decode thread: {}", e.what());
  }
  return front_end;
}

Mp4FrontEnd::~Mp4FrontEnd() {
  // The flag and the dropped receiver must both come before the join, which would otherwise wait
  // on a thread that is still decoding or stuck in a send.
  stop();
  receiver_.reset();  // a send waiting for room returns at once
  if (thread_.joinable()) thread_.join();
}

}  // namespace velk
