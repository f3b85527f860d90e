// WMV2 and VC-1 (WMV3, WVC1) video decode time against libavcodec (one thread), per
// file, in one process (asf_race_inputs.hpp says which files and how the anchor runs).
// A decode is a fresh WmvVideoDecoder fed every media object of the stream, then flushed;
// pictures are taken as the player takes them (views of the decoder's own, as libavcodec
// gives its frames).
// Usage: wmv_video_vs_lavc_bench [--rounds N] [--min-ms M] [--filter TEXT]

#include "api/decoder.hpp"
#include "asf_race_inputs.hpp"
#include "decode_race.hpp"

namespace {

uint64_t decode_ours(const wmv::AsfVideoStream& s, const std::vector<wmv::AsfMediaObject>& objects) {
  auto dec = wmv::WmvVideoDecoder::open(s);
  if (!dec) return 0;
  uint64_t n = 0;
  for (const auto& o : objects) {
    auto r = dec->decode_view(o.data, o.key_frame, o.pts_ms, o.truncated);
    if (r && *r) ++n;
  }
  if (dec->flush_view()) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_QUIET);
  const auto files = asf_race::race_files({
      {"race_wmv2_640x480.wmv",
       "-f lavfi -i testsrc2=size=640x480:rate=25:duration=12 -c:v wmv2 -b:v 2M -g 50 -an"},
  });
  decode_race::DecodeRace race(argc, argv);
  race.header();
  for (const auto& path : files) {
    asf_race::FileStreams f;
    if (!asf_race::load(path, f)) continue;
    for (size_t i = 0; i < f.video.size(); ++i) {
      const auto& s = f.video[i];
      const auto& objects = f.video_objects[i];
      if (objects.empty() || !wmv::WmvVideoDecoder::open(s)) continue;  // WMV1 has no native decoder
      race.run({f.name, "video " + asf_race::fourcc_text(s.fourcc), [&] { return decode_ours(s, objects); },
                [&] { return asf_race::lavc_video(s, objects); }});
    }
  }
  return race.report();
}
