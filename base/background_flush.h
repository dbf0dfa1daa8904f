// Flushing a file to disk while it is still being written.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/worker_thread.h"

namespace base {

// Flushes what has been written to the open file `fd` so far, again and
// again while it grows, so that the last flush finds little left to do: the
// disk writes (and empties its cache) while the rest of the file is still
// arriving. The flushes run on a worker thread, started once the file has
// grown by `step_bytes`; where no thread can be had, the kernel is only
// asked to start writing back each `step_bytes` (sync_file_range), without
// waiting. The file's last flush stays the caller's.
class BackgroundFlush {
 public:
  // A flush begins once this much more has been written since the last one
  // began (and that one is over).
  static constexpr off_t step_bytes = 2 * 1024 * 1024;

  explicit BackgroundFlush(int fd) : fd_(fd) {}
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;
  ~BackgroundFlush() { stop(); }

  // Notes that the file now holds `total` bytes.
  void written(off_t total);
  // Waits for a flush under way and ends the thread. Gives the error
  // (errno) of the first flush that failed, else 0: the kernel reports a
  // failed write-back to one flush only, so the caller's last flush could
  // miss it.
  int stop();

 private:
  void start_thread();
  void flush_while_written();

  const int fd_;
  std::mutex mutex_;
  std::condition_variable more_written_;
  off_t written_ = 0;
  off_t flush_begun_at_ = 0;  // What the last flush (or write-back) covers.
  bool stopping_ = false;
  bool thread_refused_ = false;
  int error_ = 0;
  std::optional<WorkerThread> thread_;
};

}  // namespace base
