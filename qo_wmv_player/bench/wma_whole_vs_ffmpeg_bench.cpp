// WMA v1, v2 and Pro sound decoded whole, from disk, against FFmpeg (one thread), in one
// process: the ASF reader's share included, which the decoder race (wma_vs_lavc_bench)
// leaves out. Every ASF file of the shared media with a sound stream, and the race's
// streams made into the build tree. A decode is:
//   ours:   the ASF reader over the file, the payloads of the first sound stream joined
//           into media objects and fed to a fresh WmaDecoder (interleaved float), then
//           flushed -- the sound player's path;
//   anchor: libavformat opens and reads the file (other streams discarded), libavcodec
//           decodes the sound, libswresample turns it into interleaved float
//           (ffmpeg_whole.hpp).
// Output counts are sample frames. Times are the median of the rounds.
// Usage: wma_whole_vs_ffmpeg_bench [--rounds N] [--min-ms M] [--filter TEXT]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/decoder.hpp"
#include "api/media_object_assembler.hpp"
#include "asf/asf_demuxer.hpp"
#include "asf/byte_source.hpp"
#include "decode_race.hpp"
#include "ffmpeg_whole.hpp"

namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The file read through stdio, as the player's sound source reads it.
class FileByteSource final : public wmv::ByteSource {
 public:
  explicit FileByteSource(const fs::path& path) : file_(std::fopen(path.c_str(), "rb")) {}
  bool is_open() const { return file_ != nullptr; }

  wmv::WmvResult<size_t> read(std::span<uint8_t> out) override {
    const size_t n = std::fread(out.data(), 1, out.size(), file_.get());
    if (n == 0 && std::ferror(file_.get())) return std::unexpected(wmv::WmvError::io("read failed"));
    position_ += n;
    return n;
  }
  wmv::WmvResult<void> seek(uint64_t offset) override {
    if (std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) != 0)
      return std::unexpected(wmv::WmvError::io("seek failed"));
    position_ = offset;
    return {};
  }
  uint64_t position() const override { return position_; }

 private:
  std::unique_ptr<std::FILE, FileCloser> file_;
  uint64_t position_ = 0;
};

uint64_t frames_of(const wmv::WmvResult<std::optional<wmv::DecodedAudio>>& r) {
  if (!r || !*r || (*r)->channels == 0) return 0;
  return (*r)->samples.size() / (*r)->channels;
}

uint64_t decode_ours(const fs::path& path) {
  FileByteSource source(path);
  if (!source.is_open()) return 0;
  auto demux = wmv::AsfDemuxer::open(source);
  if (!demux || demux->header().audio_streams.empty()) return 0;
  const wmv::AsfAudioStream stream = demux->header().audio_streams.front();
  auto decoder = wmv::WmaDecoder::open(stream);
  if (!decoder) return 0;
  wmv::MediaObjectAssembler assembler;
  uint64_t count = 0;
  uint32_t last_pts = 0;
  for (;;) {
    auto packet = demux->read_packet(source);
    if (!packet) break;
    for (wmv::AsfPayload& payload : *packet) {
      if (payload.stream_number != stream.stream_number) continue;
      auto object = assembler.push(std::move(payload));
      if (!object) continue;
      last_pts = object->pts_ms;
      count += frames_of(decoder->decode_packet(object->data, object->pts_ms));
    }
  }
  return count + frames_of(decoder->decode_packet({}, last_pts));
}

bool has_sound(const fs::path& path) {
  FileByteSource source(path);
  if (!source.is_open()) return false;
  auto demux = wmv::AsfDemuxer::open(source);
  return demux && !demux->header().audio_streams.empty() &&
         wmv::WmaDecoder::open(demux->header().audio_streams.front()).has_value();
}

const char* codec_name(const fs::path& path) {
  FileByteSource source(path);
  auto demux = wmv::AsfDemuxer::open(source);
  const uint16_t tag = demux ? demux->header().audio_streams.front().format_tag : 0;
  return tag == 0x160   ? "whole wmav1"
         : tag == 0x161 ? "whole wmav2"
         : tag == 0x162 ? "whole wmapro"
                        : "whole";
}

// The shared media, then the streams the race made (wma_vs_lavc_bench).
std::vector<fs::path> files() {
  std::vector<fs::path> out;
  for (const fs::path& dir :
       {fs::path(VELK_SHARED_DIR) / "media" / "asf", fs::path(VELK_BINARY_DIR) / "asf_race"}) {
    if (!fs::is_directory(dir)) {
      std::printf("no media in %s\n", dir.c_str());
      continue;
    }
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".wma" || e.path().extension() == ".wmv") found.push_back(e.path());
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_QUIET);
  decode_race::DecodeRace race(argc, argv);
  race.header();
  for (const fs::path& f : files()) {
    if (!has_sound(f)) continue;
    race.run({f.filename().string(), codec_name(f), [&] { return decode_ours(f); },
              [&] { return ffmpeg_whole::decode_file(f.c_str(), {.video = false, .audio = true}); }});
  }
  return race.report();
}
