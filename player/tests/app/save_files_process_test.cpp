// Save files that do not load, met by the real program (SDL's offscreen video
// driver): slot and global files larger than any valid one (sparse, 3 GiB)
// under a 2.5 GB address-space limit are refused with messages naming them,
// and the game starts and goes on; a global file that does not load is found
// renamed beside itself and a fresh one is written at exit; the temporary
// files of interrupted save writes are gone after a start, but not one that
// another velk is writing; a FIFO, a link to
// one or a folder in place of the global or a slot file is refused by name and
// kept, and never holds the game up, and is warned about once per run of
// failed writes, not at every try of the save's back-off; a game whose script
// step never ends waits a bounded time at exit for the slot file being
// written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "hcbasm/assembler.hpp"
#include "subsystem/resources/save_manager.hpp"
#include "subsystem/save/save_state.hpp"
#include "xvfb_session.hpp"

namespace {

namespace fs = std::filesystem;
using velk::process_test::read_file;
using velk::process_test::run_shell;
using velk::process_test::RunResult;
using velk::process_test::velk_binary;

// Copies slot 3 to slot 4 (SaveData 3) and reports whether slot 4 exists,
// loads slot 3 and, once the load fade is over, reports that the game goes
// on; then it ends, and the program with it.
const char* kScript = R"(
.title "SaveFilesProbe"
.mode 5
.syscall ExitMode 1
.syscall Debmess 2
.syscall SaveData 3
.syscall Load 1
main:
  push_i8 3
  syscall ExitMode
  push_i8 3
  push_i8 3
  push_i8 4
  syscall SaveData
  push_string "slot4"
  push_i8 1
  push_i8 4
  push_nil
  syscall SaveData
  push_return
  syscall Debmess
  push_i8 3
  syscall Load
  push_string "phase"
  push_string "after load"
  syscall Debmess
  ret
)";

constexpr std::uintmax_t k3GiB = std::uintmax_t{3} << 30;

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The script's Debmess line that says the game went on past the load.
bool went_on(const std::string& out) {
  return std::regex_search(out, std::regex(R"(DEBUG => phase: \w+\("after load")"));
}

class SaveFilesProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(velk_binary())) GTEST_SKIP() << "velk binary not built: " << velk_binary();
    dir_ = velk::process_test::fresh_dir("velk_save_files_process_" + std::to_string(::getpid()));
    auto written = hcbasm::assemble_to_file(kScript, dir_ / "game.hcb");
    ASSERT_TRUE(written) << written.error().alternate();
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  // One run of velk in the game folder under a 2.5 GB address-space limit
  // (the limit set in the child's shell, so it holds for velk alone); its
  // output and exit status.
  RunResult run(int timeout = 120, const std::string& env = "") const {
    std::string limit = "ulimit -v 2500000 && ";
    // The sanitizers reserve far more address space than that (gcc says so with
    // its macros, clang with __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    limit.clear();
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    limit.clear();
#endif
#endif
    return run_shell(
        "cd '" + dir_.string() + "' && " + limit +
        "XDG_RUNTIME_DIR=/tmp SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy ALSOFT_DRIVERS=null " + env +
        " timeout " + std::to_string(timeout) + " '" + velk_binary().string() + "' --project-dir '" +
        dir_.string() + "' 2>&1");
  }

  // The global file velk wrote at exit: a whole "VLKG" chunk holding a record
  // of version 1.
  void expect_fresh_global_file() const {
    const std::string file = read_file(dir_ / "save/velk_global.bin");
    const std::vector<std::uint8_t> bytes(file.begin(), file.end());
    auto chunk = velk::read_tagged_chunk(bytes, velk::kGlobalSaveTag, velk::kMaxChunkPayload);
    ASSERT_TRUE(chunk && *chunk) << "no global file written at exit";
    auto record = velk::deserialize_global_savedata(**chunk);
    ASSERT_TRUE(record) << record.error().alternate();
    EXPECT_EQ(record->version, 1);
  }

  fs::path dir_;
};

