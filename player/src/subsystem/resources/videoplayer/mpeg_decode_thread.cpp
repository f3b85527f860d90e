#include "subsystem/resources/videoplayer/mpeg_decode_thread.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "mpeg_decoder.hpp"
#include "subsystem/resources/videoplayer/decode_progress.hpp"
#include "subsystem/resources/videoplayer/mpeg_hold_witness.hpp"
#include "subsystem/resources/videoplayer/pts_repair.hpp"
#include "subsystem/resources/videoplayer/yuv_convert.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::resources::videoplayer::threaded";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::vector<std::uint8_t> mpeg_picture_rgba(const qo_mpeg2::MpegFrame& picture, std::uint32_t target_width,
                                            std::uint32_t target_height) {
  std::vector<std::uint8_t> out(std::size_t{std::max<std::uint32_t>(1, target_width)} *
                                std::max<std::uint32_t>(1, target_height) * 4);
  mpeg_picture_rgba_into(picture, target_width, target_height, out.data());
  return out;
}

void mpeg_picture_rgba_into(const qo_mpeg2::MpegFrame& picture, std::uint32_t target_width,
                            std::uint32_t target_height, std::uint8_t* out) {
  const std::uint32_t tw = std::max<std::uint32_t>(1, target_width);
  const std::uint32_t th = std::max<std::uint32_t>(1, target_height);
  const int hs = qo_mpeg2::MpegFrame::chroma_shift_x(picture.chroma_format_index);
  const int vs = qo_mpeg2::MpegFrame::chroma_shift_y(picture.chroma_format_index);
  const std::uint64_t cw = picture.width >> hs, ch = picture.height >> vs;
  // The decoder's pictures are whole macroblocks with planes of that size (its
  // own conversion checks the same and aborts).
  if (picture.width == 0 || picture.height == 0 ||
      picture.y.size() < picture.y_stride * (picture.height - 1) + picture.width ||
      picture.cb.size() < picture.cb_stride * (ch - 1) + cw ||
      picture.cr.size() < picture.cr_stride * (ch - 1) + cw) {
    std::abort();
  }
  const YuvPlanes planes{picture.y.data(),
                         picture.cb.data(),
                         picture.cr.data(),
                         picture.y_stride,
                         picture.cb_stride,
                         picture.cr_stride,
                         static_cast<std::uint32_t>(picture.width),
                         static_cast<std::uint32_t>(picture.height),
                         static_cast<std::uint32_t>(cw),
                         static_cast<std::uint32_t>(ch),
                         static_cast<std::uint8_t>(hs),
                         static_cast<std::uint8_t>(vs)};
  yuv_to_rgba(planes, LumaFloor::Raise16, out, std::size_t{tw} * 4, tw, th);
}

namespace {

// The output callback of the thread: pictures are converted at the target size and sent, timed
// through `times`; audio blocks are dropped (the movie's sound is decoded as a whole clip when it
// opens).
void send_mpeg_output(DecodeThreadStart& start, DecodeProgress& progress, PtsRepair& times,
                      qo_mpeg2::MpegOutput&& output) {
  if (start.control->stopped() || !output.is_video()) return;
  auto& video = std::get<qo_mpeg2::MpegOutput::Video>(output.value);
  MovieFrame frame;
  frame.pts = times.next(video.pts_ms);
  times.log_first_jump("MPEG", start.path);
  progress.picture(frame.pts);
  frame.width = std::max<std::uint32_t>(1, start.target_width);
  frame.height = std::max<std::uint32_t>(1, start.target_height);
  frame.rgba = start.picture_buffer(std::size_t{frame.width} * frame.height * 4);
  mpeg_picture_rgba_into(*video.planes, frame.width, frame.height, frame.rgba.data());
  frame.opaque = true;
  // A closed backend drops the frame; the stop flag ends the thread.
  start.frames.send(std::move(frame));
}

}  // namespace

bool is_mpeg_audio_error(const qo_mpeg2::MpegError& error) {
  return error.kind() != qo_mpeg2::MpegError::Kind::Video;
}
bool is_mpeg_video_error(const qo_mpeg2::MpegError& error) {
  return error.kind() == qo_mpeg2::MpegError::Kind::Video;
}

