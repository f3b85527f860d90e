// Inputs of the ASF decode races (wmv_video_vs_lavc_bench, wma_vs_lavc_bench): every file
// of the shared media (VELK_SHARED_DIR/media/asf) plus streams the ffmpeg CLI makes into
// the build tree, read by our demuxer once (outside the timing) into the media objects of
// each stream; and the libavcodec decode of those objects, the anchor (thread_count 1, the
// stream's codec-private bytes as extradata, one packet per media object -- what
// `ffmpeg -threads 1 -i FILE -f null -` runs after its demuxer).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/media_object_assembler.hpp"
#include "asf/asf_demuxer.hpp"
#include "asf/byte_source.hpp"

namespace asf_race {

namespace fs = std::filesystem;

// Collects the input files, splits each into per-stream media objects and decodes those objects
// with libavcodec. race_files gives the paths and load fills one FileStreams per file, where entry
// i of an object list belongs to entry i of the matching stream list. lavc_video and lavc_audio
// then take one stream with its objects, set up a fresh context from the stream's fields and pass
// it to lavc_decode, which does the counting. A codec that is not mapped, or that fails to open,
// shows up as a count of 0.
struct FileStreams {
  std::string name;
  std::vector<wmv::AsfVideoStream> video;
  std::vector<wmv::AsfAudioStream> audio;
  std::vector<std::vector<wmv::AsfMediaObject>> video_objects, audio_objects;  // per stream
};

// Returns the existing file if there is one, whatever args says, so changed arguments need a new
// name or the old file deleted. An empty path means the command failed.
inline fs::path made_file(const std::string& name, const std::string& args) {
  const fs::path file = fs::path(VELK_BINARY_DIR) / "asf_race" / name;
  fs::create_directories(file.parent_path());
  if (fs::exists(file)) return file;
  const std::string tmp = file.string() + ".tmp";
  // Encodes under a temporary name and renames only on success, so an interrupted run cannot leave
  // a partial file that the exists check would accept. The format is given explicitly because the
  // .tmp ending does not tell ffmpeg which one to use.
  const std::string cmd = "ffmpeg -nostdin -v error -y " + args + " -f asf '" + tmp + "' && mv '" + tmp +
                          "' '" + file.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return file;
}

// The shared media files, then the made ones.
inline std::vector<fs::path> race_files(const std::vector<std::pair<std::string, std::string>>& made) {
  std::vector<fs::path> files;
  const fs::path shared = fs::path(VELK_SHARED_DIR) / "media" / "asf";
  if (fs::is_directory(shared)) {
    for (const auto& e : fs::directory_iterator(shared)) files.push_back(e.path());
    // Directory iteration has no fixed order; sorting keeps the order of the races the same from
    // run to run.
    std::sort(files.begin(), files.end());
  } else {
    std::printf("shared media not found at %s\n", shared.c_str());
  }
  // A stream that could not be made is left out and the others still run.
  for (const auto& [name, args] : made)
    if (fs::path f = made_file(name, args); !f.empty()) files.push_back(f);
  return files;
}

// Expects a fresh FileStreams: resize keeps lists already there and the loop appends to them.
// Returns false if the file cannot be opened or its header is not accepted.
inline bool load(const fs::path& path, FileStreams& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  wmv::MemoryByteSource src(bytes);
  auto demux = wmv::AsfDemuxer::open(src);
  if (!demux) return false;
  out.name = path.filename().string();
  out.video = demux->header().video_streams;
  out.audio = demux->header().audio_streams;
  out.video_objects.resize(out.video.size());
  out.audio_objects.resize(out.audio.size());
  wmv::MediaObjectAssembler assembler;
  for (;;) {
    auto packet = demux->read_packet(src);
    // The only way out of the loop; objects gathered before a failed read are kept and load still
    // returns true.
    if (!packet) break;
    for (auto& p : *packet) {
      // Saved first, because p is moved into the assembler on the next line.
      const uint8_t number = p.stream_number;
      auto o = assembler.push(std::move(p));
      if (!o) continue;
      for (size_t i = 0; i < out.video.size(); ++i)
        if (out.video[i].stream_number == number) out.video_objects[i].push_back(*o);
      for (size_t i = 0; i < out.audio.size(); ++i)
        if (out.audio[i].stream_number == number) out.audio_objects[i].push_back(*o);
    }
  }
  return true;
}

// Takes the lowest byte as the first character: 0x31564D57 yields 57, 4D, 56, 31, which reads
// "WMV1".
inline std::string fourcc_text(uint32_t fourcc) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(fourcc >> (8 * i));
  return s;
}

