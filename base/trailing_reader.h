// Reading back a file while it is still being written, on a thread of its
// own, so that the work done on its bytes overlaps the writing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/unique_fd.h"
#include "base/write_back.h"

namespace base {

// Follows a writer through a file: each time the writer says how far the
// file is written, a thread reads up to there (pread, from the page cache)
// and gives `sink` the bytes in order, in pieces of at most `piece_bytes`.
// The sink runs on that thread only, with every signal blocked, and must not
// throw. The reader holds a descriptor of its own for the file, so that the
// writer may close or drop it at any time. Behind its reads it starts the
// file's write-back (WriteBackSteps), which drops pages from the cache once
// written: after the reads, so that no page is dropped before it is read,
// and off the writer's thread (the writer leaves it, see
// ReplacementFile::write_back_elsewhere).
//
// Where no thread can be started (a filter that refuses clone3, as container
// profiles from before 2021 do; a limit on processes; no descriptor left),
// `started()` is false and nothing is read: the caller gives the sink the
// pieces itself.
class TrailingReader {
 public:
  static constexpr std::size_t piece_bytes = 64 * 1024;

  // Why the reader stopped before the end it was given.
  enum class Fault {
    none,
    read,        // pread failed: `error()` has its errno
    short_file,  // the file ended before the end it was said to have
    sink_threw,  // the sink threw
    abandoned,   // the reader was stopped before `finish`
  };

  TrailingReader(int fd, std::function<void(std::string_view)> sink);
  TrailingReader(const TrailingReader&) = delete;
  TrailingReader& operator=(const TrailingReader&) = delete;
  // Stops the thread where it is and waits for it.
  ~TrailingReader();

  bool started() const { return started_; }
  // The file is written from its start up to `end` (which only grows).
  void written_up_to(off_t end);
  // The file ends at `end`: waits until the thread has given the sink
  // everything up to there, and ends it. False when it stopped before; see
  // `fault()`. After it, the sink is no longer called.
  bool finish(off_t end);

  Fault fault() const { return fault_; }
  int error() const { return error_; }

 private:
  void follow();
  bool read_up_to(off_t end);
  // The end the thread is to read up to next, and whether it is the file's
  // last; false when it is to stop.
  bool wait_for_more(off_t& end, bool& last);

  UniqueFd fd_;
  std::function<void(std::string_view)> sink_;
  std::unique_ptr<char[]> buffer_;
  off_t read_ = 0;  // the thread's own until it is joined
  WriteBackSteps write_back_;  // the thread's too

  std::mutex mutex_;
  std::condition_variable more_;
  off_t written_ = 0;  // guarded by mutex_, as is the one below
  bool last_ = false;
  // Set under mutex_ too; read between pieces without it.
  std::atomic<bool> stop_ = false;
  off_t announced_ = 0;  // the writer's, read without the lock

  Fault fault_ = Fault::none;  // the thread's until it is joined
  int error_ = 0;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace base
