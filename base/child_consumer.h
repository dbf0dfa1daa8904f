// Handing a stream to a function that runs in a child process beside this
// one, and getting its result at the end.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/helper_process.h"
#include "base/unique_fd.h"

namespace base {

// The pieces given here are sent over a socket pair to a HelperProcess,
// which passes each to `consume` in order and, at the end of the stream,
// sends back what `result` gives. This process only copies each piece into
// the socket, and waits only while the child is a socket buffer behind; the
// child's work runs on another core. The child starts as a copy of this
// process, so whatever `consume` and `result` use is the state it had at
// `start`; this process must not expect that state to change.
class ChildConsumer {
 public:
  using Consume = std::function<void(std::string_view piece)>;
  using Result = std::function<std::string()>;

  // Starts the child; nothing, with the reason (errno) in `error`, when no
  // child could be made.
  static std::optional<ChildConsumer> start(const Consume& consume,
                                            const Result& result, int& error);

  ChildConsumer(ChildConsumer&&) = default;
  ChildConsumer& operator=(ChildConsumer&&) = delete;
  // Without `finish`: ends the stream unfinished and waits for the child.
  ~ChildConsumer() = default;

  // Sends `piece`; false once the child is gone (then `finish` gives
  // nothing).
  bool give(std::string_view piece);
  // Ends the stream, waits for the child and gives its result; nothing when
  // it ended without one.
  std::optional<std::string> finish();

 private:
  ChildConsumer(UniqueFd channel, HelperProcess child)
      : child_(std::move(child)), channel_(std::move(channel)) {}

  // Declared first, so that it is waited for after its channel has closed:
  // the child ends when it sees its stream end.
  HelperProcess child_;
  UniqueFd channel_;
};

}  // namespace base
