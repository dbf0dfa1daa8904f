/*
 * Feeds a file's bytes to a sink on a second thread while the file still grows. The writer's calls
 * only raise an end position under the mutex and wake the thread, which alternates between waiting
 * for a higher end and reading up to it. A fault ends the thread early; later announcements then
 * change nothing, and `finish` reports it.
 */
#include "base/trailing_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/signal_mask.h"

namespace base {

TrailingReader::TrailingReader(int fd,
                               std::function<void(std::string_view)> sink)
    : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), sink_(std::move(sink)) {
  if (!fd_.valid())
    return;
  buffer_ = std::make_unique<char[]>(piece_bytes);
  write_back_ = WriteBackSteps(fd_.get());
  // The thread begins with the mask in force here: every signal blocked.
  AllSignalsBlocked blocked;
  try {
    thread_ = std::thread(&TrailingReader::follow, this);
    started_ = true;
  } catch (const std::system_error&) {
    fd_.reset();
    buffer_.reset();
  }
}

TrailingReader::~TrailingReader() {
  if (!thread_.joinable())
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  more_.notify_one();
  thread_.join();
}

void TrailingReader::written_up_to(off_t end) {
  if (!started_ || end <= announced_)
    return;
  announced_ = end;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    written_ = end;
  }
  more_.notify_one();
}

bool TrailingReader::finish(off_t end) {
  if (!started_)
    return false;
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      written_ = std::max(written_, end);
      last_ = true;
    }
    more_.notify_one();
    thread_.join();
  }
  // The join above makes the thread's last write to `fault_` visible here without the lock.
  return fault_ == Fault::none;
}

void TrailingReader::follow() {
  off_t end = 0;
  bool last = false;
  while (wait_for_more(end, last)) {
    if (!read_up_to(end))
      return;
    // `read_up_to` also returns true when `stop_` cut it short, so the end may not be reached yet;
    // the next wait then returns false and the fault becomes `abandoned`.
    if (last && !stop_) {
      write_back_.finish(read_);
      return;
    }
  }
  fault_ = Fault::abandoned;
}

bool TrailingReader::wait_for_more(off_t& end, bool& last) {
  std::unique_lock<std::mutex> lock(mutex_);
  // An end announced during a read is seen here before sleeping, so no wake-up is lost. `last_`
  // counts by itself because finish(0) on an empty file leaves `written_` equal to `read_`.
  more_.wait(lock, [this] { return stop_ || last_ || written_ > read_; });
  end = written_;
  last = last_;
  return !stop_;
}

bool TrailingReader::read_up_to(off_t end) {
  while (read_ < end && !stop_) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<off_t>(end - read_, static_cast<off_t>(piece_bytes)));
    // The duplicated descriptor shares its file offset with the writer's; pread leaves that offset
    // alone.
    const ssize_t got = ::pread(fd_.get(), buffer_.get(), want, read_);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      fault_ = Fault::read;
      error_ = errno;
      return false;
    }
    if (got == 0) {
      fault_ = Fault::short_file;
      return false;
    }
    try {
      sink_(std::string_view(buffer_.get(), static_cast<std::size_t>(got)));
    } catch (...) {
      fault_ = Fault::sink_threw;
      return false;
    }
    read_ += got;
    write_back_.reached(read_);
  }
  return true;
}

}  // namespace base
