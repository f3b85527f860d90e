// libFuzzer target for the pack index reader: the input is a whole pack file.
// Every entry the index yields is opened and read through the Vfs path
// (range check, PackEntryReader), with Shift_JIS name decoding.
//   replay one input: pack_index_fuzz FILE
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "subsystem/resources/vfs.hpp"

namespace {

// A HostFs holding one in-memory pack "fuzz.bin"; open() answers Unsupported
// so the pack is served from memory, as some hosts do.
class OnePackFs final : public velk::HostFs {
 public:
  explicit OnePackFs(std::vector<std::uint8_t> pack) : pack_(std::move(pack)) {}

  velk::StorageResult<std::vector<std::uint8_t>> read(std::string_view path) override {
    if (path != "fuzz.bin") return std::unexpected(velk::StorageErrorKind::NotFound);
    return pack_;
  }
  velk::StorageResult<std::vector<std::uint8_t>> read_limited(std::string_view, std::uint64_t) override {
    return std::unexpected(velk::StorageErrorKind::Unsupported);
  }
  velk::StorageResult<void> write(std::string_view, std::span<const std::uint8_t>) override {
    return std::unexpected(velk::StorageErrorKind::Unsupported);
  }
  bool exists(std::string_view path) override { return path == "fuzz.bin"; }
  velk::StorageResult<void> remove(std::string_view) override {
    return std::unexpected(velk::StorageErrorKind::Unsupported);
  }
  velk::StorageResult<std::vector<std::string>> read_dir(std::string_view path) override {
    if (!path.empty()) return std::unexpected(velk::StorageErrorKind::NotFound);
    return std::vector<std::string>{"fuzz.bin"};
  }
  velk::StorageResult<std::unique_ptr<velk::HostFile>> open(std::string_view) override {
    return std::unexpected(velk::StorageErrorKind::Unsupported);
  }

 private:
  std::vector<std::uint8_t> pack_;
};

constexpr std::size_t kMaxInput = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  // Exact-size heap copy, so a read past the end is caught.
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size]);
  if (size > 0) std::memcpy(exact.get(), data, size);
  std::vector<std::uint8_t> bytes(exact.get(), exact.get() + size);

  // The index reader straight on the bytes.
  velk::MemorySource source(bytes);
  auto index = velk::read_pack_index(source, [](std::span<const std::uint8_t> raw) {
    return velk::nls_decode(velk::Nls::ShiftJIS,
                            std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()))
        .text;
  });
  if (index && index->size() > kMaxInput) __builtin_trap();  // at most one entry per record

  // The same pack through the Vfs: open and read every name the block holds.
  auto vfs = velk::Vfs::load_packs(std::make_shared<OnePackFs>(std::move(bytes)), velk::Nls::ShiftJIS);
  if (!vfs || !vfs->has_pack("fuzz")) return 0;
  // Walk the name block as stored (8 + 12 × count) and open each name.
  const std::uint64_t count =
      size >= 4 ? (exact[0] | exact[1] << 8 | exact[2] << 16 | std::uint64_t{exact[3]} << 24) : 0;
  std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(8 + 12 * count, size));
  const std::size_t walk_end = std::min(size, start + 4096);
  for (std::size_t i = start; i < walk_end; ++i) {
    if (exact[i] != 0) continue;
    std::string name(reinterpret_cast<const char*>(exact.get() + start), i - start);
    start = i + 1;
    auto stream = vfs->open_stream("fuzz/" + velk::nls_decode(velk::Nls::ShiftJIS, name).text);
    if (!stream) continue;
    std::uint8_t buffer[256];
    stream->reader.seek(velk::SeekFrom::end(-static_cast<std::int64_t>(sizeof buffer)));
    (void)stream->reader.read(buffer);
    stream->reader.rewind();
    if (stream->len <= kMaxInput) (void)stream->reader.read_to_end();
  }
  return 0;
}
