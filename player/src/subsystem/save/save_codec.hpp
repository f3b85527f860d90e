// The save encoding of whole records, driven by each record's field list.
//
// A record takes part by declaring its fields once, in their saved order:
//
//   VELK_SAVE_FIELDS(ColorItem, r.r, r.g, r.b, r.a)
//
// (`r` names the record inside the list). From that one list come its encoded
// size, its writer and its reader, so the three can never disagree. A field is
// encoded by its C++ type:
//
//   uint8_t/int8_t, bool, uint16_t/int16_t, uint32_t/int32_t, uint64_t, float
//   std::string (text), char32_t (char), Variant (script value)
//   std::vector<T> (list), std::optional<T>, std::map/unordered_map<K, V>
//   enum_field<N>(byte) (an enumeration of N variants kept in a byte)
//   another record (in place)
//
// Encoding sizes the record first and writes it into one buffer of exactly that
// size (or into a larger one sized for it, such as a whole slot file). Decoding
// either yields the whole record or fails; it never reserves more than
// kMaxPreallocBytes for a count read from the input.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "script/byte_io.hpp"
#include "script/variant.hpp"
#include "utils/error.hpp"

namespace velk {

// An enumeration of `Count` payload-free variants, held in memory as a byte and
// saved as its u32 variant index.
template <typename T, uint32_t Count>
struct EnumField {
  T& value;
};
template <uint32_t Count, typename T>
EnumField<T, Count> enum_field(T& value) {
  return {value};
}

#define VELK_SAVE_FIELDS(Type, ...)        \
  template <typename F>                    \
  void save_fields(Type& r, F&& f) {       \
    f(__VA_ARGS__);                        \
  }                                        \
  template <typename F>                    \
  void save_fields(const Type& r, F&& f) { \
    f(__VA_ARGS__);                        \
  }

template <typename T>
concept SaveRecord = requires(const T& t) {
  save_fields(t, [](const auto&...) {});
};

namespace save_codec {

template <typename T>
concept Scalar = std::same_as<T, uint8_t> || std::same_as<T, int8_t> || std::same_as<T, uint16_t> ||
    std::same_as<T, int16_t> || std::same_as<T, uint32_t> || std::same_as<T, int32_t> ||
    std::same_as<T, uint64_t> || std::same_as<T, float>;

// The "expected" part of an enumeration index failure.
template <uint32_t Count>
std::string expected_range() {
  return fmt::format("variant index 0 <= i < {}", Count);
}

// [SECTION] Size

template <Scalar T>
size_t size_of(const T&) {
  return sizeof(T);
}
inline size_t size_of(const bool&) { return 1; }
inline size_t size_of(const char32_t& c) { return char_width(c); }
inline size_t size_of(const std::string& s) { return 8 + s.size(); }
inline size_t size_of(const Variant& v) { return v.serialized_size(); }
template <typename T, uint32_t N>
size_t size_of(const EnumField<T, N>&) {
  return 4;
}
template <typename T>
size_t size_of(const std::vector<T>& list);
template <typename T>
size_t size_of(const std::optional<T>& value);
template <typename M>
requires requires { typename M::mapped_type; }
size_t size_of(const M& map);
template <SaveRecord R>
size_t size_of(const R& record);

template <typename T>
size_t size_of(const std::vector<T>& list) {
  if constexpr (Scalar<T>) {
    return 8 + list.size() * sizeof(T);
  } else {
    size_t n = 8;
    for (const T& element : list) n += size_of(element);
    return n;
  }
}
template <typename T>
size_t size_of(const std::optional<T>& value) {
  return 1 + (value ? size_of(*value) : 0);
}
template <typename M>
requires requires { typename M::mapped_type; }
size_t size_of(const M& map) {
  size_t n = 8;
  for (const auto& [key, value] : map) n += size_of(key) + size_of(value);
  return n;
}
template <SaveRecord R>
size_t size_of(const R& record) {
  size_t n = 0;
  save_fields(record, [&](const auto&... fields) { n = (size_t{0} + ... + size_of(fields)); });
  return n;
}

// [SECTION] Write
//
// Into memory sized by size_of: plain stores, no growth and no checks.

template <Scalar T>
void write(SizedWriter& out, const T& v) {
  out.bytes(&v, sizeof(T));
}
inline void write(SizedWriter& out, const bool& v) { out.boolean(v); }
inline void write(SizedWriter& out, const char32_t& c) { out.character(c); }
inline void write(SizedWriter& out, const std::string& s) { out.text(s); }
inline void write(SizedWriter& out, const Variant& v) { v.serialize(out); }
template <typename T, uint32_t N>
void write(SizedWriter& out, const EnumField<T, N>& e) {
  out.u32(static_cast<uint32_t>(e.value));
}
template <typename T>
void write(SizedWriter& out, const std::vector<T>& list);
template <typename T>
void write(SizedWriter& out, const std::optional<T>& value);
template <typename M>
requires requires { typename M::mapped_type; }
void write(SizedWriter& out, const M& map);
template <SaveRecord R>
void write(SizedWriter& out, const R& record);

template <typename T>
void write(SizedWriter& out, const std::vector<T>& list) {
  out.u64(list.size());
  if constexpr (Scalar<T>) {
    out.bytes(list.data(), list.size() * sizeof(T));  // little-endian host
  } else {
    for (const T& element : list) write(out, element);
  }
}
template <typename T>
void write(SizedWriter& out, const std::optional<T>& value) {
  out.u8(value ? 1 : 0);
  if (value) write(out, *value);
}
template <typename M>
requires requires { typename M::mapped_type; }
void write(SizedWriter& out, const M& map) {
  out.u64(map.size());
  for (const auto& [key, value] : map) {
    write(out, key);
    write(out, value);
  }
}
template <SaveRecord R>
void write(SizedWriter& out, const R& record) {
  save_fields(record, [&](const auto&... fields) { (write(out, fields), ...); });
}

// [SECTION] Read

template <Scalar T>
Result<void> read(ByteReader& in, T& v) {
  if (!in.take(&v, sizeof(T))) return ByteReader::end_of_input();
  return {};
}
inline Result<void> read(ByteReader& in, bool& v) {
  v = VELK_TRY(in.boolean());
  return {};
}
inline Result<void> read(ByteReader& in, char32_t& c) {
  c = VELK_TRY(in.character());
  return {};
}
inline Result<void> read(ByteReader& in, std::string& s) {
  s = VELK_TRY(in.string());
  return {};
}
inline Result<void> read(ByteReader& in, Variant& v) {
  v = VELK_TRY(Variant::deserialize(in));
  return {};
}
template <typename T, uint32_t N>
Result<void> read(ByteReader& in, EnumField<T, N> e) {
  e.value = static_cast<T>(VELK_TRY(in.variant_index(N, expected_range<N>())));
  return {};
}
template <typename T>
Result<void> read(ByteReader& in, std::vector<T>& list);
template <typename T>
Result<void> read(ByteReader& in, std::optional<T>& value);
template <typename M>
requires requires { typename M::mapped_type; }
Result<void> read(ByteReader& in, M& map);
template <SaveRecord R>
Result<void> read(ByteReader& in, R& record);

template <typename T>
Result<void> read(ByteReader& in, std::vector<T>& list) {
  uint64_t count = VELK_TRY(in.u64());
  list.clear();
  if constexpr (Scalar<T>) {
    // The whole run is there or the list fails at the first missing element.
    if (count > in.remaining() / sizeof(T)) return ByteReader::end_of_input();
    list.resize(count);
    in.take(list.data(), count * sizeof(T));
  } else {
    list.reserve(std::min<uint64_t>(count, kMaxPreallocBytes / sizeof(T)));
    for (uint64_t i = 0; i < count; ++i) {
      T element{};
      VELK_TRY_VOID(read(in, element));
      list.push_back(std::move(element));
    }
  }
  return {};
}
template <typename T>
Result<void> read(ByteReader& in, std::optional<T>& value) {
  if (!VELK_TRY(in.option_tag())) {
    value.reset();
    return {};
  }
  T inner{};
  VELK_TRY_VOID(read(in, inner));
  value = std::move(inner);
  return {};
}
template <typename M>
requires requires { typename M::mapped_type; }
Result<void> read(ByteReader& in, M& map) {
  uint64_t count = VELK_TRY(in.u64());
  map.clear();
  for (uint64_t i = 0; i < count; ++i) {
    typename M::key_type key{};
    typename M::mapped_type value{};
    VELK_TRY_VOID(read(in, key));
    VELK_TRY_VOID(read(in, value));
    map.insert_or_assign(std::move(key), std::move(value));  // a repeated key: the later entry wins
  }
  return {};
}
template <SaveRecord R>
Result<void> read(ByteReader& in, R& record) {
  Result<void> status;
  save_fields(record, [&](auto&&... fields) { (void)((status = read(in, fields)).has_value() && ...); });
  return status;
}

}  // namespace save_codec

// [SECTION] Whole records

template <typename T>
size_t encoded_size(const T& value) {
  return save_codec::size_of(value);
}

// Writes the encoded record into memory with room for encoded_size(value)
// bytes; returns the end of what it wrote.
template <typename T>
uint8_t* encode_record_into(uint8_t* at, const T& value) {
  SizedWriter out(at);
  save_codec::write(out, value);
  return out.at();
}

// The encoded record in one buffer of exactly its size.
template <typename T>
std::vector<uint8_t> encode_record(const T& value) {
  std::vector<uint8_t> out(save_codec::size_of(value));
  encode_record_into(out.data(), value);
  return out;
}

// The record from exactly `bytes`: a short input, a malformed field or a byte
// left over fails, and nothing partly decoded is returned.
template <typename T>
Result<T> decode_record(std::span<const uint8_t> bytes) {
  ByteReader in(bytes);
  T value{};
  VELK_TRY_VOID(save_codec::read(in, value));
  VELK_TRY_VOID(in.finish());
  return value;
}

}  // namespace velk
