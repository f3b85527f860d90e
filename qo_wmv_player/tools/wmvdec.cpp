// wmvdec: inspects an ASF file and decodes its streams to raw files.
//
//   wmvdec info FILE                       streams and every media object
//   wmvdec audio FILE OUT [--s16] [--stream N]
//                                          first WMA stream (or stream N) to raw
//                                          interleaved f32le (default) or s16le
//   wmvdec video FILE OUT [--stream N]     first WMV stream (or stream N) to raw
//                                          yuv420p, one picture per decoded object
//
// Each command is one entry of kCommands; a video command (raw YUV output)
// plugs in the same way, reusing open_file() and for_each_object().
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "api/decoder.hpp"
#include "api/media_object_assembler.hpp"
#include "asf/asf_demuxer.hpp"

namespace {

using namespace wmv;

// Filled by open_file(). for_each_object() dereferences source and demux without testing them, so
// it may run only after open_file() has returned true.
struct OpenFile {
  std::vector<uint8_t> bytes;
  std::unique_ptr<MemoryByteSource> source;
  std::optional<AsfDemuxer> demux;
};

// "-" is standard output; anything else a file created for writing.
FILE* open_output(const std::string& path) {
  // The caller closes the result, except when it is stdout.
  FILE* out = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
  if (!out) std::cerr << "wmvdec: cannot write " << path << "\n";
  return out;
}

// Reads the whole file into memory and opens the demuxer on it. On failure the message is already
// printed, so callers just return 1.
bool open_file(const std::string& path, OpenFile& f) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "wmvdec: cannot open " << path << "\n";
    return false;
  }
  f.bytes.assign(std::istreambuf_iterator<char>(in), {});
  f.source = std::make_unique<MemoryByteSource>(f.bytes);
  auto d = AsfDemuxer::open(*f.source);
  if (!d) {
    std::cerr << "wmvdec: " << path << ": " << d.error().message() << "\n";
    return false;
  }
  f.demux.emplace(std::move(*d));
  return true;
}

// Calls `fn` for every complete media object, in file order, through the
// assembler, and for what arrived of an object the file ends inside (with a
// note); returns false on a reader error other than the end of stream.
bool for_each_object(OpenFile& f, const std::function<void(uint8_t, AsfMediaObject&&, uint32_t)>& fn) {
  // One assembler serves the whole run, because the payloads of one object may be spread over
  // several packets.
  MediaObjectAssembler assembler;
  for (;;) {
    auto objs = f.demux->read_packet(*f.source);
    if (!objs) {
      // Running out of packets is the normal way out of the loop and counts as success.
      if (objs.error().kind() == WmvError::Kind::EndOfStream) return true;
      std::cerr << "wmvdec: " << objs.error().message() << "\n";
      return false;
    }
    for (auto& p : *objs) {
      // Both numbers are copied first, because push() takes the payload by move.
      const uint8_t stream = p.stream_number;
      const uint32_t number = p.media_object_number;
      auto obj = assembler.push(std::move(p));
      if (!obj) continue;
      // A truncated object is reported but still handed on; the callback decides what to do with
      // it.
      if (obj->truncated) {
        std::cerr << "wmvdec: the file ends inside media object " << number << " of stream "
                  << unsigned(stream) << " (" << obj->data.size() << " bytes arrived)\n";
      }
      fn(stream, std::move(*obj), number);
    }
  }
}

// Takes the lowest byte first, so 0x32564D57 gives "WMV2". Bytes outside printable ASCII become
// '?', which keeps control characters out of the listing.
std::string fourcc_text(uint32_t f) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>(f >> (8 * i));
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

