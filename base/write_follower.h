// Working on a new file's bytes as they are written, on a thread of its own:
// the thread is handed each buffer once the file holds it, so that the work
// overlaps the writing and no byte is read back.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "base/write_back.h"

namespace base {

// Gives `sink` every buffer handed to it, in order, on a thread of its own
// with every signal blocked; a second thread starts the file's write-back
// (WriteBackSteps) as the file grows. The work of both leaves the writer's
// thread. `buffers_in_turn` buffers go round: the one the writer fills and
// those the sink is still to be given; the writer waits when the sink is all
// of them behind, and never gets back a buffer before the sink is done with
// it. The follower holds a descriptor of its own for the write-back, so
// that the writer may drop the file at any time.
//
// Where no thread can be started (a filter that refuses clone3, as container
// profiles from before 2021 do; a limit on processes; no descriptor left),
// `started()` is false and each `exchange` gives the sink the buffer and
// starts the write-back in line, on the writer's thread; where only the
// second thread cannot start, the writer starts the write-back.
class WriteFollower {
 public:
  // How many buffers go round: the writer fills one while the sink is
  // given the others. Eight, so that the sink keeps working through the
  // writer's own pauses: the writer's thread is nearly as busy as the
  // digest's (docs/design-decisions.md).
  static constexpr std::size_t buffers_in_turn = 8;

  WriteFollower(int fd, std::size_t buffer_bytes,
                std::function<void(std::string_view)> sink);
  WriteFollower(const WriteFollower&) = delete;
  WriteFollower& operator=(const WriteFollower&) = delete;
  // Stops the thread where it is (the sink is not called again) and waits
  // for it.
  ~WriteFollower();

  bool started() const { return started_; }

  // `written` has just been written to the file, whole, ending at offset
  // `end`: the file holds exactly these bytes there, and the writer never
  // touches them again (see ReplacementFile::follow_with). Gives back an
  // empty buffer to fill next, with room for `buffer_bytes`; may wait until
  // one is free.
  std::string exchange(std::string&& written, off_t end);
  // The file ends at `end`, and every buffer of it has been handed on: waits
  // until the sink has had them all, starts the write-back of the rest, and
  // ends the thread. False when the sink threw (it is not called after
  // that, and the buffers it was not given count for nothing).
  bool finish(off_t end);

 private:
  struct Handed {
    std::string bytes;
    off_t end = 0;
  };

  void follow();
  void start_write_backs();
  // Wakes both threads and waits for them; false when there was no
  // write-back thread (the writer then starts the write-back itself).
  bool wake_and_join();
  // Gives the sink `bytes` unless it has thrown before; false when it
  // throws now or had thrown.
  bool give(std::string_view bytes);

  std::function<void(std::string_view)> sink_;
  std::size_t buffer_bytes_;
  UniqueFd fd_;
  // The write-back thread's while it runs (else the writer's).
  WriteBackSteps write_back_;
  bool sink_threw_ = false;  // the sink's thread's while it runs

  std::mutex mutex_;
  std::condition_variable handed_on_;  // the thread waits on it
  std::condition_variable freed_;      // the writer waits on it
  std::condition_variable written_further_;  // the write-back thread
  std::deque<Handed> full_;            // guarded by mutex_, as are the rest
  std::vector<std::string> empty_;
  bool last_ = false;
  off_t written_end_ = 0;  // what the file holds
  bool stop_ = false;

  bool started_ = false;
  std::thread thread_;
  std::thread write_back_thread_;
};

}  // namespace base