TEST_F(SaveFilesProcess, FilesLargerThanAnyValidOneAreRefusedAndTheGameGoesOn) {
  write_bytes(dir_ / "save/velk_global.bin", "VLKG");
  fs::resize_file(dir_ / "save/velk_global.bin", k3GiB);
  write_bytes(dir_ / "save/velk_s003.bin", std::string(13, '\0'));  // a header with empty texts
  fs::resize_file(dir_ / "save/velk_s003.bin", k3GiB);

  const RunResult r = run();
  EXPECT_EQ(r.status, 0) << r.out;
  // Start-up: the global file is refused, set aside, and the game starts.
  EXPECT_TRUE(contains(r.out, "Failed to load global savedata: read save/velk_global.bin: CapacityExceeded"))
      << r.out;
  EXPECT_TRUE(
      contains(r.out, "save/velk_global.bin could not be loaded: moved to save/velk_global.bin.damaged"))
      << r.out;
  // The copy and the load refuse slot 3, naming it; the script goes on.
  EXPECT_TRUE(
      contains(r.out, "save_data: failed to copy save data: read save/velk_s003.bin: CapacityExceeded"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "DEBUG => slot4: Nil")) << r.out;
  EXPECT_TRUE(contains(r.out, "load: failed to read save slot 3: read save/velk_s003.bin: CapacityExceeded"))
      << r.out;
  EXPECT_TRUE(went_on(r.out)) << r.out;

  EXPECT_FALSE(fs::exists(dir_ / "save/velk_s004.bin"));
  EXPECT_EQ(fs::file_size(dir_ / "save/velk_s003.bin"), k3GiB);
  EXPECT_EQ(fs::file_size(dir_ / "save/velk_global.bin.damaged"), k3GiB);
  expect_fresh_global_file();
}

TEST_F(SaveFilesProcess, AGlobalFileThatDoesNotLoadIsSetAsideAndWrittenAfresh) {
  // A whole record with one bool byte out of range: its trailer is valid.
  velk::GlobalSaveDataV1 data;
  data.version = 1;
  std::vector<std::uint8_t> record = *velk::serialize_global_savedata(data);
  record[record.size() - 8 - 4 - 1] = 2;  // close_immediate, before the font id and the empty name
  std::vector<std::uint8_t> chunk;
  ASSERT_TRUE(velk::append_tagged_chunk(chunk, record, velk::kGlobalSaveTag, velk::kMaxChunkPayload));

  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> taken;  // names beside it that are already there
    std::string aside;
  };
  const Case cases[] = {
      {"no trailer", "flags and settings of an older build", {}, "velk_global.bin.damaged"},
      {"trailer, bad record", std::string(chunk.begin(), chunk.end()), {}, "velk_global.bin.damaged"},
      {"earlier damaged file kept",
       "damaged again",
       {"velk_global.bin.damaged"},
       "velk_global.bin.damaged.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "save");
    write_bytes(dir_ / "save/velk_global.bin", c.bytes);
    for (const std::string& name : c.taken) write_bytes(dir_ / "save" / name, "earlier");

    const RunResult r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "save/velk_global.bin could not be loaded: moved to save/" + c.aside))
        << r.out;
    EXPECT_TRUE(went_on(r.out)) << r.out;
    EXPECT_EQ(read_file(dir_ / "save" / c.aside), c.bytes);
    for (const std::string& name : c.taken) EXPECT_EQ(read_file(dir_ / "save" / name), "earlier");
    expect_fresh_global_file();
  }
}

