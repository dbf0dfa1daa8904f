#include "base/write_follower.h"

#include <fcntl.h>

#include <system_error>
#include <utility>

#include "base/signal_mask.h"

namespace base {

WriteFollower::WriteFollower(int fd, std::size_t buffer_bytes,
                             std::function<void(std::string_view)> sink)
    : sink_(std::move(sink)),
      buffer_bytes_(buffer_bytes),
      fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
  // Without a descriptor of its own the follower works in line, where the
  // writer's serves (it is open whenever the writer hands a buffer on).
  write_back_ = WriteBackSteps(fd_.valid() ? fd_.get() : fd);
  if (!fd_.valid())
    return;
  // The second buffer; its pages are touched only once the sink is a
  // buffer behind.
  empty_.emplace_back().reserve(buffer_bytes_);
  // The thread begins with the mask in force here: every signal blocked.
  AllSignalsBlocked blocked;
  try {
    thread_ = std::thread(&WriteFollower::follow, this);
    started_ = true;
  } catch (const std::system_error&) {
    empty_.clear();
  }
}

WriteFollower::~WriteFollower() {
  if (!thread_.joinable())
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  handed_on_.notify_one();
  thread_.join();
}

std::string WriteFollower::exchange(std::string&& written, off_t end) {
  if (!started_) {
    // In line: the same buffer comes back once the sink has had it.
    give(written);
    write_back_.reached(end);
    written.clear();
    return std::move(written);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  full_.push_back({std::move(written), end});
  handed_on_.notify_one();
  freed_.wait(lock, [this] { return !empty_.empty(); });
  std::string next = std::move(empty_.back());
  empty_.pop_back();
  return next;
}

bool WriteFollower::finish(off_t end) {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_ = true;
      end_ = end;
    }
    handed_on_.notify_one();
    thread_.join();
  } else if (!started_ && !sink_threw_) {
    write_back_.finish(end);
  }
  return !sink_threw_;
}

void WriteFollower::follow() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    handed_on_.wait(lock, [this] { return stop_ || last_ || !full_.empty(); });
    if (stop_)
      return;
    if (full_.empty()) {
      // last_, and the sink has had every buffer.
      if (!sink_threw_)
        write_back_.finish(end_);
      return;
    }
    Handed handed = std::move(full_.front());
    full_.pop_front();
    lock.unlock();
    if (give(handed.bytes))
      write_back_.reached(handed.end);
    handed.bytes.clear();
    lock.lock();
    empty_.push_back(std::move(handed.bytes));
    freed_.notify_one();
  }
}

bool WriteFollower::give(std::string_view bytes) {
  if (sink_threw_)
    return false;
  try {
    sink_(bytes);
    return true;
  } catch (...) {
    sink_threw_ = true;
    return false;
  }
}

}  // namespace base
