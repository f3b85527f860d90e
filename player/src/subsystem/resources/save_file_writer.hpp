// SaveFileWriter: writes save files on a thread of its own, so that the frame
// that completes a save hands over the bytes and goes on drawing while the
// file is written, synced and renamed into place (HostFs::write_atomic).
//
// One file is in flight at a time: a second start() waits for the first to end.
// The outcome of each write is kept until take_outcome() collects it. A writer
// being destroyed finishes the file in flight before its thread ends, so a file
// handed over is never cut short by the program's own shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_api/fs.hpp"

namespace velk {

class SaveFileWriter {
 public:
  // `delay`: a test hook, each file waits this long before it is written.
  explicit SaveFileWriter(std::chrono::milliseconds delay = {});
  ~SaveFileWriter();
  SaveFileWriter(const SaveFileWriter&) = delete;
  SaveFileWriter& operator=(const SaveFileWriter&) = delete;

  // Hands `bytes` over to be written to `path` of `storage`; waits first while
  // another file is in flight. The previous outcome must have been taken.
  void start(std::shared_ptr<HostFs> storage, std::string path, std::vector<std::uint8_t> bytes);
  // The outcome of the last file handed over: nullopt while it is being written
  // (unless `wait`) or when there is none. Taking it frees the writer for the next.
  std::optional<StorageResult<void>> take_outcome(bool wait);
  // Waits until no file is being written; the outcome stays to be taken.
  void wait_idle() const;
  // The same for at most `limit`; false when a file is still being written then.
  bool wait_idle_for(std::chrono::milliseconds limit) const;
  // Waits until no file is being written; whether the outcome held (not taken)
  // is a success.
  bool wait_succeeded() const;
  // The buffer of the last file written, emptied but with its capacity, for the
  // next file to be built in without touching fresh memory; empty when none.
  std::vector<std::uint8_t> take_spare();

 private:
  // No file waiting or being written (mutex_ held).
  bool idle() const { return !job_ && !writing_; }
  struct Job {
    std::shared_ptr<HostFs> storage;
    std::string path;
    std::vector<std::uint8_t> bytes;
  };

  void run();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<Job> job_;                      // handed over, not yet written
  std::optional<StorageResult<void>> outcome_;  // written, not yet taken
  std::vector<std::uint8_t> spare_;             // the last written buffer, emptied
  bool writing_ = false;                        // the thread holds a job
  bool stopping_ = false;
  const std::chrono::milliseconds delay_;
  std::thread thread_;
};

}  // namespace velk
