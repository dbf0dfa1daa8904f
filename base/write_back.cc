#include "base/write_back.h"

#include <fcntl.h>

namespace base {

void WriteBackSteps::reached(off_t end) {
  if (end - started_ >= step_bytes)
    start(started_ + (end - started_) / step_bytes * step_bytes);
}

void WriteBackSteps::finish(off_t end) {
  start(end);
}

// sync_file_range starts it on an ordinary file system. overlayfs (a
// container's /usr/bin) takes that call on its own pages, which hold none
// of the file's, and the whole file waited for the last flush; it passes
// fadvise to the file below, where DONTNEED starts the same write-back
// (pages still being written stay cached).
void WriteBackSteps::start(off_t up_to) {
  if (fd_ < 0 || up_to <= started_)
    return;
  const off_t length = up_to - started_;
  ::sync_file_range(fd_, started_, length, SYNC_FILE_RANGE_WRITE);
  ::posix_fadvise(fd_, started_, length, POSIX_FADV_DONTNEED);
  started_ = up_to;
}

}  // namespace base
