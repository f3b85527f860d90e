// The whole saved game: a busy game captured, encoded, decoded and applied to a
// new one gives the same state back; damaged encodings and records that break
// the limits are refused with their texts and leave the game untouched.
#include "subsystem/save/save_state.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "audio/recording_backend.hpp"
#include "audio_player/audio_setup.hpp"
#include "save/save_test_support.hpp"
#include "scene/scene_fixtures.hpp"
#include "script/globals.hpp"
#include "subsystem/resources/hzc1/loaders.hpp"
#include "subsystem/world.hpp"
#include "utils/logger.hpp"

namespace velk {
namespace {

using scene_test::checker_rgba;
using scene_test::FakePack;
using scene_test::hzc1_file;

constexpr std::uint64_t kCodeSize = 1 << 20;

class SaveStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_audio_backend(*game, game_audio);
    use_audio_backend(*fresh, fresh_audio);
    Globals::instance().init(4, 2);
    pack.files["bg"] = hzc1_file(hzc1tool::Kind::Single24Bit, 6, 4, {checker_rgba(6, 4)});
    pack.files["face"] = hzc1_file(hzc1tool::Kind::Multi32Bit, 2, 2,
                                   {std::vector<std::uint8_t>(16, 90), std::vector<std::uint8_t>(16, 91)});
    make_busy(*game, threads);
  }
  void TearDown() override { Globals::instance().init(0, 0); }

  // Prims in a tree, colours, a file graph, a buffer graph, a parts item with a
  // running switch, a screen fade, globals (one a table) and threads mid-run.
  void make_busy(World& w, ThreadManager& t) {
    MotionManager& scene = w.motion_manager;
    scene.prims.attach_child(0, 1);
    scene.prims.attach_child(1, 2);
    scene.prims.set_type(2, PrimType::PrimTypeSprt);
    scene.prims.get_mut(2)->src_id = 10;
    scene.prims.get_mut(2)->x = -40;
    scene.prims.set_custom_root(1);
    scene.colors.set_channels(9, 1, 2, 3, 4);
    ASSERT_TRUE(load_nvsg_single(scene.graphs[10], "bg", pack.files["bg"]));
    ASSERT_TRUE(scene.load_graph_from_buff(20, checker_rgba(3, 2), 3, 2));
    {
      auto parts = scene.parts.borrow_mut();
      ASSERT_TRUE(parts->load(4, "face", pack.files["face"]));
      parts->assign(4, 11);
      parts->start_motion(4, 1, 500);
    }
    scene.dissolve.kind = 2;
    scene.dissolve.duration = 300;
    scene.dissolve.elapsed = 100;
    scene.dissolve2 = {1, 600, 50, 0.25f, 3, 1};
    Globals& g = Globals::instance();
    g.set(0, Variant::from_int(42));
    g.set(1, Variant::string("name"));
    Table table;
    table.insert(7, Variant::from_float(1.5f));
    g.set(2, Variant::table(table));
    g.set(3, Variant::const_string("line", 128));
    t.start_thread(0, 16);
    t.start_thread(5, 32);
    Context& c = t.context(5);
    ASSERT_TRUE(c.push(Variant::from_int(3)));
    ASSERT_TRUE(c.push(Variant::string("x")));
    c.status = thread_status::kDissolve;  // waits for the screen dissolve
    c.wait_time = 90;
    t.current_id = 5;
    // A looping BGM, an SE loaded but silent, and an SE unloaded after playing.
    ASSERT_TRUE(w.bgm_player.load(1, SoundSource::path("bgm/theme.ogg"), w.vfs));
    w.bgm_player.slots[1].sound_type = 2;
    ASSERT_TRUE(w.bgm_player.play(1, true, 0.5f, 0.25, AudioDuration::zero(), w.vfs));
    ASSERT_TRUE(w.se_player.load(7, SoundSource::path("se/door.wav"), w.vfs));
    ASSERT_TRUE(w.se_player.load(200, SoundSource::path("se/step.wav"), w.vfs));
    ASSERT_TRUE(w.se_player.play(200, false, 0.75f, 1.0, AudioDuration::zero(), w.vfs));
    w.se_player.unload(200, AudioDuration::zero());
    // A slot half-way through a line with a click pause ahead, and a line read.
    TextManager& text = scene.text;
    text.set_buff_size(3, 320, 64);
    text.items[3].size = 24;
    text.items[3].loaded = true;
    text.set_speed(3, 40);
    text.prepare_print(3, "Hello, world");
    text.items[3].total = 120;
    text.items[3].revealed = 50;
    text.items[3].elapsed = 7;
    text.items[3].events = {{60, -1}, {90, 300}};
    text.items[3].fill_color = {1, 2, 3, 4};
    text.set_suspend_chrs(5, "ab");
    text.test_and_set_read(0x1234);
    // A loaded slot is laid out again and so counts as changed.
    for (TextItem& item : text.items) item.dirty = true;
  }

