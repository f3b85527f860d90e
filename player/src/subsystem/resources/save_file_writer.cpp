/*
 * Keeps one worker thread that takes a job from job_, writes it through its storage and leaves the
 * result in outcome_ and the buffer in spare_. Callers and worker share mutex_ and one condition
 * variable, so notify_all wakes both sides and each tests its own condition again. The mutex is
 * released during the write, while writing_ keeps idle() false.
 */
#include "subsystem/resources/save_file_writer.hpp"

#include <thread>
#include <utility>

namespace velk {

// thread_ is the last member, so the mutex, condition variable and flags exist before run() uses
// them.
SaveFileWriter::SaveFileWriter(std::chrono::milliseconds delay) : delay_(delay), thread_([this] { run(); }) {}

SaveFileWriter::~SaveFileWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SaveFileWriter::start(std::shared_ptr<HostFs> storage, std::string path,
                           std::vector<std::uint8_t> bytes) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return idle(); });
  outcome_.reset();
  job_ = Job{std::move(storage), std::move(path), std::move(bytes)};
  lock.unlock();
  changed_.notify_all();
}

std::optional<StorageResult<void>> SaveFileWriter::take_outcome(bool wait) {
  std::unique_lock lock(mutex_);
  if (wait) changed_.wait(lock, [&] { return idle(); });
  return std::exchange(outcome_, std::nullopt);
}

void SaveFileWriter::wait_idle() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return idle(); });
}

bool SaveFileWriter::wait_idle_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return idle(); });
}

bool SaveFileWriter::wait_succeeded() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return idle(); });
  return outcome_ && outcome_->has_value();
}

std::vector<std::uint8_t> SaveFileWriter::take_spare() {
  std::lock_guard lock(mutex_);
  return std::exchange(spare_, {});
}

void SaveFileWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return job_ || stopping_; });
    // A job is looked for before the stop, so one handed over just before destruction is still
    // written.
    if (!job_) return;  // stopping, nothing left to write
    Job job = std::move(*job_);
    job_.reset();
    writing_ = true;
    lock.unlock();
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    StorageResult<void> written = job.storage->write_atomic(job.path, job.bytes);
    job.bytes.clear();
    job.storage.reset();
    lock.lock();
    writing_ = false;
    outcome_ = written;
    spare_ = std::move(job.bytes);
    changed_.notify_all();
  }
}

}  // namespace velk
