// Flushing a file to disk while it is still being written.
#pragma once

#include <sys/types.h>

#include <optional>

#include "base/helper_process.h"
#include "base/unique_fd.h"

namespace base {

// Flushes what has been written to the open file `fd` so far, again and
// again while it grows, so that the last flush finds little left to do: the
// disk writes (and empties its cache) while the rest of the file is still
// arriving. The flushes are made by a child process (a copy of this one,
// forked once the file has grown by `step_bytes`) that shares the open file
// and flushes it each time it is asked, while this process goes on writing;
// it is waited for in `stop`. Where no child can be had, the kernel is only
// asked to start writing back each `step_bytes` (sync_file_range), without
// waiting. The file's last flush stays the caller's.
class BackgroundFlush {
 public:
  // A flush is asked for once this much more has been written since the
  // last one began, and that one is over.
  static constexpr off_t step_bytes = 2 * 1024 * 1024;

  explicit BackgroundFlush(int fd) : fd_(fd) {}
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;
  ~BackgroundFlush() { stop(); }

  // Notes that the file now holds `total` bytes.
  void written(off_t total);
  // The file is complete at `total` bytes: asks at once for a flush of
  // what no flush has covered yet (beside one under way), and for none
  // after it, so that the flush runs while the caller does what comes
  // before its own last flush. `stop` waits for it.
  void flush_rest(off_t total);
  // Asks for no further flush: the caller's last one comes next. A flush
  // under way goes on, and `stop` still waits for it.
  void ask_no_more() { asking_ = false; }
  // Waits for the flushes asked for, then for the child's end. Gives the error
  // (errno) of the first flush that failed, else 0: the kernel reports a
  // failed write-back to one flush only, so the caller's last flush could
  // miss it. A child that ended in the middle of a flush counts as a failed
  // flush (EIO): what it would have reported is lost.
  int stop();

 private:
  void start_flusher();
  bool ask_for_flush();
  void flush_up_to(off_t total);
  // Takes the answers to the flushes asked for that have come (or, with
  // `wait`, all of them, as they come).
  void take_answers(bool wait);

  const int fd_;
  off_t flush_begun_at_ = 0;  // What the last flush (or write-back) covers.
  // To the child: one byte asks, an int (errno) answers, in order.
  UniqueFd channel_;
  int flushes_asked_ = 0;  // Not answered yet.
  bool flusher_refused_ = false;
  bool asking_ = true;
  bool stopped_ = false;
  int error_ = 0;
  // Last, so that it is waited for after its channel has closed.
  std::optional<HelperProcess> flusher_;
};

}  // namespace base