qo_mpeg2::MpegResult<void> push_through(qo_mpeg2::MpegDecoder& decoder, std::span<const std::uint8_t> chunk,
                                        const qo_mpeg2::OutputCallback& out,
                                        bool (*tolerate)(const qo_mpeg2::MpegError&),
                                        const std::function<void(const qo_mpeg2::MpegError&)>& on_tolerated) {
  auto result = decoder.push(chunk, out);
  // Each failed call consumes the failing packet, so this ends.
  while (!result && tolerate(result.error())) {
    on_tolerated(result.error());
    result = decoder.push({}, out);
  }
  return result;
}

qo_mpeg2::LogSink mpeg_log_sink() {
  return [](std::string_view target, std::string_view message) { VELK_WARN_REPEATED(target, "{}", message); };
}

void mpeg_decode_thread(DecodeThreadStart start) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(start.path.c_str(), "rb"));
  if (!file) {
    VELK_WARN_REPEATED(kTarget, "MPEG decode: open failed: {}", std::strerror(errno));
    return;
  }
  qo_mpeg2::MpegDecoder decoder;
  decoder.set_log_sink(mpeg_log_sink());
  // Pictures are converted here, at the target size, by yuv_to_rgba.
  decoder.set_picture_form(qo_mpeg2::MpegDecoder::PictureForm::Planes);
  // The sound plays from its own clip, decoded when the movie opened: decoding
  // it here again would only hold back the movie's end behind a long sound.
  decoder.set_audio_decoding(false);
  DecodeProgress progress;
  // A picture held for longer than a few seconds keeps its time when the
  // stream around it says that time passed; it is read from a little before
  // the pictures the decoding gave out last.
  MpegFileStamps stamps(start.path);
  SurveyAnchor anchor;
  std::uint64_t chunk_at = 0;  // where the chunk being pushed begins in the file
  PtsRepair times(PtsClock::MpegMillis, [&stamps, &anchor](std::int64_t from, std::int64_t to) {
    return stamps.confirms(from, to, anchor.at());
  });
  qo_mpeg2::OutputCallback on_output = [&start, &progress, &times, &anchor,
                                        &chunk_at](qo_mpeg2::MpegOutput&& output) {
    if (output.is_video()) anchor.picture(chunk_at);
    send_mpeg_output(start, progress, times, std::move(output));
  };
  // The sound plays from its own clip: an audio error costs no picture.
  bool audio_error_logged = false;
  auto on_audio_error = [&audio_error_logged](const qo_mpeg2::MpegError& error) {
    if (std::exchange(audio_error_logged, true)) return;
    VELK_WARN_REPEATED(kTarget, "MPEG decode: audio decode failed, the pictures go on: {}", error.display());
  };
  std::vector<std::uint8_t> buffer(kMpegReadChunk);
  bool end_of_file = false;
  while (!start.control->stopped()) {
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n == 0) {
      if (std::ferror(file.get()))
        VELK_WARN_REPEATED(kTarget, "MPEG decode: read failed: {}", std::strerror(errno));
      else
        end_of_file = true;
      break;
    }
    if (start.control->stopped()) break;
    auto pushed =
        push_through(decoder, std::span(buffer.data(), n), on_output, is_mpeg_audio_error, on_audio_error);
    if (!pushed) {
      VELK_WARN_REPEATED(kTarget, "MPEG decode: push failed: {}", pushed.error().display());
      break;
    }
    chunk_at += n;
  }
  // A stop leaves the data cut wherever the last read ended: decoding that
  // piece would only report a damaged picture, and its pictures are dropped.
  if (start.control->stopped()) return;
  // A file cut short: its last picture is damaged where the data stops, which
  // the decoder does not report; the one warning below says where it ended.
  (void)decoder.flush(on_output);
  if (end_of_file && decoder.input_ends_inside_packet()) progress.warn_cut_short("MPEG", start.path);
}

}  // namespace velk
