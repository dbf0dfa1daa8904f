// Running other programs: a shell command line run quietly for its output,
// and a program run in the foreground with its output relayed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace local {

// Bytes moved from the child to our standard output per read.
inline constexpr std::size_t relay_buffer_size = 1024;

// How a run of real_execute ended.
struct ExecOutcome {
  enum class Kind {
    success,       // Exit status 0.
    pipe_failed,   // `detail` is the system's error; nothing was started.
    start_failed,  // `detail` is the system's error; nothing was relayed.
    exit_status,   // `detail` is the non-zero exit status.
    signaled,      // `detail` is the signal that ended the program.
    wait_failed    // `detail` is the system's error from the wait.
  };
  Kind kind = Kind::success;
  int detail = 0;

  bool succeeded() const { return kind == Kind::success; }
  friend bool operator==(const ExecOutcome&, const ExecOutcome&) = default;
};

// Runs "bash" (looked up on PATH) with "-c" and `command`, its standard input
// the null device, and returns what it wrote to its standard output; what it
// wrote to its standard error is dropped. Returns once the shell has ended
// and both its streams are at their end. A shell that cannot be found or
// started, a non-zero status or a signal is not reported: the text is what
// was collected, empty when the shell never ran.
std::string exec_output(const std::string& command);

// Runs `program` (a path, not searched for) with `arguments`, its standard
// input the null device, in our environment and working directory. Its
// standard output and standard error, merged in the order it writes them, are
// written to our standard output as they arrive, in pieces of at most
// relay_buffer_size bytes. Returns once the program has ended. `started`, if
// given, is called once the program has started, before the relay.
ExecOutcome real_execute(const std::string& program,
                         const std::vector<std::string>& arguments,
                         const std::function<void()>& started = nullptr);

}  // namespace local
