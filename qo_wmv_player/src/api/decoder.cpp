// Decoder selection and dispatch (see decoder.hpp for where new decoders hook in).
#include "api/decoder.hpp"

#include <cctype>
#include <type_traits>

namespace wmv {

// The FourCC holds its first character in the lowest byte, so 0x32564D57 unpacks to 'W', 'M', 'V',
// '2'.
std::optional<VideoKind> video_kind_for(uint32_t fourcc) {
  char c[4];
  // Shifting by 8 * i and narrowing to unsigned char picks out byte i. The unsigned type also
  // matters to std::toupper, whose behaviour is undefined for negative values other than EOF,
  // which bytes of 0x80 and up could become as plain char.
  for (int i = 0; i < 4; ++i)
    c[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(fourcc >> (8 * i))));
  if (c[0] != 'W') return std::nullopt;
  // WMV1 gets a kind here although open() refuses it, so a returned kind does not promise that the
  // stream can be opened.
  if (c[1] == 'M' && c[2] == 'V' && (c[3] == '1' || c[3] == '2')) return VideoKind::Wmv2;
  if (c[1] == 'M' && c[2] == 'V' && c[3] == '3') return VideoKind::Wmv3;
  if (c[1] == 'V' && c[2] == 'C' && c[3] == '1') return VideoKind::Wvc1;
  return std::nullopt;
}

std::optional<AudioKind> audio_kind_for(uint16_t format_tag) {
  if (format_tag == 0x0160 || format_tag == 0x0161) return AudioKind::V1V2;
  if (format_tag == 0x0162) return AudioKind::Pro;
  return std::nullopt;
}

// [SECTION] Video
WmvResult<WmvVideoDecoder> WmvVideoDecoder::open(const AsfVideoStream& stream) {
  auto kind = video_kind_for(stream.fourcc);
  if (!kind) return unsupported("no decoder for this video FourCC");
  switch (*kind) {
    case VideoKind::Wmv2:
      // WMV1 pictures have a syntax of their own that the WMV2 decoder does not read.
      if (std::toupper(static_cast<unsigned char>(stream.fourcc >> 24)) == '1')
        return unsupported("WMV1 video is not implemented by the native decoder");
      // WMV_TRY returns the decoder's own error from open(), so a WmvVideoDecoder exists only
      // around a decoder that opened.
      return WmvVideoDecoder(VideoKind::Wmv2,
                             WMV_TRY(Wmv2Decoder::open(stream.width, stream.height, stream.codec_private)));
    case VideoKind::Wmv3:
      return WmvVideoDecoder(
          VideoKind::Wmv3, WMV_TRY(Vc1Decoder::open_wmv3(stream.width, stream.height, stream.codec_private)));
    case VideoKind::Wvc1:
      return WmvVideoDecoder(
          VideoKind::Wvc1, WMV_TRY(Vc1Decoder::open_wvc1(stream.width, stream.height, stream.codec_private)));
  }
  // Reached only if the kind matches no case; a new enumerator without a case ends here as
  // Unsupported.
  return unsupported("no decoder for this video FourCC");
}

WmvResult<std::optional<YuvFrame>> WmvVideoDecoder::decode(std::span<const uint8_t> data, bool key_frame,
                                                           uint32_t pts_ms, bool truncated) {
  (void)data;
  (void)key_frame;
  (void)pts_ms;
  // The lambda is instantiated once per alternative of Impl, and if constexpr drops the arms of
  // the other types. A plain if would have to compile the four-argument call for Wmv2Decoder too.
  return std::visit(
      [&](auto& impl) -> WmvResult<std::optional<YuvFrame>> {
        using T = std::decay_t<decltype(impl)>;
        // The WMV2 path drops pts_ms and truncated, so a cut-off object is decoded like a whole
        // one.
        if constexpr (std::is_same_v<T, Wmv2Decoder>) return impl.decode(data, key_frame);
        if constexpr (std::is_same_v<T, Vc1Decoder>) return impl.decode(data, key_frame, pts_ms, truncated);
        (void)sizeof(T);
        // An alternative added to Impl without an arm above still compiles and fails here at run
        // time.
        return unsupported("video decoder is not built in");
      },
      impl_);
}

WmvResult<std::optional<YuvView>> WmvVideoDecoder::decode_view(std::span<const uint8_t> data, bool key_frame,
                                                               uint32_t pts_ms, bool truncated) {
  return std::visit(
      [&](auto& impl) -> WmvResult<std::optional<YuvView>> {
        using T = std::decay_t<decltype(impl)>;
        // These arms have to be kept in step with those in decode(), since nothing at compile time
        // ties the two together.
        if constexpr (std::is_same_v<T, Wmv2Decoder>) return impl.decode_view(data, key_frame);
        if constexpr (std::is_same_v<T, Vc1Decoder>)
          return impl.decode_view(data, key_frame, pts_ms, truncated);
        (void)sizeof(T);
        return unsupported("video decoder is not built in");
      },
      impl_);
}

void WmvVideoDecoder::set_log_sink(WmvLogSink sink) {
  // The WMV2 decoder writes no records.
  if (auto* vc1 = std::get_if<Vc1Decoder>(&impl_)) vc1->set_log_sink(std::move(sink));
}

std::optional<YuvFrame> WmvVideoDecoder::flush() {
  // get_if yields null when the WMV2 decoder is held, so such streams end with no extra picture.
  if (auto* vc1 = std::get_if<Vc1Decoder>(&impl_)) return vc1->flush();
  return std::nullopt;
}

std::optional<YuvView> WmvVideoDecoder::flush_view() {
  if (auto* vc1 = std::get_if<Vc1Decoder>(&impl_)) return vc1->flush_view();
  return std::nullopt;
}

// [SECTION] Audio
WmvResult<WmaDecoder> WmaDecoder::open(const AsfAudioStream& stream) {
  auto kind = audio_kind_for(stream.format_tag);
  if (!kind) return unsupported("no decoder for this audio format tag");
  switch (*kind) {
    case AudioKind::V1V2:
      return WmaDecoder(AudioKind::V1V2, WMV_TRY(WmaV1V2Decoder::create(stream)));
    case AudioKind::Pro:
      // The Pro decoder is created by value and moved to the heap, so both alternatives of Impl
      // are unique_ptrs and one call serves both.
      return WmaDecoder(AudioKind::Pro,
                        std::make_unique<WmaProDecoder>(WMV_TRY(WmaProDecoder::create(stream))));
  }
  return unsupported("no decoder for this audio format tag");
}

WmvResult<std::optional<DecodedAudio>> WmaDecoder::decode_packet(std::span<const uint8_t> data,
                                                                 uint32_t pts_ms) {
  return std::visit(
      [&](auto& impl) -> WmvResult<std::optional<DecodedAudio>> {
        using T = std::decay_t<decltype(impl)>;
        // Unlike the video dispatch, a new alternative stops the build here until it is
        // considered.
        static_assert(std::is_same_v<T, std::unique_ptr<WmaV1V2Decoder>> ||
                      std::is_same_v<T, std::unique_ptr<WmaProDecoder>>);
        // Moving from a WmaDecoder leaves a null pointer in impl_, so a moved-from object must not
        // be called. Empty data is passed on unchanged as the flush request.
        return impl->decode_packet(data, pts_ms);
      },
      impl_);
}

}  // namespace wmv
