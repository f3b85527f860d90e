// Pack file system benchmarks:
//   - opening a pack set of 100,000 entries (index only);
//   - reading a 4 KiB and a 4 MiB entry through Vfs::read_timed, side by side
//     with plain pread of the same bytes (into a fresh vector, as read_timed
//     returns one, and into a reused buffer, the floor).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host_api/native_fs.hpp"
#include "packtool/pack_writer.hpp"
#include "subsystem/resources/vfs.hpp"

namespace {

namespace fs = std::filesystem;

// Hands the name bytes over unchanged. load_packs takes it where the Shift_JIS benchmark passes
// Nls::ShiftJIS, so over the same packs those two timings differ by that argument.
std::string identity(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// The fastest repetition: on a shared machine the minimum is the least noisy figure
// (run with --benchmark_repetitions=N).
double fastest(const std::vector<double>& v) {
  // min_element on an empty vector returns end(), which must not be dereferenced, hence the guard.
  return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// A game folder that lives as long as the benchmark program.
struct Fixture {
  fs::path index_dir;  // 4 packs × 25,000 entries
  fs::path read_dir;   // graph.bin with a 4 KiB and a 4 MiB entry
  // Where the two payloads start in graph.bin, so that the pread benchmarks reach the bytes
  // without a Vfs.
  std::uint64_t small_offset = 0, large_offset = 0;

  Fixture() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string; each run gets its
    // own folder.
    std::string pattern = (fs::temp_directory_path() / "velk-vfs-bench-XXXXXX").string();
    fs::path root = mkdtemp(pattern.data());
    index_dir = root / "index";
    read_dir = root / "read";
    fs::create_directories(index_dir);
    fs::create_directories(read_dir);

    const std::vector<std::uint8_t> payload(16, 0xAB);
    const char* folders[] = {"graph", "voice", "sound", "ev"};
    for (const char* folder : folders) {
      velk::packtool::PackWriter w;
      // The running number keeps names distinct within a pack while the chapter cycles through 00
      // to 39: i = 41 in the first pack gives graph_chapter01_000041.png.
      for (int i = 0; i < 25000; ++i)
        w.add(fmt::format("{}_chapter{:02}_{:06}.png", folder, i % 40, i), payload);
      w.write_file(index_dir / (std::string(folder) + ".bin"));
    }

    velk::packtool::PackWriter w;
    std::vector<std::uint8_t> small(4096), large(4 << 20);
    for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 13);
    w.add("small", small);
    w.add("large", large);
    auto bytes = w.build();
    // Record 0 is "small" and record 1 "large", in the order of the add calls; swapping those
    // would swap the offsets. The image from build() must also have the same layout as the file
    // written below.
    small_offset = velk::packtool::get_u32(bytes, velk::packtool::PackLayout::record_offset(0) + 4);
    large_offset = velk::packtool::get_u32(bytes, velk::packtool::PackLayout::record_offset(1) + 4);
    w.write_file(read_dir / "graph.bin");
  }
  // Both folders share one parent, so removing it clears the whole tree. The error_code overload
  // reports a failed removal without throwing, which in a destructor would end the program.
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(index_dir.parent_path(), ec);
  }
};

// Built on the first call and destroyed at normal exit. The benchmarks call it before their loops,
// so writing the packs is never timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_OpenPackSet100k(benchmark::State& state) {
  auto host = std::make_shared<velk::NativeFs>(fixture().index_dir);
  for (auto _ : state) {
    // The Vfs lives for one iteration, so its destruction is timed along with the load.
    auto vfs = velk::Vfs::load_packs(host, identity);
    if (!vfs || vfs->pack_count() != 4) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(vfs);
  }
  state.counters["entries"] = 100000;
}
BENCHMARK(BM_OpenPackSet100k)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

void BM_OpenPackSet100kShiftJis(benchmark::State& state) {
  auto host = std::make_shared<velk::NativeFs>(fixture().index_dir);
  for (auto _ : state) {
    auto vfs = velk::Vfs::load_packs(host, velk::Nls::ShiftJIS);
    benchmark::DoNotOptimize(vfs);
  }
}
BENCHMARK(BM_OpenPackSet100kShiftJis)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

void BM_VfsReadTimed(benchmark::State& state) {
  auto vfs = velk::Vfs::load_packs(std::make_shared<velk::NativeFs>(fixture().read_dir), identity);
  // The argument both picks the entry and gives its expected size: 4096 means small, any other
  // value large.
  const char* path = state.range(0) == 4096 ? "graph/small" : "graph/large";
  for (auto _ : state) {
    auto bytes = vfs->read_timed(path);
    if (!bytes || bytes->size() != static_cast<std::size_t>(state.range(0)))
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VfsReadTimed)->Arg(4096)->Arg(4 << 20)->ComputeStatistics("min", fastest);

void BM_VfsOpenStreamReadInto(benchmark::State& state) {
  auto vfs = velk::Vfs::load_packs(std::make_shared<velk::NativeFs>(fixture().read_dir), identity);
  const char* path = state.range(0) == 4096 ? "graph/small" : "graph/large";
  // Allocated once at exactly the entry's size, so the loop times the look-up, the opening of the
  // stream and the read, but no allocation of the destination.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto stream = vfs->open_stream(path);
    if (!stream || !stream->reader.read_exact(buffer)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VfsOpenStreamReadInto)->Arg(4096)->Arg(4 << 20)->ComputeStatistics("min", fastest);

// The same bytes with pread on an already open descriptor.
void pread_all(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    // pread may return fewer bytes than asked, so pointer, size and offset all move by what is
    // done: after 1 MiB of 4 MiB, the next call asks for 3 MiB at offset + 1 MiB.
    ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    // Zero is end of file and -1 an error; n must stay signed for this test, before the cast
    // below.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void BM_PreadFreshVector(benchmark::State& state) {
  int fd = ::open((fixture().read_dir / "graph.bin").c_str(), O_RDONLY);
  const std::uint64_t offset = state.range(0) == 4096 ? fixture().small_offset : fixture().large_offset;
  for (auto _ : state) {
    // Built inside the loop on purpose: allocation, zero-filling and release count here, as the
    // counterpart of the vector read_timed returns.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)));
    pread_all(fd, bytes.data(), bytes.size(), offset);
    benchmark::DoNotOptimize(bytes.data());
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PreadFreshVector)->Arg(4096)->Arg(4 << 20)->ComputeStatistics("min", fastest);

void BM_PreadReusedBuffer(benchmark::State& state) {
  int fd = ::open((fixture().read_dir / "graph.bin").c_str(), O_RDONLY);
  const std::uint64_t offset = state.range(0) == 4096 ? fixture().small_offset : fixture().large_offset;
  // Allocated and zero-filled before the loop, which leaves only the pread calls in the timing.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    pread_all(fd, bytes.data(), bytes.size(), offset);
    benchmark::DoNotOptimize(bytes.data());
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PreadReusedBuffer)->Arg(4096)->Arg(4 << 20)->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