  std::vector<std::uint8_t> saved_bytes() {
    auto state = build_save_state_snapshot(*game, threads.snapshot());
    auto bytes = serialize_save_state(state);
    EXPECT_TRUE(bytes);
    return *bytes;
  }

  // What a save of the game holds now, as bytes (tables hold one key, so the
  // bytes do not depend on hash order).
  std::vector<std::uint8_t> current() { return saved_bytes(); }

  // The same for the game the tests load into.
  std::vector<std::uint8_t> current_of_fresh() {
    return *serialize_save_state(build_save_state_snapshot(*fresh, fresh_threads.snapshot()));
  }

  Result<void> load(std::span<const std::uint8_t> bytes) {
    return load_save_state(*fresh, fresh_threads, bytes, kCodeSize, pack.reader());
  }

  FakePack pack;
  std::shared_ptr<audio_test::RecordingBackend> game_audio = std::make_shared<audio_test::RecordingBackend>();
  std::shared_ptr<audio_test::RecordingBackend> fresh_audio =
      std::make_shared<audio_test::RecordingBackend>();
  std::unique_ptr<World> game = std::make_unique<World>();
  ThreadManager threads;
  std::unique_ptr<World> fresh = std::make_unique<World>();
  ThreadManager fresh_threads;
};

TEST_F(SaveStateTest, RoundTripOfABusyGame) {
  auto bytes = saved_bytes();
  Globals::instance().init(4, 2);  // the globals of a new run
  ASSERT_TRUE(load(bytes)) << load(bytes).error().message();
  const TextItem& slot = fresh->motion_manager.text.items[3];
  EXPECT_EQ(slot.content, "Hello, world");
  EXPECT_FALSE(slot.tokens.empty());  // tokenised again from the saved text
  EXPECT_TRUE(slot.relayout);
  EXPECT_EQ(slot.revealed, 50u);
  EXPECT_EQ(slot.events.size(), 2u);
  EXPECT_FALSE(fresh->motion_manager.text.test_and_set_read(0x1234));
  auto again = build_save_state_snapshot(*fresh, fresh_threads.snapshot());
  EXPECT_EQ(*serialize_save_state(again), bytes);
  EXPECT_EQ(fresh->motion_manager.prims.get(2)->x, -40);
  EXPECT_EQ(fresh_threads.context(5).status, thread_status::kDissolve);  // still waits for the dissolve
  EXPECT_EQ(Globals::instance().get(2).as_table().find(7)->as_float(), 1.5f);
}

TEST_F(SaveStateTest, ThePlayersComeBackAsSaved) {
  const AudioSnapshotV1 saved = capture_audio(*game);
  ASSERT_EQ(saved.bgm.slots.size(), 1u);
  EXPECT_EQ(saved.bgm.slots[0], (BgmSlotSnapshotV1{1, "bgm/theme.ogg", 2, 0.5f, false, true, true, 0.25f}));
  ASSERT_EQ(saved.se.slots.size(), 2u);
  EXPECT_EQ(saved.se.slots[0],
            (SeSlotSnapshotV1{7, "se/door.wav", std::nullopt, 1.0f, false, false, false, 0.5f}));
  EXPECT_EQ(saved.se.slots[1].slot, 200);  // unloaded but named: kept by its name
  EXPECT_FALSE(saved.se.slots[1].playing);

  auto bytes = saved_bytes();
  ASSERT_TRUE(fresh->se_player.load(3, SoundSource::path("se/old.wav"), fresh->vfs));
  fresh_audio->take();
  ASSERT_TRUE(load(bytes));
  EXPECT_EQ(capture_audio(*fresh), saved);
  const auto calls = fresh_audio->take();
  auto called = [&](std::string_view call) { return std::ranges::find(calls, call) != calls.end(); };
  EXPECT_TRUE(called("unload 4099"));  // the old slot 3 is gone
  EXPECT_TRUE(called("probe bgm/theme.ogg"));
  EXPECT_TRUE(called("keep 1 bgm/theme.ogg"));
  EXPECT_TRUE(called("play 1 v=0.5 p=-0.5 loop=true fade=0ms"));
  EXPECT_TRUE(called("keep 4103 se/door.wav"));
  EXPECT_TRUE(called("keep 4296 se/step.wav"));  // loaded again, silent
  EXPECT_FALSE(called("play 4296 v=0.75 p=1 loop=false fade=0ms"));
}

