/*
 * Turns the video stream of an ASF source into RGBA frames on a decode thread. Packets are read
 * into a queue of payloads, payloads are assembled into media objects, and each object goes to the
 * decoder, which may or may not give a picture back. The thread repairs the picture's time,
 * converts its pixels into a buffer obtained through the thread's start data and sends the frame
 * on. The decoder only lends its pictures, so each must be converted before the next one is asked
 * for.
 */
#include "subsystem/resources/videoplayer/wmv_decode_thread.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "subsystem/resources/videoplayer/decode_progress.hpp"
#include "subsystem/resources/videoplayer/pts_repair.hpp"
#include "subsystem/resources/videoplayer/yuv_convert.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::resources::videoplayer::threaded";

// End of stream is logged by name alone; other errors add their text, quoted and escaped by {:?}.
std::string wmv_debug(const wmv::WmvError& error) {
  if (error.kind() == wmv::WmvError::Kind::EndOfStream) return error.diagnostic_name();
  return fmt::format("{}({:?})", error.diagnostic_name(), error.text());
}

// The FourCC as upper-case text; empty when it is not printable ASCII.
std::string fourcc_text(std::uint32_t fourcc) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    // The first character sits in the lowest byte: 0x33564D57 reads 57 4D 56 33, which is WMV3.
    // Upper-casing lets a file that spells it wmv3 match too.
    auto c = static_cast<unsigned char>(fourcc >> (8 * i));
    if (c >= 0x80) return {};
    text += static_cast<char>(std::toupper(c));
  }
  return text;
}

bool is_supported_fourcc(std::uint32_t fourcc) {
  std::string text = fourcc_text(fourcc);
  return text == "WMV1" || text == "WMV2" || text == "WMV3" || text == "WVC1";
}

}  // namespace

wmv::WmvLogSink wmv_log_sink() {
  return [](const wmv::WmvLogRecord& record) {
    LogLevel level = record.level == wmv::WmvLogLevel::Warn   ? LogLevel::Warn
                     : record.level == wmv::WmvLogLevel::Info ? LogLevel::Info
                                                              : LogLevel::Debug;
    VELK_LOG(level, record.target, "{}", record.message);
  };
}

std::vector<std::uint8_t> yuv_to_rgba(const wmv::YuvFrame& picture, std::uint32_t target_w,
                                      std::uint32_t target_h) {
  std::vector<std::uint8_t> out(std::size_t{std::max<std::uint32_t>(1, target_w)} *
                                std::max<std::uint32_t>(1, target_h) * 4);
  yuv_to_rgba_into(picture, target_w, target_h, out.data());
  return out;
}

void yuv_to_rgba_into(const wmv::YuvFrame& picture, std::uint32_t target_w, std::uint32_t target_h,
                      std::uint8_t* out) {
  yuv_to_rgba_into(picture.view(), target_w, target_h, out);
}

void yuv_to_rgba_into(const wmv::YuvView& picture, std::uint32_t target_w, std::uint32_t target_h,
                      std::uint8_t* out) {
  const std::uint32_t sw = std::max<std::uint32_t>(1, picture.width);
  const std::uint32_t sh = std::max<std::uint32_t>(1, picture.height);
  // Halved rounding down, so an odd width has one pixel more than its chroma covers: width 5 gives
  // 2 samples for pixels 0 to 3, and pixel 4 reuses sample 1.
  const std::uint32_t cw = std::max<std::uint32_t>(1, sw / 2);
  const std::uint32_t tw = std::max<std::uint32_t>(1, target_w);
  const std::uint32_t th = std::max<std::uint32_t>(1, target_h);
  // Chroma rows run to max(1, sh / 2): row min(sy / 2, max(0, sh / 2 - 1)).
  const YuvPlanes planes{picture.y,
                         picture.u,
                         picture.v,
                         picture.y_stride,
                         picture.uv_stride,
                         picture.uv_stride,
                         sw,
                         sh,
                         cw,
                         std::max<std::uint32_t>(1, sh / 2),
                         1,
                         1};
  // LumaFloor::None leaves luma below 16 as it is, and the stride of tw * 4 packs the rows without
  // gaps.
  yuv_to_rgba(planes, LumaFloor::None, out, std::size_t{tw} * 4, tw, th);
}

// [SECTION] AsfWmv2Decoder

AsfWmv2Decoder::AsfWmv2Decoder(std::unique_ptr<wmv::ByteSource> source, wmv::AsfDemuxer demuxer,
                               wmv::AsfVideoStream stream, wmv::WmvVideoDecoder decoder)
    : source_(std::move(source)),
      demuxer_(std::move(demuxer)),
      stream_(std::move(stream)),
      decoder_(std::move(decoder)) {}

wmv::WmvResult<AsfWmv2Decoder> AsfWmv2Decoder::open(std::unique_ptr<wmv::ByteSource> source) {
  wmv::AsfDemuxer demuxer = WMV_TRY(wmv::AsfDemuxer::open(*source));
  const auto& streams = demuxer.header().video_streams;
  auto it = std::find_if(streams.begin(), streams.end(),
                         [](const wmv::AsfVideoStream& s) { return is_supported_fourcc(s.fourcc); });
  if (it == streams.end())
    return std::unexpected(wmv::WmvError::unsupported("No supported WMV1/WMV2/WMV3/WVC1 video stream found"));
  // A copy, because `streams` refers into the demuxer's header and the demuxer is moved away
  // below.
  wmv::AsfVideoStream stream = *it;
  // next_frame reads packets from wherever the source stands, so it must stand at the start of the
  // data before the first call.
  WMV_TRY_VOID(source->seek(demuxer.header().data_start));
  wmv::WmvVideoDecoder decoder = WMV_TRY(wmv::WmvVideoDecoder::open(stream));
  decoder.set_log_sink(wmv_log_sink());
  return AsfWmv2Decoder(std::move(source), std::move(demuxer), std::move(stream), std::move(decoder));
}

