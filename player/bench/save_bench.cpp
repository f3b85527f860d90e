// The cost of saving and loading a full game state: capture + encode and
// decode + apply of a scene with every prim in use, 4096 graph records, 32
// threads with full stacks and 32 busy text slots. Prints the encoded size and
// its ratio to the sum of the fields' widths.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "host_api/native_fs.hpp"
#include "hzc1_writer.hpp"
#include "rendering/frame_renderer.hpp"
#include "script/globals.hpp"
#include "subsystem/resources/hzc1/loaders.hpp"
#include "subsystem/save/save_game.hpp"
#include "subsystem/save/save_records.hpp"
#include "subsystem/save/save_requests.hpp"
#include "subsystem/save/save_state.hpp"
#include "subsystem/world.hpp"

namespace velk {
namespace {

constexpr std::uint64_t kCodeSize = 1 << 20;

// How the scene's 4064 graphs are filled: all from one image file, each from
// a file of its own, or left empty (a game that has shown nothing yet).
enum class Graphs { OneFile, OwnFiles, Empty };

struct FullGame {
  std::map<std::string, std::vector<std::uint8_t>> files;
  std::unique_ptr<World> world = std::make_unique<World>();
  ThreadManager threads;

  PackReader reader() const {
    return [this](std::string_view path) -> Result<std::vector<std::uint8_t>> {
      auto it = files.find(std::string(path));
      if (it == files.end()) return fail(ErrorKind::NotFound, "not found: {}", path);
      return it->second;
    };
  }