int cmd_info(const std::vector<std::string>& args) {
  if (args.size() != 1) return 2;
  OpenFile f;
  if (!open_file(args[0], f)) return 1;
  const AsfHeader& h = f.demux->header();
  // The temporary string behind c_str() lives until the printf call ends, so the pointer stays
  // valid while it is used.
  std::printf("packets: size %u (min %u), count %llu, preroll %u ms, duration %s ms\n", h.max_packet_size,
              h.min_packet_size, static_cast<unsigned long long>(h.packet_count), h.preroll_ms,
              h.duration_ms ? std::to_string(*h.duration_ms).c_str() : "unknown");
  for (const auto& v : h.video_streams)
    std::printf("stream %u: video %s %ux%u, %zu bytes codec data\n", v.stream_number,
                fourcc_text(v.fourcc).c_str(), v.width, v.height, v.codec_private.size());
  for (const auto& a : h.audio_streams)
    std::printf(
        "stream %u: audio tag 0x%04x, %u ch, %u Hz, %u bit/s, block_align %u, %zu bytes codec data, spread "
        "%u/%u/%u\n",
        a.stream_number, a.format_tag, a.channels, a.sample_rate, a.bit_rate, a.block_align,
        a.codec_private.size(), a.spread.span, a.spread.virtual_packet_len, a.spread.virtual_chunk_len);
  for (const auto& a : h.audio_streams) {
    std::printf("stream %u codec data:", a.stream_number);
    for (uint8_t b : a.codec_private) std::printf(" %02x", b);
    std::printf("\n");
  }
  // Objects are listed without a filter on the stream, so those of streams the other commands
  // cannot decode show up too.
  bool ok = for_each_object(f, [](uint8_t stream, AsfMediaObject&& o, uint32_t number) {
    std::printf("object stream %u number %u pts %u size %zu%s%s\n", stream, number, o.pts_ms, o.data.size(),
                o.key_frame ? " key" : "", o.truncated ? " truncated" : "");
  });
  return ok ? 0 : 1;
}

// Picks a stream, opens its decoder and then the output, feeds the stream's objects to the decoder
// in file order, and finally drains it. Decode errors are counted and skipped, so one bad object
// does not end the output.
int cmd_audio(const std::vector<std::string>& args) {
  std::vector<std::string> pos;
  bool s16 = false;
  // Negative means that no --stream was given.
  int want_stream = -1;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--s16")
      s16 = true;
    else if (args[i] == "--stream" && i + 1 < args.size())
      want_stream = std::stoi(args[++i]);
    else
      pos.push_back(args[i]);
  }
  // A trailing --stream without a value lands in pos too: "a.wmv out.raw --stream" leaves three
  // entries and ends in the usage text.
  if (pos.size() != 2) return 2;
  OpenFile f;
  if (!open_file(pos[0], f)) return 1;
  // Points into the header held by f.demux, so f has to stay open and unchanged while stream is in
  // use.
  const AsfAudioStream* stream = nullptr;
  for (const auto& a : f.demux->header().audio_streams) {
    // An explicit number matches on the number alone, whatever the format tag; WmaDecoder::open()
    // then accepts or rejects the stream. Without one, the first stream with a known WMA tag wins.
    if (want_stream >= 0 ? a.stream_number == want_stream : audio_kind_for(a.format_tag).has_value()) {
      stream = &a;
      break;
    }
  }
  if (!stream) {
    std::cerr << "wmvdec: no WMA audio stream\n";
    return 1;
  }
  auto dec = WmaDecoder::open(*stream);
  if (!dec) {
    std::cerr << "wmvdec: " << dec.error().message() << "\n";
    return 1;
  }
  // Opened only once the decoder exists, so a file that cannot be decoded does not empty an
  // existing output file.
  FILE* out = open_output(pos[1]);
  if (!out) return 1;
  size_t errors = 0;
  uint64_t frames = 0;
  unsigned out_channels = stream->channels;  // WMA Pro may decode fewer (speaker mask)
  auto write = [&](const DecodedAudio& a) {
    // Guards the division below against a block without channels.
    if (a.channels == 0) return;
    out_channels = a.channels;
    // Samples are interleaved, so 4096 samples in 2 channels count as 2048 frames.
    frames += a.samples.size() / a.channels;
    if (!s16) {
      std::fwrite(a.samples.data(), sizeof(float), a.samples.size(), out);
      return;
    }
    std::vector<int16_t> pcm(a.samples.size());
    for (size_t i = 0; i < pcm.size(); ++i) {
      float v = a.samples[i] * 32768.0f;
      // Full scale 1.0 scales to 32768, one more than int16_t holds, and is clamped to 32767. NaN
      // needs its own test: fmax ignores a NaN operand, so it would otherwise come out as -32768,
      // a loud click instead of silence.
      v = std::isnan(v) ? 0.0f : std::fmin(std::fmax(v, -32768.0f), 32767.0f);
      pcm[i] = static_cast<int16_t>(std::lrintf(v));
    }
    std::fwrite(pcm.data(), sizeof(int16_t), pcm.size(), out);
  };
  uint32_t last_pts = 0;
  bool ok = for_each_object(f, [&](uint8_t number, AsfMediaObject&& o, uint32_t) {
    // Here number is the stream number, not the media object number.
    if (number != stream->stream_number) return;
    last_pts = o.pts_ms;
    auto r = dec->decode_packet(o.data, o.pts_ms);
    if (!r) {
      ++errors;
      std::cerr << "wmvdec: " << r.error().message() << "\n";
    } else if (*r) {
      write(**r);
    }
  });
  // An empty packet asks the decoder for audio it still holds after the last object. It must come
  // before the file is closed; an error here is not counted.
  if (auto tail = dec->decode_packet({}, last_pts); tail && *tail) write(**tail);
  if (out != stdout) std::fclose(out);
  // The summary goes to stderr so that it does not mix with samples written to stdout.
  std::cerr << "wmvdec: " << frames << " sample frames, " << out_channels << " ch, " << stream->sample_rate
            << " Hz, " << errors << " errors\n";
  // The exit status reflects reading the file; decode errors appear only in the summary.
  return ok ? 0 : 1;
}

