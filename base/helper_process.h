// A child process that runs part of this program's work beside it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "base/unique_fd.h"

namespace base {

// A copy of this process (fork, no exec) that runs one function and ends,
// while this process goes on. It starts with every signal blocked, holds no
// descriptor but the ones it is given, and dies with this process; it is
// waited for when this object goes (or at `wait`). Start it only while
// this process has one thread (the installer forks before the download
// starts its digest thread), so that the child may do whatever needs no
// other thread; it talks to
// this process through the descriptors it keeps, and must leave alone what
// it shares with the world (connections, files, standard streams).
class HelperProcess {
 public:
  // The child's exit status when its work threw.
  static constexpr int failed_work_status = 70;

  // Forks the child, with a socket pair between the two: the child runs
  // `work`, given its end of the pair, and then ends with _exit(0), or with
  // _exit(failed_work_status) when `work` throws; it keeps
  // `kept` and its end, and `channel` takes this process's end, which the
  // child never holds. Nothing, with the reason (errno) in `error`, when no
  // child could be made.
  static std::optional<HelperProcess> start_with_channel(
      std::initializer_list<int> kept, const std::function<void(int)>& work,
      UniqueFd& channel, int& error);

  HelperProcess(HelperProcess&& other) noexcept;
  // Waits for this child before it takes the other's.
  HelperProcess& operator=(HelperProcess&& other) noexcept;
  HelperProcess(const HelperProcess&) = delete;
  ~HelperProcess() { wait(); }

  // Waits for the child's end (at once if it has been waited for). True
  // when it ended with status 0, its work done.
  bool wait();

  // The child's process id, until it has been waited for.
  pid_t pid() const { return pid_; }

 private:
  explicit HelperProcess(pid_t pid) : pid_(pid) {}
  static std::optional<HelperProcess> start_keeping(
      const std::vector<int>& kept, const std::function<void()>& work,
      int& error);

  pid_t pid_ = -1;
  bool ended_well_ = false;
};

}  // namespace base