// Compares in upper case, so "wmv3" and "WMV3" select the same decoder. Anything unlisted gives
// AV_CODEC_ID_NONE, for which lavc_video finds no decoder.
inline AVCodecID video_codec(uint32_t fourcc) {
  std::string s = fourcc_text(fourcc);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (s == "WMV1") return AV_CODEC_ID_WMV1;
  if (s == "WMV2") return AV_CODEC_ID_WMV2;
  if (s == "WMV3") return AV_CODEC_ID_WMV3;
  if (s == "WVC1") return AV_CODEC_ID_VC1;
  return AV_CODEC_ID_NONE;
}

inline AVCodecID audio_codec(uint16_t tag) {
  if (tag == 0x160) return AV_CODEC_ID_WMAV1;
  if (tag == 0x161) return AV_CODEC_ID_WMAV2;
  if (tag == 0x162) return AV_CODEC_ID_WMAPRO;
  return AV_CODEC_ID_NONE;
}

// Call it before avcodec_open2, which reads the extradata. The buffer comes from av_mallocz
// because the context owns it and avcodec_free_context releases it; the zeroed padding is there
// for bit readers that run past the end and is not counted in extradata_size.
inline void set_extradata(AVCodecContext* ctx, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return;
  ctx->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(ctx->extradata, bytes.data(), bytes.size());
  ctx->extradata_size = static_cast<int>(bytes.size());
}

// Sends every object and drains the decoder; `per_frame` gives what a frame counts for.
template <typename Count>
uint64_t lavc_decode(AVCodecContext* ctx, const std::vector<wmv::AsfMediaObject>& objects, Count per_frame) {
  uint64_t total = 0;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Takes frames until libavcodec has none ready or reports an error. Running it after each packet
  // keeps the decoder from refusing the next one over unread output.
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      total += per_frame(frame);
      av_frame_unref(frame);
    }
  };
  for (const auto& o : objects) {
    // The packet only borrows the object's bytes: no buffer reference is set, so av_packet_free
    // leaves them alone. The cast is needed because the field is not const.
    pkt->data = const_cast<uint8_t*>(o.data.data());
    pkt->size = static_cast<int>(o.data.size());
    pkt->pts = o.pts_ms;
    pkt->flags = o.key_frame ? AV_PKT_FLAG_KEY : 0;
    avcodec_send_packet(ctx, pkt);
    drain();
  }
  // A null packet starts the end of the stream and releases delayed frames. The context takes no
  // more packets after that, hence a new one per decode.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  return total;
}

// Pictures decoded by libavcodec from a video stream's objects.
inline uint64_t lavc_video(const wmv::AsfVideoStream& s, const std::vector<wmv::AsfMediaObject>& objects) {
  const AVCodec* codec = avcodec_find_decoder(video_codec(s.fourcc));
  if (!codec) return 0;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  // WMV3 sequence headers in Simple and Main profile carry no picture size, so it has to come from
  // the container.
  ctx->width = static_cast<int>(s.width);
  ctx->height = static_cast<int>(s.height);
  ctx->codec_tag = s.fourcc;
  set_extradata(ctx, s.codec_private);
  uint64_t n = 0;
  if (avcodec_open2(ctx, codec, nullptr) == 0)
    n = lavc_decode(ctx, objects, [](const AVFrame*) { return 1; });
  // Reached on a failed open too, so the context and its extradata are freed either way.
  avcodec_free_context(&ctx);
  return n;
}

// Sample frames decoded by libavcodec from an audio stream's objects.
inline uint64_t lavc_audio(const wmv::AsfAudioStream& s, const std::vector<wmv::AsfMediaObject>& objects) {
  const AVCodec* codec = avcodec_find_decoder(audio_codec(s.format_tag));
  if (!codec) return 0;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  ctx->sample_rate = static_cast<int>(s.sample_rate);
  av_channel_layout_default(&ctx->ch_layout, s.channels);
  // The WMA decoders depend on these container values: the bit rate steers the v1 and v2 set-up,
  // and block_align gives the size of a compressed block.
  ctx->bit_rate = s.bit_rate;
  ctx->block_align = s.block_align;
  ctx->bits_per_coded_sample = s.bits_per_sample;
  set_extradata(ctx, s.codec_private);
  // Counts samples per channel: a stereo frame with nb_samples = 2048 adds 2048, not 4096.
  uint64_t n = 0;
  if (avcodec_open2(ctx, codec, nullptr) == 0)
    n = lavc_decode(ctx, objects, [](const AVFrame* f) { return static_cast<uint64_t>(f->nb_samples); });
  avcodec_free_context(&ctx);
  return n;
}

}  // namespace asf_race