// Follows the same steps as cmd_audio(), but the first decode error ends the output and makes the
// command return 1.
int cmd_video(const std::vector<std::string>& args) {
  std::vector<std::string> pos;
  int want_stream = -1;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--stream" && i + 1 < args.size())
      want_stream = std::stoi(args[++i]);
    else
      pos.push_back(args[i]);
  }
  if (pos.size() != 2) return 2;
  OpenFile f;
  if (!open_file(pos[0], f)) return 1;
  const AsfVideoStream* stream = nullptr;
  for (const auto& v : f.demux->header().video_streams) {
    // As for audio, an explicit number bypasses the fourcc test and leaves the decision to the
    // decoder's open().
    if (want_stream >= 0 ? v.stream_number == want_stream : video_kind_for(v.fourcc).has_value()) {
      stream = &v;
      break;
    }
  }
  if (!stream) {
    std::cerr << "wmvdec: no WMV video stream\n";
    return 1;
  }
  auto dec = WmvVideoDecoder::open(*stream);
  if (!dec) {
    std::cerr << "wmvdec: " << dec.error().message() << "\n";
    return 1;
  }
  dec->set_log_sink([](const WmvLogRecord& r) {
    if (r.level == WmvLogLevel::Warn) std::cerr << "wmvdec: " << r.message << "\n";
  });
  FILE* out = open_output(pos[1]);
  if (!out) return 1;
  uint64_t pictures = 0;
  bool failed = false;
  auto write_picture = [&](const YuvFrame& p) {
    // Chroma planes are halved in both directions, rounding down: 208x160 gives 33280 luma bytes
    // and 8320 for each chroma plane.
    const size_t chroma = static_cast<size_t>(p.width / 2) * (p.height / 2);
    std::fwrite(p.y.data(), 1, static_cast<size_t>(p.width) * p.height, out);
    std::fwrite(p.u.data(), 1, chroma, out);
    std::fwrite(p.v.data(), 1, chroma, out);
    ++pictures;
  };
  bool ok = for_each_object(f, [&](uint8_t number, AsfMediaObject&& o, uint32_t) {
    // After a failure the rest of the file is still read, but its objects are dropped here.
    if (failed || number != stream->stream_number) return;
    auto r = dec->decode(o.data, o.key_frame, o.pts_ms, o.truncated);
    if (!r) {
      // As in movie playback, the first error ends the stream's decoding.
      failed = true;
      std::cerr << "wmvdec: " << r.error().message() << "\n";
      return;
    }
    // Success without a picture is not an error; the decoder has nothing to show for this object
    // yet.
    if (!*r) return;
    write_picture(**r);
  });
  // The picture a decoder held back for display order comes last.
  if (!failed) {
    if (auto last = dec->flush()) write_picture(*last);
  }
  if (out != stdout) std::fclose(out);
  std::cerr << "wmvdec: " << pictures << " pictures, " << stream->width << "x" << stream->height
            << " yuv420p\n";
  return ok && !failed ? 0 : 1;
}

// run() gets the arguments after the command name and returns the exit status; 2 is reserved for
// wrong arguments and makes main() print the usage text.
struct Command {
  const char* name;
  const char* usage;
  int (*run)(const std::vector<std::string>&);
};

// Both the dispatch in main() and the usage text walk this table, so a new command needs just one
// entry here.
constexpr Command kCommands[] = {
    {"info", "info FILE", cmd_info},
    {"audio", "audio FILE OUT|- [--s16] [--stream N]", cmd_audio},
    {"video", "video FILE OUT|- [--stream N]", cmd_video},
};

int usage() {
  std::cerr << "usage:\n";
  for (const auto& c : kCommands) std::cerr << "  wmvdec " << c.usage << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // Skips the program and command names; with argc == 2 the range is empty.
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const auto& c : kCommands) {
    if (std::strcmp(argv[1], c.name) == 0) {
      int rc = c.run(args);
      return rc == 2 ? usage() : rc;
    }
  }
  return usage();
}
