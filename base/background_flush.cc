#include "base/background_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace base {

void BackgroundFlush::written(off_t total) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    written_ = total;
    if (written_ - flush_begun_at_ < step_bytes || stopping_)
      return;
  }
  if (thread_) {
    more_written_.notify_one();
    return;
  }
  if (!thread_refused_)
    start_thread();
  if (thread_refused_) {
    // Without a thread: start the write-back of what is new, and go on.
    ::sync_file_range(fd_, flush_begun_at_, total - flush_begun_at_,
                      SYNC_FILE_RANGE_WRITE);
    flush_begun_at_ = total;
  }
}

void BackgroundFlush::start_thread() {
  int error = 0;
  thread_ = WorkerThread::start([this] { flush_while_written(); }, error);
  thread_refused_ = !thread_;
}

void BackgroundFlush::flush_while_written() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    more_written_.wait(lock, [this] {
      return stopping_ || written_ - flush_begun_at_ >= step_bytes;
    });
    if (stopping_)
      return;
    flush_begun_at_ = written_;
    lock.unlock();
    const int error = ::fdatasync(fd_) == 0 ? 0 : errno;
    lock.lock();
    if (error_ == 0)
      error_ = error;
  }
}

int BackgroundFlush::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  more_written_.notify_one();
  thread_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

}  // namespace base
