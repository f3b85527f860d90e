// The ASF reader's media objects against ffprobe -show_packets, for every
// stream of every sample file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "asf/asf_demuxer.hpp"
#include "command_output.hpp"

namespace wmv {
namespace {

namespace fs = std::filesystem;

// One media object reduced to what both readers report. The defaulted equality compares all three
// fields, so payloads are checked by length and not byte by byte.
struct Obj {
  uint32_t pts;
  size_t size;
  bool key;
  bool operator==(const Obj&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Obj& o) {
  return os << "{pts " << o.pts << ", size " << o.size << ", key " << o.key << "}";
}

// Both readers' objects are gathered per stream and then compared in order. Missing media or a
// missing ffprobe skips the test, while a file the demuxer cannot open fails it.
TEST(AsfAgainstFfprobe, MediaObjectsMatchForEverySampleFile) {
  const fs::path dir = fs::path(VELK_SHARED_DIR) / "media" / "asf";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no sample media at " << dir;
  if (!test::have_tool("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path path = entry.path();
    SCOPED_TRACE(path.filename().string());
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    MemoryByteSource src(bytes);
    auto demux = AsfDemuxer::open(src);
    ASSERT_TRUE(demux) << demux.error().message();
    ++files;

    // ffprobe numbers streams in Stream Properties order; ours are split by kind.
    std::string streams = test::command_text(
        "ffprobe -v error -show_entries stream=index,codec_type -of csv=p=0 '" + path.string() + "'");
    // Pairs the nth audio or video line with the nth header entry of that kind, so the two
    // numberings need not agree.
    std::map<int, uint8_t> index_to_number;
    size_t next_audio = 0, next_video = 0;
    std::istringstream ss(streams);
    for (std::string line; std::getline(ss, line);) {
      // stoi stops at the comma: "1,video" gives 1.
      int idx = std::stoi(line);
      const auto& h = demux->header();
      if (line.find("audio") != std::string::npos && next_audio < h.audio_streams.size())
        index_to_number[idx] = h.audio_streams[next_audio++].stream_number;
      else if (line.find("video") != std::string::npos && next_video < h.video_streams.size())
        index_to_number[idx] = h.video_streams[next_video++].stream_number;
    }

    // Keyed by stream number, so interleaving between streams does not matter but order within a
    // stream does.
    std::map<uint8_t, std::vector<Obj>> want, got;
    std::string packets = test::command_text(
        "ffprobe -v error -show_entries packet=stream_index,pts,dts,size,flags -of csv=p=0 '" +
        path.string() + "'");
    std::istringstream ps(packets);
    for (std::string line; std::getline(ps, line);) {
      // stream_index,pts,dts,size,flags; VC-1 Advanced packets carry only a dts.
      std::vector<std::string> f;
      std::istringstream ls(line);
      for (std::string cell; std::getline(ls, cell, ',');) f.push_back(cell);
      if (f.size() < 5) continue;
      // For example, "1,N/A,3000,512,K__" becomes pts 3000, size 512, key true.
      const std::string& t = f[1] != "N/A" ? f[1] : f[2];
      want[index_to_number.at(std::stoi(f[0]))].push_back(
          {static_cast<uint32_t>(std::stol(t)), std::stoul(f[3]), f[4][0] == 'K'});
    }
    // Without this, empty ffprobe output would leave nothing to compare and the file would pass.
    ASSERT_FALSE(want.empty());

    for (;;) {
      auto objs = demux->read_packet(src);
      if (!objs) {
        EXPECT_EQ(objs.error().kind(), WmvError::Kind::EndOfStream) << objs.error().message();
        break;
      }
      // One packet can add several objects, to different streams.
      for (auto& o : *objs) got[o.stream_number].push_back({o.pts_ms, o.data.size(), o.key_frame});
    }
    for (const auto& [number, list] : want) {
      SCOPED_TRACE("stream " + std::to_string(number));
      // A stream the demuxer never delivered gets an empty list here and fails on size. Equal
      // sizes also keep the indexing below in range.
      ASSERT_EQ(got[number].size(), list.size());
      for (size_t i = 0; i < list.size(); ++i) ASSERT_EQ(got[number][i], list[i]) << "object " << i;
    }
  }
  // Catches a directory that exists but is empty.
  EXPECT_GE(files, 1);
}

}  // namespace
}  // namespace wmv
