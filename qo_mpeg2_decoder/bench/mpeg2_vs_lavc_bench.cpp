// MPEG-1/2 video decode time against libavcodec (one thread), per file, in one process.
//
// Files: every stream of the shared media (VELK_SHARED_DIR/media/mpeg) and two made by the
// ffmpeg CLI into the build tree on first run (720x480 MPEG-2 with interlaced coding tools
// and B pictures; 352x288 MPEG-1). Each file is split into video packets by our demuxer
// once, outside the timing. A decode is then:
//   ours:   a fresh MpegVideoDecoder fed every packet (start-code splitting, headers,
//           pictures in display order), then flushed;
//   anchor: a fresh libavcodec decoder (thread_count 1) and its parser fed the same
//           packets -- what `ffmpeg -threads 1 -i FILE -f null -` runs after its demuxer.
// Usage: mpeg2_vs_lavc_bench [--rounds N] [--min-ms M] [--filter TEXT]
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decode_race.hpp"
#include "demux/mod.hpp"
#include "video/decoder.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A stream made by the ffmpeg CLI into the build tree (once); empty when it cannot be made.
fs::path made_stream(const std::string& name, const std::string& args) {
  const fs::path dir = fs::path(VELK_BINARY_DIR) / "mpeg_streams";
  fs::create_directories(dir);
  const fs::path file = dir / name;
  if (fs::exists(file)) return file;
  const std::string tmp = file.string() + ".tmp";
  const std::string cmd =
      "ffmpeg -nostdin -v error -y " + args + " '" + tmp + "' && mv '" + tmp + "' '" + file.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return file;
}

std::vector<qo_mpeg2::MpegPacket> video_packets(const std::vector<std::uint8_t>& bytes) {
  qo_mpeg2::MpegDemuxer demux;
  std::vector<qo_mpeg2::MpegPacket> all, video;
  demux.push(bytes, std::nullopt, all);
  demux.finish(all);
  for (auto& p : all)
    if (p.kind == qo_mpeg2::kPacketVideo) video.push_back(std::move(p));
  return video;
}

// A sequence extension (00 00 01 B5, extension id 1) marks MPEG-2.
bool is_mpeg2(const std::vector<qo_mpeg2::MpegPacket>& packets) {
  for (const auto& p : packets) {
    const auto& b = p.payload;
    for (std::size_t i = 0; i + 4 < b.size(); ++i)
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xB5 && (b[i + 4] >> 4) == 1)
        return true;
  }
  return false;
}

std::uint64_t decode_ours(const std::vector<qo_mpeg2::MpegPacket>& packets) {
  qo_mpeg2::MpegVideoDecoder video;
  std::vector<qo_mpeg2::SharedFrame> frames;
  std::uint64_t count = 0;
  for (const auto& p : packets) {
    (void)video.decode(p.payload, p.pts, frames);
    count += frames.size();
    frames.clear();
  }
  (void)video.flush(frames);
  return count + frames.size();
}

std::uint64_t receive_all(AVCodecContext* ctx, AVFrame* frame) {
  std::uint64_t n = 0;
  while (avcodec_receive_frame(ctx, frame) == 0) {
    ++n;
    av_frame_unref(frame);
  }
  return n;
}

std::uint64_t decode_lavc(const std::vector<qo_mpeg2::MpegPacket>& packets, AVCodecID id) {
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return 0;
  }
  AVCodecParserContext* parser = av_parser_init(id);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::uint64_t count = 0;
  auto parse = [&](const std::uint8_t* data, int size, std::int64_t pts) {
    do {
      std::uint8_t* out = nullptr;
      int out_size = 0;
      const int used = av_parser_parse2(parser, ctx, &out, &out_size, data, size, pts, AV_NOPTS_VALUE, 0);
      data += used;
      size -= used;
      pts = AV_NOPTS_VALUE;
      if (out_size > 0) {
        pkt->data = out;
        pkt->size = out_size;
        if (avcodec_send_packet(ctx, pkt) == 0) count += receive_all(ctx, frame);
      }
    } while (size > 0);
  };
  for (const auto& p : packets)
    parse(p.payload.data(), static_cast<int>(p.payload.size()), p.pts ? *p.pts : AV_NOPTS_VALUE);
  parse(nullptr, 0, AV_NOPTS_VALUE);
  avcodec_send_packet(ctx, nullptr);
  count += receive_all(ctx, frame);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_QUIET);
  std::vector<fs::path> files = decode_race::media_files(fs::path(VELK_SHARED_DIR) / "media" / "mpeg");
  for (const fs::path& made :
       {made_stream("race_mpeg2_720x480.vob",
                    "-f lavfi -i testsrc2=size=720x480:rate=30000/1001:duration=10.5 -c:v mpeg2video -b:v 6M "
                    "-maxrate 8M -bufsize 1835k -g 15 -bf 2 -flags +ildct+ilme -f vob"),
        made_stream(
            "race_mpeg1_352x288.mpg",
            "-f lavfi -i testsrc2=size=352x288:rate=25:duration=8 -c:v mpeg1video -b:v 1500k -g 12 -bf 2 "
            "-f mpeg")})
    if (!made.empty()) files.push_back(made);

  decode_race::DecodeRace race(argc, argv);
  race.header();
  for (const fs::path& f : files) {
    const auto packets = video_packets(read_file(f));
    if (packets.empty()) continue;
    const bool mpeg2 = is_mpeg2(packets);
    const AVCodecID id = mpeg2 ? AV_CODEC_ID_MPEG2VIDEO : AV_CODEC_ID_MPEG1VIDEO;
    race.run({f.filename().string(), mpeg2 ? "video mpeg2" : "video mpeg1",
              [&] { return decode_ours(packets); }, [&] { return decode_lavc(packets, id); }});
  }
  return race.report();
}
