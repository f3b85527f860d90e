// The MP4 and H.264 decoding front end, over FFmpeg's libraries: reading a
// file's H.264 decoder configuration, and a decode thread of its own that
// sends RGBA pictures at their own size, with times in microseconds, over a
// frame channel. Releasing the front end stops the thread and joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "subsystem/resources/videoplayer/movie_frame.hpp"
#include "utils/error.hpp"

namespace velk {

// Pictures larger than this on either side are refused before any allocation.
inline constexpr std::uint32_t kMp4MaxSide = 4096;

struct Mp4FrontEndOptions {
  std::size_t channel_frames = 8;  // pictures the channel holds
  int decoder_threads = 6;         // libavcodec's threads for the H.264 decoder
  int max_bad_packets = 16;        // packets in a row that fail to decode before the thread gives up
  int config_probe_packets = 64;   // packets read to find the first video sample for the configuration
  bool drain_at_end = true;        // hand out the pictures the decoder holds back at the end
};

// The H.264 track's decoder parameters.
struct Mp4DecoderConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t nal_length_size = 4;            // 0 for an Annex B stream
  std::vector<std::vector<std::uint8_t>> sps;  // sequence parameter sets
  std::vector<std::vector<std::uint8_t>> pps;  // picture parameter sets
};

// Reads the MP4 header, selects the H.264 track and reads its decoder
// configuration (avcC); without a usable avcC, the parameter sets are taken
// from the track's first sample.
Result<Mp4DecoderConfig> read_mp4_decoder_config(const std::filesystem::path& path,
                                                 const Mp4FrontEndOptions& options = {});

// Parses an avcC record (ISO/IEC 14496-15 AVCDecoderConfigurationRecord).
std::optional<Mp4DecoderConfig> parse_avcc(std::span<const std::uint8_t> avcc);

class Mp4FrontEnd {
 public:
  // Starts the decode thread on the file.
  static Result<std::unique_ptr<Mp4FrontEnd>> start(std::filesystem::path path, Mp4DecoderConfig config,
                                                    Mp4FrontEndOptions options = {});
  ~Mp4FrontEnd();
  Mp4FrontEnd(const Mp4FrontEnd&) = delete;
  Mp4FrontEnd& operator=(const Mp4FrontEnd&) = delete;

  // Never waits.
  TryRecv try_receive(std::optional<MovieFrame>& out) { return receiver_->try_recv(out); }
  // Waits for a picture until `deadline`.
  TryRecv receive_until(std::optional<MovieFrame>& out, std::chrono::steady_clock::time_point deadline) {
    return receiver_->recv_until(out, deadline);
  }
  // The decode thread has stopped (its pictures may still wait in the channel).
  bool finished() const { return state_->finished.load(); }
  // Asks the decode thread to stop soon.
  void stop() { state_->control.stop(); }
  const Mp4DecoderConfig& config() const { return config_; }

  struct State {
    DecodeControl control;
    std::atomic<bool> finished{false};
  };

 private:
  Mp4FrontEnd(std::optional<FrameReceiver> receiver, std::shared_ptr<State> state, Mp4DecoderConfig config)
      : receiver_(std::move(receiver)), state_(std::move(state)), config_(std::move(config)) {}

  std::optional<FrameReceiver> receiver_;
  std::shared_ptr<State> state_;
  Mp4DecoderConfig config_;
  std::thread thread_;
};

}  // namespace velk
