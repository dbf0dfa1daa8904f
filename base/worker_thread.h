// A second thread for work that runs beside the main one.
#pragma once

#include <functional>
#include <optional>
#include <thread>

namespace base {

// A thread started with every signal blocked, so that signals stay the main
// thread's, and joined when this object goes. The system may refuse a thread
// (a container's filter that refuses clone3 with EPERM, a limit on
// processes): then none is started and the caller does the work itself.
class WorkerThread {
 public:
  // Runs `work` on a new thread, or gives nothing, with the reason (errno)
  // in `error`, when no thread could be started.
  static std::optional<WorkerThread> start(std::function<void()> work,
                                           int& error);

  WorkerThread(WorkerThread&&) = default;
  // Waits for this thread's work to end before it takes the other's.
  WorkerThread& operator=(WorkerThread&& other);
  // Waits for the work to end.
  ~WorkerThread();

 private:
  explicit WorkerThread(std::thread thread) : thread_(std::move(thread)) {}

  std::thread thread_;
};

}  // namespace base
