// Decoder selection and dispatch: which decoder serves a stream, and one call
// per media object for each kind.
//
//   WmvVideoDecoder: Wmv2 (streams tagged WMV1 or WMV2), Wmv3, Wvc1
//   WmaDecoder:      V1V2 (format tags 0x0160, 0x0161), Pro (0x0162)
//
// HOW TO HOOK IN A DECODER (one spot per kind, all in decoder.hpp/.cpp):
//   1. Add the decoder type as an alternative of `Impl` in the class below
//      (replacing its placeholder struct, e.g. `Wmv2Slot` -> your decoder or a
//      unique_ptr to it).
//   2. In decoder.cpp, replace the `unsupported(...)` line of that kind in
//      `open()` with your opener, and add one `if constexpr` arm in
//      `decode()` and `decode_view()` (video) / `decode_packet()` (audio) that
//      forwards to your decode call.
// Kinds whose decoder has not landed return Unsupported from open().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "api/error.hpp"
#include "api/log.hpp"
#include "api/yuv_frame.hpp"
#include "asf/asf_demuxer.hpp"
#include "decoder/vc1_decoder.hpp"
#include "decoder/wmv2_decoder.hpp"
#include "wma/decoded_audio.hpp"
#include "wma/decoder.hpp"
#include "wma/pro/decoder.hpp"

namespace wmv {

enum class VideoKind { Wmv2, Wmv3, Wvc1 };
enum class AudioKind { V1V2, Pro };

// FourCC compared as four upper-cased characters; nothing for other codecs.
std::optional<VideoKind> video_kind_for(uint32_t fourcc);
std::optional<AudioKind> audio_kind_for(uint16_t format_tag);

class WmvVideoDecoder {
 public:
  // Opens the decoder of the stream's kind (width, height, codec-private bytes).
  static WmvResult<WmvVideoDecoder> open(const AsfVideoStream& stream);

  // One media object; nothing when it produced no picture. A `truncated`
  // object (the file ended inside it) decodes as far as its data reaches
  // (VC-1) or fails with the decoder's error.
  WmvResult<std::optional<YuvFrame>> decode(std::span<const uint8_t> data, bool key_frame, uint32_t pts_ms,
                                            bool truncated = false);

  // At the end of the stream: the picture a decoder held back for display
  // order (VC-1 streams with B pictures), if any.
  std::optional<YuvFrame> flush();

  // The same pictures as `decode` and `flush`, read where the decoder keeps
  // them, without a copy: valid until the next call on this decoder.
  WmvResult<std::optional<YuvView>> decode_view(std::span<const uint8_t> data, bool key_frame,
                                                uint32_t pts_ms, bool truncated = false);
  std::optional<YuvView> flush_view();

  // Where the decoder's diagnostics go (nowhere until set).
  void set_log_sink(WmvLogSink sink);

  VideoKind kind() const { return kind_; }

 private:
  using Impl = std::variant<Wmv2Decoder, Vc1Decoder>;

  WmvVideoDecoder(VideoKind kind, Impl impl) : kind_(kind), impl_(std::move(impl)) {}
  VideoKind kind_;
  Impl impl_;
};

class WmaDecoder {
 public:
  static WmvResult<WmaDecoder> open(const AsfAudioStream& stream);

  // One media object with its presentation time; empty bytes flush.
  WmvResult<std::optional<DecodedAudio>> decode_packet(std::span<const uint8_t> data, uint32_t pts_ms);

  AudioKind kind() const { return kind_; }

 private:
  using Impl = std::variant<std::unique_ptr<WmaV1V2Decoder>, std::unique_ptr<WmaProDecoder>>;

  WmaDecoder(AudioKind kind, Impl impl) : kind_(kind), impl_(std::move(impl)) {}
  AudioKind kind_;
  Impl impl_;
};

}  // namespace wmv