std::optional<std::int64_t> AsfWmv2Decoder::declared_ms() const {
  const std::optional<std::uint64_t> ms = demuxer_.header().duration_ms;
  if (!ms) return std::nullopt;
  // Capped before the cast, as a larger value would turn negative.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*ms, std::numeric_limits<std::int64_t>::max()));
}

std::optional<TimedPicture> AsfWmv2Decoder::flush_held_picture() {
  // next_frame comes here again when it is called after the end; the flag keeps the decoder from
  // being flushed twice.
  if (flushed_) return std::nullopt;
  flushed_ = true;
  std::optional<wmv::YuvView> held = decoder_.flush_view();
  if (!held) return std::nullopt;
  // The held picture follows the last one given out by one picture interval;
  // near the top of the 32-bit stamp its time wraps, as the stream's would.
  const std::uint32_t pts = last_pts_.value_or(0) + last_step_;
  return TimedPicture{*held, pts};
}

// Payloads left in queue_ when a picture is returned are used by the next call, so one packet can
// serve several pictures and one picture can need several packets.
wmv::WmvResult<std::optional<TimedPicture>> AsfWmv2Decoder::next_frame() {
  for (;;) {
    if (queue_.empty()) {
      auto packet = demuxer_.read_packet(*source_);
      if (!packet) {
        if (packet.error().kind() == wmv::WmvError::Kind::EndOfStream) return flush_held_picture();
        return std::unexpected(std::move(packet).error());
      }
      for (wmv::AsfPayload& payload : *packet)
        if (payload.stream_number == stream_.stream_number) queue_.push_back(std::move(payload));
      // Back to the test, since a packet may hold no payload of the chosen stream.
      continue;
    }
    wmv::AsfPayload payload = std::move(queue_.front());
    queue_.pop_front();
    std::optional<wmv::AsfMediaObject> object = assembler_.push(std::move(payload));
    if (!object) continue;
    std::optional<wmv::YuvView> picture =
        WMV_TRY(decoder_.decode_view(object->data, object->key_frame, object->pts_ms));
    if (!picture) continue;
    // The step as the 32-bit stamp counts it, a wrap included.
    if (last_pts_ && object->pts_ms != *last_pts_ && object->pts_ms - *last_pts_ <= 1000)
      last_step_ = object->pts_ms - *last_pts_;
    // Stored even when the step above was not taken over, so the next step is measured from this
    // picture. With stamps 1000, 1040, 9000 the jump of 7960 leaves last_step_ at 40, while
    // last_pts_ becomes 9000.
    last_pts_ = object->pts_ms;
    return TimedPicture{*picture, object->pts_ms};
  }
}

// [SECTION] Thread body

void wmv_decode_thread(DecodeThreadStart start) {
  auto file = FileByteSource::open(start.path);
  if (!file) {
    VELK_WARN_REPEATED(kTarget, "WMV decode: open failed: {}", file.error().root_cause());
    return;
  }
  auto decoder = AsfWmv2Decoder::open(std::move(*file));
  if (!decoder) {
    VELK_WARN_REPEATED(kTarget, "WMV decode: AsfWmv2Decoder::open failed: {}", wmv_debug(decoder.error()));
    return;
  }
  DecodeProgress progress;
  // A held picture of a variable-rate stream may outlast a few seconds, but
  // not the stream's declared duration.
  PtsRepair times(PtsClock::WmvMillis, decoder->declared_ms());
  for (;;) {
    if (start.control->stopped()) return;
    auto next = decoder->next_frame();
    if (!next && decoder->data_cut_short()) {
      // The picture the cut runs through cannot be decoded.
      progress.warn_cut_short("WMV", start.path);
      return;
    }
    if (!next) {
      VELK_WARN_REPEATED(kTarget, "WMV decode: next_frame failed: {}", wmv_debug(next.error()));
      return;
    }
    if (!*next) {
      // The cut may also fall where no picture is lost to an error, and then it looks like a
      // normal end.
      if (decoder->data_cut_short()) progress.warn_cut_short("WMV", start.path);
      return;
    }
    // Asked again because the decode above may have taken a while; a stop seen here saves the
    // conversion.
    if (start.control->stopped()) return;
    MovieFrame frame;
    frame.pts = times.next((*next)->pts_ms);
    times.log_first_jump("WMV", start.path);
    progress.picture(frame.pts);
    // The same floor of 1 as in yuv_to_rgba_into, so the size asked for matches the bytes it
    // writes: a 0 x 0 target takes 4 bytes.
    frame.width = std::max<std::uint32_t>(1, start.target_width);
    frame.height = std::max<std::uint32_t>(1, start.target_height);
    frame.rgba = start.picture_buffer(std::size_t{frame.width} * frame.height * 4);
    yuv_to_rgba_into((*next)->picture, frame.width, frame.height, frame.rgba.data());
    // The converter writes alpha 255 for every pixel.
    frame.opaque = true;
    if (!start.frames.send(std::move(frame))) return;
  }
}

}  // namespace velk
