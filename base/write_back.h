// Starting a new file's write-back while it is still being written, so that
// the flush at its end finds little left to do.
#pragma once

#include <sys/types.h>

namespace base {

// Each time another `step_bytes` of a file are written, asks the kernel to
// start writing them back to disk, without waiting for it. The descriptor
// is not owned.
class WriteBackSteps {
 public:
  static constexpr off_t step_bytes = 2 * 1024 * 1024;

  explicit WriteBackSteps(int fd = -1) : fd_(fd) {}

  // The file is written up to `end`: starts the write-back of each whole
  // step not started yet.
  void reached(off_t end);
  // The file ends at `end`: starts the write-back of whatever none has
  // covered yet.
  void finish(off_t end);

 private:
  void start(off_t up_to);

  int fd_;
  off_t started_ = 0;  // What the write-backs started so far cover.
};

}  // namespace base