TEST_F(SaveFilesProcess, TemporaryFilesOfInterruptedWritesAreGoneAfterAStart) {
  const std::vector<std::string> leftovers = {".velk_s000.bin.Ab12Cd", ".velk_s042.bin.zz9ZZ9",
                                              ".velk_global.bin.q1W2e3"};
  const std::vector<std::string> others = {".velk_s000.bin.Ab12C", ".velk_s0000.bin.Ab12Cd",
                                           ".notes.txt.Ab12Cd", "velk_s001.bin.Ab12Cd"};
  for (const std::string& name : leftovers) {
    write_bytes(dir_ / "save" / name, std::string(1024, 'x'));
    fs::last_write_time(dir_ / "save" / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  for (const std::string& name : others) write_bytes(dir_ / "save" / name, "keep");
  // Another velk on the same game is writing this one: it holds its lock.
  const std::string in_use = ".velk_s007.bin.Wr1t3s";
  write_bytes(dir_ / "save" / in_use, "half of a save");
  const int lock = ::open((dir_ / "save" / in_use).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  const RunResult r = run();
  ::close(lock);
  EXPECT_EQ(r.status, 0) << r.out;
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(dir_ / "save" / name)) << name;
  for (const std::string& name : others) EXPECT_EQ(read_file(dir_ / "save" / name), "keep") << name;
  EXPECT_EQ(read_file(dir_ / "save" / in_use), "half of a save");
  expect_fresh_global_file();
}

// Saves slot 0; when slot 0 then exists, says so and ends; else loads it
// and, once the load fade is over, reports that the game goes on, and ends.
const char* kSaveThenLoadScript = R"(
.title "SpecialFilesProbe"
.mode 5
.syscall ExitMode 1
.syscall Debmess 2
.syscall SaveCreate 2
.syscall SaveData 3
.syscall Load 1
.syscall ThreadNext 0
main:
  push_i8 3
  syscall ExitMode
  push_i8 3
  push_i8 0
  syscall SaveCreate
  syscall ThreadNext
  syscall ThreadNext
  syscall ThreadNext
  push_i8 1
  push_i8 0
  push_nil
  syscall SaveData
  push_return
  jz load
  push_string "phase"
  push_string "slot 0 written"
  syscall Debmess
  ret
load:
  push_i8 0
  syscall Load
  push_string "phase"
  push_string "after load"
  syscall Debmess
  ret
)";

TEST_F(SaveFilesProcess, WhatIsNotARegularFileIsRefusedByNameAndKeptAndNeverWaitedOn) {
  auto written = hcbasm::assemble_to_file(kSaveThenLoadScript, dir_ / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
  enum class Made { Fifo, LinkToFifo, Folder };
  struct Case {
    const char* name;  // in save/
    Made made;
  };
  const Case cases[] = {
      {"velk_global.bin", Made::Fifo},     {"velk_global.bin", Made::LinkToFifo},
      {"velk_global.bin", Made::Folder},   {"velk_s000.bin", Made::Fifo},
      {"velk_s000.bin", Made::LinkToFifo}, {"velk_s000.bin", Made::Folder},
  };
  for (const Case& c : cases) {
    const bool global = std::string(c.name) == "velk_global.bin";
    const char* kind = c.made == Made::Folder ? "a folder" : "a FIFO";
    SCOPED_TRACE(std::string(c.name) + " as " + kind + (c.made == Made::LinkToFifo ? " behind a link" : ""));
    fs::remove_all(dir_ / "save");
    fs::create_directories(dir_ / "save");
    const fs::path at = dir_ / "save" / c.name;
    switch (c.made) {
      case Made::Fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
        break;
      case Made::LinkToFifo:
        ASSERT_EQ(::mkfifo((dir_ / "save/pipe").c_str(), 0644), 0);
        fs::create_symlink("pipe", at);
        break;
      case Made::Folder:
        fs::create_directory(at);
        break;
    }
    const fs::file_type made_type = fs::symlink_status(at).type();

    // A wait on the FIFO would hold velk until the timeout's end (status 124).
    const RunResult r = run(60);
    EXPECT_EQ(r.status, 0) << r.out;
    // A read names it; a save that cannot be written says so once, in one
    // line with what to do.
    const std::string named =
        global ? fmt::format("save/{} is {}, not a regular file: not read", c.name, kind)
               : fmt::format(
                     "save slot 0 was not written: {} is {}, which velk leaves as it is; move it out of the "
                     "save folder; the game goes on, and velk tries the save again",
                     (dir_ / "save" / c.name).string(), kind);
    EXPECT_TRUE(contains(r.out, named)) << named << "\n" << r.out;
    if (global) {
      EXPECT_TRUE(contains(r.out, "Failed to load global savedata: read save/velk_global.bin: InvalidData"))
          << r.out;
      EXPECT_TRUE(contains(r.out, "keeping the file on disk unchanged")) << r.out;
      // The slot files are not held up by it.
      EXPECT_TRUE(contains(r.out, "phase: ConstString(\"slot 0 written\"")) << r.out;
    } else {
      EXPECT_FALSE(contains(r.out, "render_frame")) << r.out;
      EXPECT_TRUE(contains(r.out, "load: failed to read save slot 0: save slot 0 does not exist")) << r.out;
      EXPECT_TRUE(went_on(r.out)) << r.out;
      expect_fresh_global_file();
    }
    EXPECT_EQ(fs::symlink_status(at).type(), made_type);
    if (c.made == Made::LinkToFifo) {
      EXPECT_EQ(fs::status(at).type(), fs::file_type::fifo);
    }
  }
}

// Saves slot 0 and goes on for 330 frames while the back-off tries it again
// (after 1, 2, 4, ... 256 frames); then saves slot 1, waits until slot 1
// exists (at most 600 frames), saves slot 0 again and goes on for 130 frames.
// Volatile global 0 counts the frames of each wait.
const char* kBackoffScript = R"(
.title "BackoffProbe"
.mode 5
.globals 0 1
.syscall ExitMode 1
.syscall Debmess 2
.syscall SaveCreate 2
.syscall SaveData 3
.syscall ThreadNext 0
main:
  push_i8 3
  syscall ExitMode
  push_i8 3
  push_i8 0
  syscall SaveCreate
  push_i8 0
  pop_global 0
first_run:
  syscall ThreadNext
  push_global 0
  push_i8 1
  add
  pop_global 0
  push_global 0
  push_i16 330
  lt
  jz save_1
  jmp first_run
save_1:
  push_i8 3
  push_i8 1
  syscall SaveCreate
  push_i8 0
  pop_global 0
wait_1:
  syscall ThreadNext
  push_i8 1
  push_i8 1
  push_nil
  syscall SaveData
  push_return
  jz not_yet
  jmp written_1
not_yet:
  push_global 0
  push_i8 1
  add
  pop_global 0
  push_global 0
  push_i16 600
  lt
  jz written_1
  jmp wait_1
written_1:
  push_string "slot 1 written"
  push_global 0
  syscall Debmess
  push_i8 3
  push_i8 0
  syscall SaveCreate
  push_i8 0
  pop_global 0
second_run:
  syscall ThreadNext
  push_global 0
  push_i8 1
  add
  pop_global 0
  push_global 0
  push_i16 130
  lt
  jz done
  jmp second_run
done:
  push_string "done"
  push_global 0
  syscall Debmess
  ret
)";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A FIFO as slot 0: the save's back-off tries it again and again (9 times in
// the first 330 frames), but the refusal is told once, in one line; the save
// of slot 1 ends that run of failures, so the next save of slot 0 is told
// again, once.
TEST_F(SaveFilesProcess, AFifoSlotFileIsWarnedAboutOncePerRunOfFailedWrites) {
  auto written = hcbasm::assemble_to_file(kBackoffScript, dir_ / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
  fs::create_directories(dir_ / "save");
  ASSERT_EQ(::mkfifo((dir_ / "save/velk_s000.bin").c_str(), 0644), 0);

  const RunResult r = run(120, "VELK_LOG=debug");
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(contains(r.out, "DEBUG => done")) << r.out;
  EXPECT_TRUE(contains(r.out, "DEBUG => slot 1 written")) << r.out;
  EXPECT_FALSE(contains(r.out, "DEBUG => slot 1 written: Int(600)")) << r.out;
  EXPECT_EQ(count_of(r.out, "save slot 0 was not written: " + (dir_ / "save/velk_s000.bin").string() +
                                " is a FIFO, which velk leaves as it is"),
            2u)
      << r.out;
  EXPECT_EQ(count_of(r.out, "was not written"), 2u) << r.out;
  EXPECT_EQ(count_of(r.out, "velk_s000.bin is a FIFO"), 2u) << r.out;
  EXPECT_EQ(fs::symlink_status(dir_ / "save/velk_s000.bin").type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "save/velk_s001.bin"));
}

// Saves slot 1 and waits, at most 3000 frames, until it exists; then says
// after how many frames (volatile global 0) and ends.
const char* kSaveUntilWrittenScript = R"(
.title "UnwritableProbe"
.mode 5
.globals 0 1
.syscall ExitMode 1
.syscall Debmess 2
.syscall SaveCreate 2
.syscall SaveData 3
.syscall ThreadNext 0
main:
  push_i8 3
  syscall ExitMode
  push_i8 3
  push_i8 1
  syscall SaveCreate
  push_i8 0
  pop_global 0
wait:
  syscall ThreadNext
  push_i8 1
  push_i8 1
  push_nil
  syscall SaveData
  push_return
  jz not_yet
  jmp written
not_yet:
  push_global 0
  push_i8 1
  add
  pop_global 0
  push_global 0
  push_i16 3000
  lt
  jz written
  jmp wait
written:
  push_string "slot 1 after"
  push_global 0
  syscall Debmess
  ret
)";

