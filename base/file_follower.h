// Reading a file in a child process while this one writes it, and getting
// the child's result at the end.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/helper_process.h"
#include "base/unique_fd.h"

namespace base {

// A HelperProcess that reads the open file `fd` (with pread, which leaves
// the file's offset alone) from `from` on, as far as it is told the file
// has been written, passes each piece to `consume` in order and, once told
// the file is complete, sends back what `result` gives. This process only
// tells it how far the file goes (a few bytes over a socket pair each
// time), so the bytes are copied once more, by the child, from the page
// cache, and the child's work runs on another core. The child starts as a
// copy of this process, so whatever `consume` and `result` use is the state
// it had at `start`; this process must not expect that state to change.
class FileFollower {
 public:
  using Consume = std::function<void(std::string_view piece)>;
  using Result = std::function<std::string()>;

  // The most the child reads at once.
  static constexpr std::size_t piece_bytes = 256 * 1024;

  // Starts the child; nothing, with the reason (errno) in `error`, when no
  // child could be made.
  static std::optional<FileFollower> start(int fd, off_t from,
                                           const Consume& consume,
                                           const Result& result, int& error);

  FileFollower(FileFollower&&) = default;
  FileFollower& operator=(FileFollower&&) = delete;
  // Without `finish`: the child sees its channel close, ends without a
  // result, and is waited for.
  ~FileFollower() = default;

  // Tells the child that the file now holds `total` bytes; false once the
  // child is gone (then `finish` gives nothing).
  bool written(off_t total);
  // Tells the child that the file is complete at the last `total` given,
  // waits for it and gives its result; nothing when it ended without one
  // (it was lost, or the file held less than it was told).
  std::optional<std::string> finish();

 private:
  FileFollower(UniqueFd channel, HelperProcess child)
      : child_(std::move(child)), channel_(std::move(channel)) {}

  // Declared first, so that it is waited for after its channel has closed.
  HelperProcess child_;
  UniqueFd channel_;
};

}  // namespace base
