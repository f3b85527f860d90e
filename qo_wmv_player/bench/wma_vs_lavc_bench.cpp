// WMA v1, v2 and Pro decode time against libavcodec (one thread), per file, in one
// process (asf_race_inputs.hpp says which files and how the anchor runs). A decode is a
// fresh WmaDecoder fed every media object of the stream, then flushed.
// Usage: wma_vs_lavc_bench [--rounds N] [--min-ms M] [--filter TEXT]
#include "api/decoder.hpp"
#include "asf_race_inputs.hpp"
#include "decode_race.hpp"

namespace {

uint64_t decode_ours(const wmv::AsfAudioStream& s, const std::vector<wmv::AsfMediaObject>& objects) {
  auto dec = wmv::WmaDecoder::open(s);
  if (!dec) return 0;
  uint64_t n = 0;
  for (const auto& o : objects) {
    auto r = dec->decode_packet(o.data, o.pts_ms);
    if (r && *r) n += (*r)->samples.size() / std::max<uint16_t>(1, (*r)->channels);
  }
  auto tail = dec->decode_packet({}, 0);
  if (tail && *tail) n += (*tail)->samples.size() / std::max<uint16_t>(1, (*tail)->channels);
  return n;
}

const char* codec_name(uint16_t tag) {
  return tag == 0x160   ? "audio wmav1"
         : tag == 0x161 ? "audio wmav2"
         : tag == 0x162 ? "audio wmapro"
                        : "audio";
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_QUIET);
  const auto files = asf_race::race_files({
      {"race_wmav2_180s_128k.wma",
       "-f lavfi -i sine=frequency=440:duration=180 -f lavfi -i anoisesrc=d=180:c=pink:a=0.2 -filter_complex "
       "amix=inputs=2 -ac 2 -ar 44100 -c:a wmav2 -b:a 128k"},
      {"race_wmav1_60s_64k.wma",
       "-f lavfi -i anoisesrc=d=60:c=pink:a=0.3 -ac 2 -ar 44100 -c:a wmav1 -b:a 64k"},
  });
  decode_race::DecodeRace race(argc, argv);
  race.header();
  for (const auto& path : files) {
    asf_race::FileStreams f;
    if (!asf_race::load(path, f)) continue;
    for (size_t i = 0; i < f.audio.size(); ++i) {
      const auto& s = f.audio[i];
      const auto& objects = f.audio_objects[i];
      if (objects.empty() || !wmv::WmaDecoder::open(s)) continue;
      race.run({f.name, codec_name(s.format_tag), [&] { return decode_ours(s, objects); },
                [&] { return asf_race::lavc_audio(s, objects); }});
    }
  }
  return race.report();
}