// A save folder velk cannot write into: a regular file where the folder should
// be (which stops root too), and a folder without write permission (for root,
// velk runs as nobody). The save's back-off tries again and again, but one
// line says it, with the folder's full path, the system's reason and what to
// do; the game goes on. Once the folder can be written (the test mends it when
// the line has come), the save tried again is written and the game sees it.
TEST_F(SaveFilesProcess, AnUnwritableSaveFolderIsToldOnceWithWhatToDo) {
  auto written = hcbasm::assemble_to_file(kSaveUntilWrittenScript, dir_ / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
  const bool root = ::geteuid() == 0;
  const std::string velk = "'" + velk_binary().string() + "'";
  struct Case {
    const char* name;
    std::string make;    // shell commands in the game folder
    std::string mend;    // the same, once the message has come
    std::string prefix;  // before velk's path
    const char* reason;
  };
  std::vector<Case> cases = {
      {"a file where the folder should be", "rm -rf save && echo x > save", "rm save && mkdir save", "",
       "create a file in it: Not a directory"},
  };
  const std::string as_nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
  if (!root) {
    cases.push_back({"a folder without write permission", "rm -rf save && mkdir save && chmod 555 save",
                     "chmod 755 save", "", "create a file in it: Permission denied"});
  } else if (run_shell(as_nobody + velk + " --version >/dev/null 2>&1").status == 0) {
    cases.push_back({"a folder nobody may write", "rm -rf save && mkdir save && chmod 555 save",
                     "chmod 777 save", as_nobody, "create a file in it: Permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = (dir_ / "velk.log").string();
    const RunResult r = run_shell(
        "cd '" + dir_.string() + "' && " + c.make + " && (XDG_RUNTIME_DIR=/tmp SDL_VIDEODRIVER=offscreen " +
        "SDL_AUDIODRIVER=dummy ALSOFT_DRIVERS=null timeout 120 " + c.prefix + velk + " --project-dir '" +
        dir_.string() + "' >'" + log +
        "' 2>&1 & pid=$!; while kill -0 $pid 2>/dev/null && ! grep -q 'was not " + "written' '" + log +
        "'; do sleep 0.1; done; " + c.mend + "; wait $pid; echo \"status $?\" >>'" + log + "')");
    const std::string out = read_file(dir_ / "velk.log");
    EXPECT_TRUE(contains(out, "status 0")) << r.out << out;
    const std::string message = "save slot 1 was not written: the save folder " + (dir_ / "save").string() +
                                " cannot be written (" + c.reason +
                                "); make it writable, or copy the game folder to a folder you own and play "
                                "the copy; the game goes on, and velk tries the save again\n";
    EXPECT_EQ(count_of(out, message), 1u) << out;
    EXPECT_EQ(count_of(out, "was not written"), 1u) << out;
    for (const char* old : {"render_frame", "create failed", ": Io"})
      EXPECT_FALSE(contains(out, old)) << old << out;
    EXPECT_TRUE(contains(out, "DEBUG => slot 1 after")) << out;
    EXPECT_FALSE(contains(out, "DEBUG => slot 1 after: Int(3000)")) << out;
    EXPECT_TRUE(fs::is_regular_file(dir_ / "save/velk_s001.bin")) << out;
  }
}

// Saves slot 0 (title "Stuck") after 40 frames, and in the next step loops
// for ever without yielding. A close is asked for at every frame from 20 on
// (ExitMode 2 makes those before the loop harmless); the one queued while
// the loop runs ends velk after its 3 s.
std::string stuck_script() {
  std::string script = R"(
.title "StuckProbe"
.mode 5
.syscall ExitMode 1
.syscall Debmess 2
.syscall SaveCreate 2
.syscall ThreadNext 0
main:
  push_i8 2
  syscall ExitMode
)";
  for (int frame = 0; frame < 40; ++frame) script += "  syscall ThreadNext\n";
  script += R"(  push_i8 0
  push_string "Stuck"
  syscall SaveCreate
  push_i8 3
  push_i8 0
  syscall SaveCreate
  syscall ThreadNext
  push_string "phase"
  push_string "stuck"
  syscall Debmess
stuck:
  jmp stuck
)";
  return script;
}

// The slot file handed over just before the step that never ends is still
// being written (held back by the test delay) when velk gives up on the step:
// velk waits for it, but for about 2 s at most.
TEST_F(SaveFilesProcess, AStuckScriptsExitWaitsABoundedTimeForTheSlotFileBeingWritten) {
  auto written = hcbasm::assemble_to_file(stuck_script(), dir_ / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
  {
    std::ofstream input(dir_ / "input.txt");
    for (int frame = 20; frame < 3000; ++frame) input << frame << " close\n";
  }
  const std::string old_file = std::string(13, '\0') + "the file before";
  struct Case {
    const char* what;
    int delay_ms;  // before the writer writes the file
    bool written;  // in place when velk has ended
  };
  // 4 s: the write ends about 1 s after velk gives up on the step (3 s), well
  // within the 2 s. 60 s: far past them, and past the run's own timeout, so
  // only a bounded wait lets velk end on time.
  const Case cases[] = {{"written during the wait", 4000, true}, {"given up", 60000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(dir_ / "save/velk_s000.bin", old_file);
    const RunResult r = run(45, "VELK_INPUT_SCRIPT='" + (dir_ / "input.txt").string() +
                                    "' VELK_TEST_SAVE_WRITE_DELAY_MS=" + std::to_string(c.delay_ms));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "without yielding; ending velk")) << r.out;
    EXPECT_EQ(contains(r.out, "was still being written"), !c.written) << r.out;
    const std::string file = read_file(dir_ / "save/velk_s000.bin");
    if (c.written) {
      const std::vector<std::uint8_t> bytes(file.begin(), file.end());
      auto header = velk::parse_slot_header(bytes, velk::Nls::UTF8);
      ASSERT_TRUE(header) << header.error().alternate();
      EXPECT_EQ(header->title, "Stuck");
    } else {
      EXPECT_EQ(file, old_file);
    }
  }
}

}  // namespace
