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
  // The other buffers; their pages are touched only once the sink is that
  // far behind.
  for (std::size_t spare = 1; spare < buffers_in_turn; ++spare)
    empty_.emplace_back().reserve(buffer_bytes_);
  // The threads begin with the mask in force here: every signal blocked.
  AllSignalsBlocked blocked;
  try {
    thread_ = std::thread(&WriteFollower::follow, this);
    started_ = true;
  } catch (const std::system_error&) {
    empty_.clear();
    return;
  }
  try {
    write_back_thread_ = std::thread(&WriteFollower::start_write_backs, this);
  } catch (const std::system_error&) {
    // The writer starts the write-back itself, in exchange.
  }
}

WriteFollower::~WriteFollower() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_and_join();
}

bool WriteFollower::wake_and_join() {
  handed_on_.notify_one();
  written_further_.notify_one();
  if (thread_.joinable())
    thread_.join();
  if (!write_back_thread_.joinable())
    return false;
  write_back_thread_.join();
  return true;
}

std::string WriteFollower::exchange(std::string&& written, off_t end) {
  if (!started_) {
    // In line: the same buffer comes back once the sink has had it.
    give(written);
    write_back_.reached(end);
    written.clear();
    return std::move(written);
  }
  if (!write_back_thread_.joinable())
    write_back_.reached(end);
  std::unique_lock<std::mutex> lock(mutex_);
  full_.push_back({std::move(written), end});
  handed_on_.notify_one();
  if (end / WriteBackSteps::step_bytes > written_end_ / WriteBackSteps::step_bytes)
    written_further_.notify_one();
  written_end_ = end;
  freed_.wait(lock, [this] { return !empty_.empty(); });
  std::string next = std::move(empty_.back());
  empty_.pop_back();
  return next;
}

bool WriteFollower::finish(off_t end) {
  if (!started_) {
    if (!sink_threw_)
      write_back_.finish(end);
    return !sink_threw_;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = true;
    written_end_ = end;
  }
  if (!wake_and_join())
    write_back_.finish(end);
  return !sink_threw_;
}

void WriteFollower::follow() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    handed_on_.wait(lock, [this] { return stop_ || last_ || !full_.empty(); });
    if (stop_ || full_.empty())
      return;  // stopped, or last_ and the sink has had every buffer
    Handed handed = std::move(full_.front());
    full_.pop_front();
    lock.unlock();
    give(handed.bytes);
    handed.bytes.clear();
    lock.lock();
    empty_.push_back(std::move(handed.bytes));
    freed_.notify_one();
  }
}

void WriteFollower::start_write_backs() {
  off_t started = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    written_further_.wait(lock, [this, started] {
      return stop_ || last_ ||
             written_end_ / WriteBackSteps::step_bytes >
                 started / WriteBackSteps::step_bytes;
    });
    if (stop_)
      return;
    const off_t end = written_end_;
    const bool last = last_;
    lock.unlock();
    if (last) {
      write_back_.finish(end);
      return;
    }
    write_back_.reached(end);
    started = end;
    lock.lock();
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
