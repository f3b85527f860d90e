// Test helper: decodes the WMA Pro stream of an ASF file in memory with WmaProDecoder.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "asf/asf_demuxer.hpp"
#include "wma/pro/decoder.hpp"

namespace wmv::wmapro_test {

// A path that can't be opened gives an empty vector, the same result as an empty file, so a caller
// needs only `empty()` to detect absent media.
inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The media objects of the first WMA Pro stream, in file order.
struct ProStreamObjects {
  AsfAudioStream stream;
  std::vector<AsfPayload> objects;
};

// Takes the first stream with the WMA Pro tag and walks all packets once, keeping only payloads
// that carry its stream number. A file without such a stream is an error, not an empty result.
inline WmvResult<ProStreamObjects> read_pro_stream(const std::vector<std::uint8_t>& file) {
  MemoryByteSource source(file);
  AsfDemuxer demux = WMV_TRY(AsfDemuxer::open(source));
  ProStreamObjects out;
  bool found = false;
  for (const AsfAudioStream& s : demux.header().audio_streams) {
    if (s.format_tag == kWmaProFormatTag) {
      out.stream = s;
      found = true;
      break;
    }
  }
  if (!found) return invalid_data("no WMA Pro stream");
  for (;;) {
    auto packet = demux.read_packet(source);
    if (!packet) {
      // End of stream is the normal way out of the loop. Any other read error is returned, and the
      // objects gathered so far are dropped with it.
      if (packet.error().kind() == WmvError::Kind::EndOfStream) break;
      return std::unexpected(packet.error());
    }
    for (AsfPayload& p : *packet)
      if (p.stream_number == out.stream.stream_number) out.objects.push_back(std::move(p));
  }
  return out;
}

// `pts` has one entry per piece of audio returned, not per object, so it can be shorter than the
// object list.
struct DecodeRun {
  std::vector<float> samples;  // interleaved, flush tail included
  std::vector<std::uint32_t> pts;
  unsigned channels = 0;
  std::uint32_t sample_rate = 0;
};

// Decodes every object and the flush with `decoder`.
inline WmvResult<DecodeRun> decode_all(WmaProDecoder& decoder, const ProStreamObjects& objects) {
  DecodeRun run;
  run.channels = decoder.num_channels();
  run.sample_rate = decoder.config().sample_rate;
  // A decode call may succeed without giving audio. Such a call adds neither samples nor a
  // timestamp.
  auto take = [&](std::optional<DecodedAudio>& audio) {
    if (!audio) return;
    run.samples.insert(run.samples.end(), audio->samples.begin(), audio->samples.end());
    run.pts.push_back(audio->pts);
  };
  for (const AsfPayload& p : objects.objects) {
    auto audio = WMV_TRY(decoder.decode_packet(p.data, p.pts_ms));
    take(audio);
  }
  // The empty packet is the flush. It has to follow the last object, because its audio is appended
  // as the end of the run.
  auto tail = WMV_TRY(decoder.decode_packet({}, 0));
  take(tail);
  return run;
}

inline std::string silence2_path() { return std::string(VELK_SHARED_DIR) + "/media/asf/silence-2.wma"; }

}  // namespace wmv::wmapro_test