// Every slot of both players as the game would see it: its sound, settings
// and playing state, and the type volumes.
std::string slots_of(const World& w) {
  std::string out;
  for (const ChannelPlayer* player :
       {static_cast<const ChannelPlayer*>(&w.bgm_player), static_cast<const ChannelPlayer*>(&w.se_player)}) {
    for (std::uint32_t slot = 0; slot < player->slot_count(); ++slot) {
      const ChannelSlot& s = player->slots[slot];
      const std::string* path = s.loaded_datas ? s.loaded_datas->as_path() : nullptr;
      out += fmt::format("{} {}: {} {} {} {} {} {} {} {} {}\n", player->label, slot, s.name.value_or("-"),
                         !s.loaded_datas   ? "-"
                         : path != nullptr ? *path
                                           : "<data>",
                         s.sound_type.value_or(99), s.reload, s.looping, s.volume, s.pan,
                         player->backend->is_playing(player->slot_to_id(slot)),
                         fmt::join(player->type_volume, ","));
    }
  }
  return out;
}

// A load refused after the game's sounds were checked, by a file of the save
// that cannot be loaded or by its scene, touches no sound (nothing reaches
// the backend but the probes: no stop, unload or play) and leaves every slot
// as it was, down to a sound loaded from bytes, the reload mark of an
// unloaded slot and the type volumes; a slot loaded before stays playable.
TEST_F(SaveStateTest, ALoadRefusedLeavesEverySlotAndSoundAsItWas) {
  World& w = *fresh;
  ASSERT_TRUE(w.bgm_player.load(0, SoundSource::path("bgm/old.ogg"), w.vfs));
  ASSERT_TRUE(w.bgm_player.play(0, true, 0.6f, 0.3, AudioDuration::zero(), w.vfs));
  w.bgm_player.type_volume[1] = 0.25f;
  ASSERT_TRUE(w.se_player.load(100, SoundSource::path("se/hit.wav"), w.vfs));
  w.se_player.slots[100].sound_type = 2;
  w.se_player.type_volume[2] = 0.5f;
  ASSERT_TRUE(w.se_player.play(100, false, 0.4f, 0.75, AudioDuration::zero(), w.vfs));
  ASSERT_TRUE(w.se_player.load(4, SoundSource::bytes(std::make_shared<const std::vector<std::uint8_t>>(8, 1)),
                               w.vfs));
  ASSERT_TRUE(w.se_player.load(9, SoundSource::path("se/gone.wav"), w.vfs));
  w.se_player.unload(9, AudioDuration::zero());
  const std::string before = slots_of(w);
  const auto saved_before = current_of_fresh();

  struct Case {
    const char* what;
    std::function<void(SaveStateSnapshotV1&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"a music file", [](auto& s) { s.audio.bgm.slots[0].name = "broken"; }, "apply BgmPlayerSnapshotV1"},
      {"an effect file", [](auto& s) { s.audio.se.slots[1].name = "broken"; }, "apply SePlayerSnapshotV1"},
      {"the scene", [](auto& s) { s.motion.graphs[0].path = "gone"; }, "apply MotionManagerSnapshotV1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = build_save_state_snapshot(*game, threads.snapshot());
    c.damage(state);
    fresh_audio->take();
    auto r = apply_save_state(w, fresh_threads, state, kCodeSize, pack.reader());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    for (const std::string& call : fresh_audio->take()) EXPECT_TRUE(call.starts_with("probe ")) << call;
    EXPECT_EQ(slots_of(w), before);
    EXPECT_EQ(current_of_fresh(), saved_before);
  }
  ASSERT_TRUE(w.se_player.play(100, false, 0.4f, 0.75, AudioDuration::zero(), w.vfs));
  EXPECT_EQ(fresh_audio->take(), std::vector<std::string>{"play 4196 v=0.2 p=0.5 loop=false fade=0ms"});
}

TEST_F(SaveStateTest, ARevealBeyondItsTotalIsLoweredToIt) {
  auto state = build_save_state_snapshot(*game, threads.snapshot());
  state.motion.text.items[3].revealed = 500;
  state.motion.text.items[4].revealed = 9;  // no total yet: kept
  ASSERT_TRUE(apply_save_state(*fresh, fresh_threads, state, kCodeSize, pack.reader()));
  EXPECT_EQ(fresh->motion_manager.text.items[3].revealed, 120u);
  EXPECT_EQ(fresh->motion_manager.text.items[4].revealed, 9u);
}

TEST_F(SaveStateTest, AShortRecordResetsThePrimsBeyondIt) {
  auto state = build_save_state_snapshot(*game, threads.snapshot());
  state.motion.prim.prims.resize(2);
  fresh->motion_manager.prims.get_mut(3)->x = 99;
  ASSERT_TRUE(apply_save_state(*fresh, fresh_threads, state, kCodeSize, pack.reader()));
  EXPECT_EQ(*fresh->motion_manager.prims.get(3), Prim{});
  EXPECT_EQ(fresh->motion_manager.prims.get(1)->first_child, 2);
}

TEST_F(SaveStateTest, AThreadWaitingOnARevealWaitsAgainAfterALoad) {
  // Thread 6 printed into slot 3, which types out; thread 7 waited on a slot
  // that TextClear emptied since, and nothing will resume it.
  threads.start_thread(6, 64);
  threads.start_thread(7, 64);
  threads.context(6).status = thread_status::kSuspend;
  threads.context(7).status = thread_status::kSuspend;
  game->motion_manager.text.items[3].waiting_thread = 6;
  game->motion_manager.text.items[3].wait_pending = true;
  fresh->motion_manager.text.items[1].waiting_thread = 6;  // a wait of the game before the load
  fresh->motion_manager.text.items[1].wait_pending = true;
  ASSERT_TRUE(load(saved_bytes()));

  EXPECT_EQ(fresh_threads.context(6).status, thread_status::kSuspend);
  EXPECT_EQ(fresh_threads.context(7).status, thread_status::kSuspend);
  TextManager& text = fresh->motion_manager.text;
  EXPECT_EQ(text.items[3].waiting_thread, 6u);
  EXPECT_TRUE(text.items[3].wait_pending);
  EXPECT_FALSE(text.items[1].waiting_thread.has_value());
  // Slot 3 stands at its saved reveal (50 of 120) with a click pause ahead:
  // only its completion resumes thread 6.
  text.advance_slots(100, 0);
  EXPECT_TRUE(text.collect_finished_waits().empty());
  text.advance_slots(-16, 0);
  EXPECT_EQ(text.collect_finished_waits(), std::vector<std::uint32_t>{6});
}

TEST_F(SaveStateTest, WaitsAreKeptOnlyWhenAThreadIsSuspended) {
  // No suspended thread: the slot records stay as the plain record has them.
  for (const auto& item : build_save_state_snapshot(*game, threads.snapshot()).motion.text.items)
    EXPECT_TRUE(item.bytes.empty());

  // The text step of the save's frame finished slot 3's reveal and queued the
  // Resume of its thread: the thread is saved as running.
  threads.start_thread(6, 64);
  threads.context(6).status = thread_status::kSuspend;
  game->thread_events.push_back({ThreadEventKind::Resume, 6, 0});
  const auto state = build_save_state_snapshot(*game, threads.snapshot());
  EXPECT_EQ(state.vm.contexts[6].status, thread_status::kRun);
  EXPECT_TRUE(state.motion.text.items[3].bytes.empty());
}

TEST_F(SaveStateTest, ASaveThatDoesNotNameTheWaitingThreadsResumesThem) {
  threads.start_thread(6, 64);
  threads.context(6).status = thread_status::kSuspend;
  game->motion_manager.text.items[3].waiting_thread = 6;
  game->motion_manager.text.items[3].wait_pending = true;
  auto state = build_save_state_snapshot(*game, threads.snapshot());
  auto foreign = state;
  for (auto& item : foreign.motion.text.items) item.bytes.clear();  // written by another program
  fresh->motion_manager.text.items[1].waiting_thread = 6;
  fresh->motion_manager.text.items[1].wait_pending = true;
  std::vector<std::string> logs;
  {
    ScopedLogCapture capture([&](LogLevel, std::string_view target, std::string_view m) {
      if (target == "velk::subsystem::save_state") logs.emplace_back(m);
    });
    ASSERT_TRUE(apply_save_state(*fresh, fresh_threads, foreign, kCodeSize, pack.reader()));
  }
  EXPECT_EQ(fresh_threads.context(6).status, thread_status::kRun);
  EXPECT_EQ(logs, std::vector<std::string>{"load: the saved game does not say which threads wait on text; 1 "
                                           "suspended thread(s) resumed"});
  for (const TextItem& item : fresh->motion_manager.text.items) EXPECT_FALSE(item.wait_pending);

  // A slot record naming a thread that does not exist makes no wait.
  state.motion.text.items[3].bytes = {40, 0, 0, 0};
  ASSERT_TRUE(apply_save_state(*fresh, fresh_threads, state, kCodeSize, pack.reader()));
  EXPECT_EQ(fresh_threads.context(6).status, thread_status::kSuspend);
  EXPECT_FALSE(fresh->motion_manager.text.items[3].waiting_thread.has_value());
}

// A movie that shows nothing new and never ends; `closed` says when it is closed
// (shared: the fixture's worlds close what still plays after the test's body).
struct StillMovie final : MovieBackend {
  explicit StillMovie(std::shared_ptr<bool> closed) : closed(std::move(closed)) {}
  Result<std::optional<MoviePicture>> poll_frame() override { return std::nullopt; }
  Result<bool> is_finished() override { return false; }
  void close() override { *closed = true; }
  std::shared_ptr<bool> closed;
};

// A save made while a movie played holds the movie's prims drawn and in the
// tree, but no movie: after a load, whether a movie played then or not,
// nothing plays and the prims are hidden and detached.
TEST_F(SaveStateTest, ALoadLeavesNoMovieAndItsPrimsIdle) {
  const auto saved_movie_closed = std::make_shared<bool>(false);
  ASSERT_TRUE(game->video_player_manager.play_backend(std::make_unique<StillMovie>(saved_movie_closed), 64,
                                                      48, *game));
  const auto state = build_save_state_snapshot(*game, threads.snapshot());
  for (std::uint16_t id : {kMoviePrimSprite, kMoviePrimGroup}) {
    EXPECT_TRUE(state.motion.prim.prims.at(id).draw) << id;
    EXPECT_NE(state.motion.prim.prims.at(id).parent, kNoPrim) << id;
  }
  for (const bool movie_plays : {true, false}) {
    const auto closed = std::make_shared<bool>(false);
    if (movie_plays) {
      ASSERT_TRUE(
          fresh->video_player_manager.play_backend(std::make_unique<StillMovie>(closed), 64, 48, *fresh));
    }
    ASSERT_TRUE(apply_save_state(*fresh, fresh_threads, state, kCodeSize, pack.reader()));
    EXPECT_FALSE(fresh->video_player_manager.playing()) << movie_plays;
    EXPECT_EQ(*closed, movie_plays);
    const PrimManager& prims = fresh->motion_manager.prims;
    for (std::uint16_t id : {kMoviePrimSprite, kMoviePrimGroup}) {
      EXPECT_EQ(prims.get(id)->draw, 0) << id;
      EXPECT_EQ(prims.get(id)->parent, kNoPrim) << id;
    }
    EXPECT_EQ(prims.get(kMoviePrimSprite)->src_id, -2);  // the rest as saved
    EXPECT_FALSE(*saved_movie_closed);
  }
}

TEST_F(SaveStateTest, MissingThreadSnapshotSavesFreshThreads) {
  auto state = build_save_state_snapshot(*game, std::nullopt);
  ASSERT_EQ(state.vm.contexts.size(), 32u);
  for (const auto& c : state.vm.contexts) EXPECT_EQ(c.status, 0u);
}

TEST_F(SaveStateTest, DamagedBytesAreRefusedAndApplyNothing) {
  const auto good = saved_bytes();
  const auto before = [&] {
    auto s = build_save_state_snapshot(*fresh, fresh_threads.snapshot());
    return *serialize_save_state(s);
  }();
  const auto state = *deserialize_save_state(good);
  // Offsets of a few fields inside the encoding.
  const std::size_t colors_end = 2 + encoded_size(state.motion.colors);
  const std::size_t first_prim = colors_end + 2 + 8;
  const std::size_t graphs = first_prim + encoded_size(state.motion.prim.prims) - 8 + 8;
  auto with = [&](std::size_t offset, std::vector<std::uint8_t> patch) {
    auto b = good;
    std::copy(patch.begin(), patch.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  auto trailing = good;
  trailing.push_back(0);
  const std::vector<Case> cases = {
      {"empty", {}, "io error: unexpected end of file"},
      {"one byte short", {good.begin(), good.end() - 1}, "io error: unexpected end of file"},
      {"trailing byte", trailing, "Slice had bytes remaining after deserialization"},
      {"prim draw 2", with(first_prim + 1, {2}), "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"huge prim id count",
       with(colors_end + 2 + encoded_size(state.motion.prim.prims), {0, 0, 0, 0, 0, 1, 0, 0}),
       "io error: unexpected end of file"},
      {"graph kind 9", with(graphs + 8 + 2 + 3 + 1 + 8 + 2 + 16, {9}),
       "invalid value: integer `9`, expected variant index 0 <= i < 5"},
      {"pixels tag 2", with(graphs + 8 + 2 + 3 + 1 + 8 + 2 + 16 + 4, {2}),
       "tag for enum is not valid, found 2"},
      {"colour count huge", with(2, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto r = load(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "deserialize SaveStateSnapshotV1") << c.name;
    EXPECT_EQ(r.error().root_cause(), c.message) << c.name;
  }
  // Cut at every byte of the first kilobyte and at every top-level field boundary.
  std::vector<std::size_t> cuts;
  for (std::size_t n = 0; n < 1024; ++n) cuts.push_back(n);
  std::size_t at = 2;
  for (std::size_t size : {encoded_size(state.motion), encoded_size(state.audio),
                           encoded_size(state.globals_non_volatile), encoded_size(state.vm)}) {
    cuts.push_back(at);
    at += size;
  }
  for (std::size_t n : cuts) {
    auto r = load(std::span(good).first(n));
    ASSERT_FALSE(r) << n;
    const std::string& cause = r.error().root_cause();
    EXPECT_TRUE(cause == "io error: unexpected end of file" || cause == "io error: ") << n << ": " << cause;
  }
  auto after = build_save_state_snapshot(*fresh, fresh_threads.snapshot());
  EXPECT_EQ(*serialize_save_state(after), before);
}

TEST_F(SaveStateTest, RecordsOutsideTheLimitsAreRefusedAndApplyNothing) {
  using Damage = std::function<void(SaveStateSnapshotV1&)>;
  const std::vector<std::pair<Damage, std::string>> cases = {
      {[](auto& s) { s.version = 2; }, "unsupported SaveStateSnapshotV1 version: 2"},
      {[](auto& s) { s.audio.bgm.version = 2; }, "apply BgmPlayerSnapshotV1"},
      {[](auto& s) { s.audio.se.version = 0; }, "apply SePlayerSnapshotV1"},
      {[](auto& s) { s.vm.contexts.pop_back(); }, "thread snapshot: expected 32 contexts, got 31"},
      {[](auto& s) { s.vm.contexts.emplace_back(); }, "thread snapshot: expected 32 contexts, got 33"},
      {[](auto& s) { s.vm.current_id = 32; }, "thread snapshot: current id 32 out of range"},
      {[](auto& s) { s.vm.contexts[4].id = 9; }, "thread snapshot: context 4 has id 9"},
      {[](auto& s) { s.vm.contexts[5].cursor = kCodeSize; },
       "thread snapshot: context 5 cursor 1048576 outside the code"},
      {[](auto& s) { s.vm.contexts[5].stack.resize(257); },
       "thread snapshot: context 5 stack out of range (base 1, pos 2, size 257)"},
      {[](auto& s) { s.vm.contexts[5].stack_pos = 256; },
       "thread snapshot: context 5 stack out of range (base 1, pos 256, size 256)"},
      {[](auto& s) { s.motion.colors.pop_back(); }, "apply MotionManagerSnapshotV1"},
      {[](auto& s) { s.motion.prim.prims[9].parent = 5000; }, "apply MotionManagerSnapshotV1"},
      {[](auto& s) { s.motion.text.items[3].text.assign(512, 'a'); }, "apply MotionManagerSnapshotV1"},
      {[](auto& s) { s.motion.text.items[3].next_event = 3; }, "apply MotionManagerSnapshotV1"},
      {[](auto& s) { s.motion.text.readed_text.push_back(0); }, "apply MotionManagerSnapshotV1"},
      {[](auto& s) { s.motion.graphs[0].path = "gone"; }, "apply MotionManagerSnapshotV1"},
      {[](auto& s) {
         GaijiEntrySnapshotV1 torn{"G01", 16, {}};
         torn.graph.width = torn.graph.height = 2;
         torn.graph.pixels = std::vector<std::uint8_t>(3, 255);
         s.motion.gaiji.push_back(torn);
       },
       "apply MotionManagerSnapshotV1"},
  };
  const auto good = build_save_state_snapshot(*game, threads.snapshot());
  // A sound of its own, which a scene that fails after the players were loaded gives back.
  ASSERT_TRUE(fresh->se_player.load(9, SoundSource::path("se/own.wav"), fresh->vfs));
  const auto before = current_of_fresh();
  for (const auto& [damage, message] : cases) {
    auto bad = *deserialize_save_state(*serialize_save_state(good));
    damage(bad);
    auto r = load(*serialize_save_state(bad));
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(*serialize_save_state(build_save_state_snapshot(*fresh, fresh_threads.snapshot())), before)
        << message;
  }
}

TEST(GlobalSaveData, RoundTripByHandAndRefusals) {
  GlobalSaveDataV1 g;
  g.non_volatile_global_count = 2;
  g.volatile_global_count = 1;
  g.volatile_globals = {Variant::from_int(5)};
  g.flags = {{3, 0x81}};
  g.readed_text = {1};
  g.current_cursor_index = 2;
  g.render_flag = 1;
  g.is_first_frame = true;
  g.close_immediate = false;
  g.system_fontface_id = static_cast<std::uint32_t>(-2);
  g.current_font_name = "MS";
  const auto expected = save_test::hex(
      "01 00 02 00 01 00"
      "01 00 00 00 00 00 00 00 02 00 00 00 05 00 00 00"
      "01 00 00 00 00 00 00 00 03 81"
      "01 00 00 00 00 00 00 00 01 00 00 00"
      "60 00 00 00 48 00 00 00 02 00 00 00 01 00 00 00"
      "01 00"
      "FE FF FF FF"
      "02 00 00 00 00 00 00 00 4D 53");
  auto bytes = serialize_global_savedata(g);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, expected);
  auto back = deserialize_global_savedata(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->flags, g.flags);
  EXPECT_EQ(back->system_fontface_id, g.system_fontface_id);
  EXPECT_EQ(back->current_font_name, "MS");

  for (std::size_t n = 0; n < expected.size(); ++n) {
    auto r = deserialize_global_savedata(std::span(expected).first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().message() == "io error: unexpected end of file" ||
                r.error().message() == "io error: ")
        << n;
  }
  auto longer = expected;
  longer.push_back(0);
  EXPECT_EQ(deserialize_global_savedata(longer).error().message(),
            "Slice had bytes remaining after deserialization");
  auto bad_bool = expected;
  bad_bool[6 + 16 + 10 + 12 + 16] = 2;  // is_first_frame
  EXPECT_EQ(deserialize_global_savedata(bad_bool).error().message(),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");
  auto version2 = expected;
  version2[0] = 2;  // decodes; the reader of the global file looks at the version afterwards
  ASSERT_TRUE(deserialize_global_savedata(version2));
  EXPECT_EQ(deserialize_global_savedata(version2)->version, 2);
}

}  // namespace
}  // namespace velk
