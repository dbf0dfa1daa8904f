/*
 * Joins a thread before its handle is replaced or destroyed, as std::thread would otherwise
 * terminate the process.
 */
#include "base/worker_thread.h"

#include <system_error>

#include "base/signal_mask.h"

namespace base {

std::optional<WorkerThread> WorkerThread::start(std::function<void()> work,
                                                int& error) {
  // A new thread inherits its creator's signal mask, so the block must come before the
  // construction.
  AllSignalsBlocked blocked;
  try {
    return WorkerThread(std::thread(std::move(work)));
  } catch (const std::system_error& failure) {
    error = failure.code().value();
    return std::nullopt;
  }
}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) {
  if (thread_.joinable())
    thread_.join();
  thread_ = std::move(other.thread_);
  return *this;
}

WorkerThread::~WorkerThread() {
  if (thread_.joinable())
    thread_.join();
}

}  // namespace base
