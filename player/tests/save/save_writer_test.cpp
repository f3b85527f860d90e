// Slot files written on the save writer's thread: the frame hands the bytes
// over, and whatever the game asks of that slot afterwards (its header, its
// thumbnail, whether it exists, a copy, a delete, a load, another save, the
// global file at exit) sees the file whole, or the slot as it was when the
// write failed. The writes are held at a gate so that every query is made
// while the file is still in flight.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "host/forwarding_fs.hpp"
#include "host_api/native_fs.hpp"
#include "subsystem/resources/save_manager.hpp"
#include "subsystem/save/global_savedata.hpp"
#include "subsystem/save/save_state.hpp"
#include "subsystem/world.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A NativeFs whose atomic writes wait at a gate until it opens, and fail
// (Io, nothing written) while `failing` is set.
class GatedFs final : public test::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;

  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void fail_writes() { failing_ = true; }

  StorageResult<void> write_atomic(std::string_view path, std::span<const std::uint8_t> bytes) override {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
    lock.unlock();
    if (failing_) return std::unexpected(StorageErrorKind::Io);
    return inner().write_atomic(path, bytes);
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  std::atomic<bool> failing_ = false;
};

class BackgroundSave : public ::testing::Test {
 public:  // the table cases below act through a reference to the fixture
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("velk_save_writer_{}_{}", ::getpid(), counter_++);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "save");
    fs_ = std::make_shared<GatedFs>(dir_);
    world_ = std::make_unique<World>();
    save().storage = fs_;
    save().use_background_writes();
  }
  void TearDown() override {
    fs_->open_gate();  // nothing may stay held when the world goes
    world_.reset();
    fs::remove_all(dir_);
  }

  SaveManager& save() { return world_->save_manager; }

  // A slot file titled `title` with a 2 x 1 thumbnail of `shade`, and a state
  // chunk of `chunk` bytes, handed over for `slot`.
  std::vector<std::uint8_t> slot_bytes(const std::string& title, std::uint8_t shade, std::size_t chunk = 64) {
    save().title = title;
    save().timestamp = SaveTimestamp{2025, 1, 2, 4, 5, 6};
    std::vector<std::uint8_t> bytes = save().build_slot_bytes(Nls::UTF8, std::vector<std::uint8_t>(8, shade));
    std::vector<std::uint8_t> state(chunk, shade);
    EXPECT_TRUE(append_tagged_chunk(bytes, state, kSaveStateTag, kMaxChunkPayload));
    return bytes;
  }
  Result<void> hand_over(std::uint32_t slot, std::vector<std::uint8_t> bytes) {
    save().current_slot = static_cast<std::int32_t>(slot);
    return save().write_slot_file(std::move(bytes), Nls::UTF8);
  }
  fs::path slot_path(std::uint32_t slot) const { return dir_ / SaveManager::slot_file_name(slot); }

  static inline int counter_ = 0;
  fs::path dir_;
  std::shared_ptr<GatedFs> fs_;
  std::unique_ptr<World> world_;
};

TEST_F(BackgroundSave, EveryQueryRightAfterTheHandOverSeesTheNewFile) {
  const std::vector<std::uint8_t> bytes = slot_bytes("Chapter 9", 0x5A, 256 * 1024);
  ASSERT_TRUE(hand_over(3, bytes));
  EXPECT_TRUE(save().write_in_flight());
  EXPECT_FALSE(fs::exists(slot_path(3)));  // held at the gate

  // Each query, made while the file is held, waits for it.
  auto thumbnail = std::async(std::launch::async, [&] { return save().read_thumbnail(3, 2, 1); });
  auto exists = std::async(std::launch::async, [&] { return save().slot_exists(3); });
  auto title = std::async(std::launch::async, [&] { return save().slot_title(3); });
  fs_->open_gate();
  ASSERT_TRUE(thumbnail.get());
  EXPECT_EQ(*save().read_thumbnail(3, 2, 1), std::vector<std::uint8_t>(8, 0x5A));
  EXPECT_TRUE(exists.get());
  EXPECT_EQ(title.get(), "Chapter 9");

  // Settled: the caches hold the slot, the outcome is there once, and the file
  // is whole for another program.
  save().settle_writes(true);
  EXPECT_FALSE(save().write_in_flight());
  auto finished = save().take_finished_write();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(*finished);
  EXPECT_FALSE(save().take_finished_write());
  EXPECT_EQ(read_bytes(slot_path(3)), bytes);
  SaveManager other;
  other.storage = std::make_shared<NativeFs>(dir_);
  other.refresh_all_savedata(Nls::UTF8);
  EXPECT_EQ(other.slot_title(3), "Chapter 9");
}