  explicit FullGame(Graphs graphs = Graphs::OneFile) {
    Globals::instance().init(1000, 100);
    for (std::uint16_t g = 0; g < 1000; ++g) Globals::instance().set(g, Variant::from_int(g));
    files["img"] = hzc1tool::write(
        hzc1tool::from_rgba_frames(hzc1tool::Kind::Single32Bit, 4, 4, {std::vector<std::uint8_t>(64, 200)}));
    MotionManager& scene = world->motion_manager;
    for (std::int32_t p = 1; p < 4096; ++p) {
      scene.prims.attach_child(p % 64, p);  // a tree of groups and sprites
      scene.prims.get_mut(p)->x = static_cast<std::int16_t>(p);
    }
    for (std::uint16_t g = 0; g < 4064 && graphs != Graphs::Empty; ++g) {
      std::string name = "img";
      if (graphs == Graphs::OwnFiles) {
        name = fmt::format("img{}", g);
        files[name] = hzc1tool::write(
            hzc1tool::from_rgba_frames(hzc1tool::Kind::Single32Bit, 4, 4,
                                       {std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(g))}));
      }
      (void)load_nvsg_single(scene.graphs[g], name, files[name]);
    }
    for (std::uint32_t t = 0; t < 32; ++t) {
      threads.start_thread(t, 16);
      Context& c = threads.context(t);
      while (c.push(Variant::from_int(static_cast<std::int32_t>(t)))) {
      }
    }
  }
};

SaveStateSnapshotV1 capture(FullGame& game) {
  auto s = build_save_state_snapshot(*game.world, game.threads.snapshot());
  // 32 busy text slots, as the text manager will fill them.
  for (std::size_t i = 0; i < s.motion.text.items.size(); ++i) {
    auto& t = s.motion.text.items[i];
    t.text.assign(200, 'a');
    t.content = t.text;
    t.events = {{10, -1}, {50, 300}};
    t.suspend_chrs = {U'\u3001'};
  }
  return s;
}

// What the VM step keeps for a save it was asked for: the game as the step
// left it.
void capture_for_save(FullGame& game) {
  game.world->save_manager.captured_state =
      std::make_unique<SaveStateSnapshotV1>(build_save_state_snapshot(*game.world, game.threads.snapshot()));
}

void BM_CaptureAndEncode(benchmark::State& state) {
  FullGame game;
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = serialize_save_state(capture(game));
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_CaptureAndEncode)->Unit(benchmark::kMillisecond);

// The program's capture and encoding: the slot file (header, thumbnail and the
// state encoded in place) built in the buffer of the last save, as the save
// writer hands it back; the same 32 busy text slots, held by the text manager.
void BM_CaptureAndEncodeSlotFile(benchmark::State& state) {
  FullGame game;
  for (TextItem& t : game.world->motion_manager.text.items) {
    t.text.assign(200, 'a');
    t.content = t.text;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("velk_encode_bench_{}", ::getpid());
  SaveManager& save = game.world->save_manager;
  save.storage = std::make_shared<NativeFs>(dir);
  save.use_background_writes();
  const std::vector<std::uint8_t> thumb(96 * 72 * 4, 128);
  std::size_t size = 0;
  for (auto _ : state) {
    capture_for_save(game);
    auto bytes = build_slot_file(*game.world, thumb);
    state.PauseTiming();
    size = bytes->size();
    save.current_slot = 7;
    (void)save.write_slot_file(std::move(*bytes), Nls::UTF8);  // the writer keeps the buffer
    save.settle_writes(true);
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(size);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CaptureAndEncodeSlotFile)->Unit(benchmark::kMillisecond);

// Decode + apply into a game whose graphs already hold the saved images (a
// load of a recent save): the held images are copied, nothing is inflated.
void BM_DecodeAndApply(benchmark::State& state) {
  FullGame game;
  auto bytes = *serialize_save_state(capture(game));
  FullGame target;
  for (auto _ : state) {
    auto r = load_save_state(*target.world, target.threads, bytes, kCodeSize, game.reader());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_DecodeAndApply)->Unit(benchmark::kMillisecond);

// Decode + apply into a game that holds none of the images, each graph from a
// file of its own: every image is read and inflated (the load's worst case).
void BM_DecodeAndApplyCold(benchmark::State& state) {
  FullGame game(Graphs::OwnFiles);
  auto bytes = *serialize_save_state(capture(game));
  for (auto _ : state) {
    state.PauseTiming();
    auto target = std::make_unique<FullGame>(Graphs::Empty);
    state.ResumeTiming();
    auto r = load_save_state(*target->world, target->threads, bytes, kCodeSize, game.reader());
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DecodeAndApplyCold)->Unit(benchmark::kMillisecond);

// The decoding part alone.
void BM_Decode(benchmark::State& state) {
  FullGame game;
  auto bytes = *serialize_save_state(capture(game));
  for (auto _ : state) benchmark::DoNotOptimize(deserialize_save_state(bytes));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// The frame thread's part of a save of the full game to a slot file, after
// the GPU read-back: the resize of a 640x480 picture to the thumbnail, the
// header, the snapshot and its encoding, and the atomic write (temporary file,
// fsync, rename) into a temporary folder.
void BM_SaveSlotFile(benchmark::State& state) {
  FullGame game;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("velk_save_bench_{}", ::getpid());
  game.world->save_manager.storage = std::make_shared<NativeFs>(dir);
  std::vector<std::uint8_t> screen(640 * 480 * 4, 128);
  for (auto _ : state) {
    SaveManager& save = game.world->save_manager;
    capture_for_save(game);
    auto thumb = rendering::resize_rgba_triangle(screen, 640, 480, save.thumb_width, save.thumb_height);
    auto bytes = build_slot_file(*game.world, thumb);
    save.current_slot = 7;
    if (!bytes || !save.write_slot_file(*bytes, Nls::UTF8)) state.SkipWithError("save failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveSlotFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The frame's share of a save with background writes (the program's
// setting), as a script's SaveCreate 3 with a slot asks for it: the snapshot
// the VM step captures at its end, the same resize, then the completion
// (header and encoding into the prepared save, which is kept) and the
// hand-off of a copy of it to the save writer.
// The write itself is waited for outside the timing (saves come seconds
// apart); BM_SaveSlotFileBackground times it.
void BM_SaveSlotFileFrameShare(benchmark::State& state) {
  FullGame game;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("velk_save_share_bench_{}", ::getpid());
  SaveManager& save = game.world->save_manager;
  save.storage = std::make_shared<NativeFs>(dir);
  save.use_background_writes();
  std::vector<std::uint8_t> screen(640 * 480 * 4, 128);
  for (auto _ : state) {
    state.PauseTiming();
    request_save_prepare(*game.world);  // SaveCreate 3 with slot 7
    save.write_requested = true;
    save.current_slot = 7;
    state.ResumeTiming();
    capture_for_save(game);  // at the end of the VM step, in the same frame
    auto thumb = rendering::resize_rgba_triangle(screen, 640, 480, save.thumb_width, save.thumb_height);
    if (!complete_save(*game.world, thumb) || save.write_requested) state.SkipWithError("save failed");
    state.PauseTiming();
    save.settle_writes(true);
    if (auto done = save.take_finished_write(); !done || !*done) state.SkipWithError("write failed");
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveSlotFileFrameShare)->Unit(benchmark::kMillisecond)->UseRealTime();

// The save writer's share: the atomic write of that slot file (temporary file,
// fsync, rename, folder fsync), as its thread runs it.
void BM_SaveSlotFileBackground(benchmark::State& state) {
  FullGame game;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("velk_save_writer_bench_{}", ::getpid());
  NativeFs fs(dir);
  capture_for_save(game);
  auto bytes = build_slot_file(*game.world, std::vector<std::uint8_t>(96 * 72 * 4));
  for (auto _ : state) {
    if (!fs.write_atomic("save/velk_s007.bin", *bytes)) state.SkipWithError("write failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveSlotFileBackground)->Unit(benchmark::kMillisecond)->UseRealTime();

// The VM step's load of that slot file: read, decode, check, apply (the graphs
// re-read from the packs).
void BM_LoadSlotFile(benchmark::State& state) {
  FullGame game;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("velk_load_bench_{}", ::getpid());
  game.world->save_manager.storage = std::make_shared<NativeFs>(dir);
  capture_for_save(game);
  game.world->save_manager.current_slot = 7;
  auto bytes = build_slot_file(*game.world, std::vector<std::uint8_t>(96 * 72 * 4));
  (void)game.world->save_manager.write_slot_file(*bytes, Nls::UTF8);
  // Another game with the same packs loads it.
  FullGame other;
  World* target = other.world.get();
  target->save_manager.storage = game.world->save_manager.storage;
  for (auto _ : state) {
    auto file = target->save_manager.storage->read("save/velk_s007.bin");
    auto chunk = read_tagged_chunk(*file, kSaveStateTag, kMaxChunkPayload);
    auto r = load_save_state(*target, other.threads, **chunk, kCodeSize, game.reader());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadSlotFile)->Unit(benchmark::kMillisecond);

// The encoded size against the fields' own widths: every list count, text
// count, optional tag and variant index is overhead.
void BM_SizeOverhead(benchmark::State& state) {
  FullGame game;
  auto s = capture(game);
  auto bytes = *serialize_save_state(s);
  std::size_t payload = 2;  // version
  payload += s.motion.colors.size() * 4 + s.motion.prim.prims.size() * 51;
  for (const auto& g : s.motion.graphs)
    payload += 27 + g.path.size();  // without the text count, kind index, tag
  for (const auto& t : s.motion.text.items)
    payload += 117 + t.text.size() + t.content.size() + t.events.size() * 12 + t.suspend_chrs.size() * 3;
  payload += s.motion.text.readed_text.size() * 4;
  for (const auto& v : s.globals_non_volatile) payload += v.serialized_size() - 4;
  for (const auto& c : s.vm.contexts) {
    payload += 54;
    for (const auto& v : c.stack) payload += v.serialized_size() - 4;
  }
  for (auto _ : state) benchmark::DoNotOptimize(payload);
  state.counters["encoded"] = static_cast<double>(bytes.size());
  state.counters["fields"] = static_cast<double>(payload);
  state.counters["ratio"] = static_cast<double>(bytes.size()) / static_cast<double>(payload);
}
BENCHMARK(BM_SizeOverhead)->Iterations(1);

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