// Operations that need the folder as it will stand wait for the file in
// flight, each in its own game: a second save, a delete, a copy, a listing,
// and the global file's write at exit.
TEST_F(BackgroundSave, FolderOperationsWaitForTheFileInFlight) {
  struct Case {
    const char* what;
    std::function<void(BackgroundSave&)> act;
    std::function<void(BackgroundSave&)> check;
  };
  const Case cases[] = {
      {"a second save", [](BackgroundSave& t) { EXPECT_TRUE(t.hand_over(2, t.slot_bytes("Second", 2))); },
       [](BackgroundSave& t) {
         // The second hand-over took the first's outcome before it went.
         auto first = t.save().take_finished_write();
         ASSERT_TRUE(first && *first);
         t.save().settle_writes(true);
         EXPECT_EQ(t.save().slot_title(1), "First");
         EXPECT_EQ(t.save().slot_title(2), "Second");
         EXPECT_EQ(read_bytes(t.slot_path(2)).size(), t.slot_bytes("Second", 2).size());
       }},
      {"a delete", [](BackgroundSave& t) { t.save().delete_slot(1); },
       [](BackgroundSave& t) {
         EXPECT_FALSE(fs::exists(t.slot_path(1)));  // not brought back by the write
         EXPECT_FALSE(t.save().slot_exists(1));
       }},
      {"a copy", [](BackgroundSave& t) { EXPECT_TRUE(t.save().copy_slot(1, 8, Nls::UTF8)); },
       [](BackgroundSave& t) { EXPECT_EQ(read_bytes(t.slot_path(8)), read_bytes(t.slot_path(1))); }},
      {"a listing", [](BackgroundSave& t) { t.save().refresh_all_savedata(Nls::UTF8); },
       [](BackgroundSave& t) { EXPECT_EQ(t.save().slot_title(1), "First"); }},
      {"the global file", [](BackgroundSave& t) { EXPECT_TRUE(write_global_savedata(*t.world_)); },
       [](BackgroundSave& t) {
         EXPECT_EQ(read_bytes(t.slot_path(1)).size(), t.slot_bytes("First", 1).size());
         auto global = read_bytes(t.dir_ / kGlobalSavePath);
         auto chunk = read_tagged_chunk(global, kGlobalSaveTag, kMaxChunkPayload);
         ASSERT_TRUE(chunk && *chunk);
         EXPECT_TRUE(deserialize_global_savedata(**chunk));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ASSERT_TRUE(hand_over(1, slot_bytes("First", 1)));
    auto acted = std::async(std::launch::async, [&] { c.act(*this); });
    fs_->open_gate();
    acted.get();
    EXPECT_TRUE(fs::exists(slot_path(1)) || std::string_view(c.what) == "a delete");
    c.check(*this);
  }
}

// A write that fails leaves the slot as it was, answers for it as before, and
// puts the request back to be tried again; the failure is reported once.
TEST_F(BackgroundSave, AFailedWriteLeavesTheSlotAsItWasAndAsksAgain) {
  const std::vector<std::uint8_t> old_file = slot_bytes("Old", 7);
  {
    std::ofstream(slot_path(4), std::ios::binary)
        .write(reinterpret_cast<const char*>(old_file.data()), static_cast<std::streamsize>(old_file.size()));
  }
  fs_->fail_writes();
  ASSERT_TRUE(hand_over(4, slot_bytes("New", 9)));
  save().clear_write_request();  // as the frame does once the bytes are handed over
  auto title = std::async(std::launch::async, [&] {
    (void)save().load_slot_header(4, Nls::UTF8);
    return save().slot_title(4);
  });
  fs_->open_gate();
  EXPECT_EQ(title.get(), "Old");
  EXPECT_EQ(*save().read_thumbnail(4, 2, 1), std::vector<std::uint8_t>(8, 7));
  EXPECT_EQ(read_bytes(slot_path(4)), old_file);

  auto finished = save().take_finished_write();
  ASSERT_TRUE(finished);
  ASSERT_FALSE(*finished);
  EXPECT_EQ(finished->error().message(), "write save/velk_s004.bin: Io");
  EXPECT_TRUE(save().write_requested);
  EXPECT_EQ(save().current_slot, 4);
  EXPECT_FALSE(save().take_finished_write());

  // A newer request goes first: the failed one is not put back over it.
  ASSERT_TRUE(hand_over(5, slot_bytes("Newer", 3)));
  save().current_slot = 6;
  save().write_requested = true;
  save().settle_writes(true);
  EXPECT_EQ(save().current_slot, 6);
  EXPECT_FALSE(save().slot_exists(5));
}

// The writer finishes the file in flight when the game is let go at once.
TEST_F(BackgroundSave, AFileHandedOverIsWrittenWholeWhenTheGameEnds) {
  const std::vector<std::uint8_t> bytes = slot_bytes("Last", 4, 512 * 1024);
  ASSERT_TRUE(hand_over(9, bytes));
  fs_->open_gate();
  world_.reset();
  EXPECT_EQ(read_bytes(slot_path(9)), bytes);
}

// The wait a game whose script step never ends makes at exit, without the
// World: bounded while the file is held, at once done when it is written.
TEST_F(BackgroundSave, TheBoundedWaitGivesUpOnAFileStillHeldAndSeesOneWritten) {
  const std::shared_ptr<const SaveFileWriter> writer = save().use_background_writes();
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer->wait_idle_for(std::chrono::milliseconds(0)));  // nothing in flight
  const std::vector<std::uint8_t> bytes = slot_bytes("Held", 5);
  ASSERT_TRUE(hand_over(2, bytes));
  EXPECT_FALSE(writer->wait_idle_for(std::chrono::milliseconds(50)));
  EXPECT_FALSE(fs::exists(slot_path(2)));
  fs_->open_gate();
  EXPECT_TRUE(writer->wait_idle_for(std::chrono::seconds(60)));
  EXPECT_EQ(read_bytes(slot_path(2)), bytes);
}

}  // namespace
}  // namespace velk
