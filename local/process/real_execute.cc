#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "local/process/file_descriptor.h"
#include "local/process/process.h"
#include "local/process/spawn_child.h"

namespace local {
namespace {

// Writes each piece read from `source` to standard output straight away,
// until the stream ends or a read fails. Should standard output stop taking
// bytes, the rest is still read and dropped, so that the child does not
// stall on a full pipe.
void relay_to_standard_output(int source) {
  char buffer[relay_buffer_size];
  bool relaying = true;
  while (true) {
    ssize_t count = ::read(source, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      return;
    if (relaying)
      relaying = base::write_all(
          STDOUT_FILENO, std::string_view(buffer, static_cast<size_t>(count)));
  }
}

// Lets the child write this far ahead of the relay before it blocks, so that
// a chatty child is not woken for every few reads the relay makes. Where the
// system refuses the size, the pipe keeps its own.
constexpr int relay_pipe_bytes = 1024 * 1024;

void enlarge(const Pipe& pipe) {
  ::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, relay_pipe_bytes);
}

ExecOutcome outcome_of(ChildEnd end) {
  switch (end.kind) {
    case ChildEnd::Kind::exited:
      if (end.value == 0)
        return {ExecOutcome::Kind::success, 0};
      return {ExecOutcome::Kind::exit_status, end.value};
    case ChildEnd::Kind::signaled:
      return {ExecOutcome::Kind::signaled, end.value};
    case ChildEnd::Kind::wait_failed:
      break;
  }
  return {ExecOutcome::Kind::wait_failed, end.value};
}

}  // namespace

ExecOutcome real_execute(const std::string& program,
                         const std::vector<std::string>& arguments,
                         const std::function<void()>& started) {
  Pipe pipe = make_pipe();
  if (pipe.error != 0)
    return {ExecOutcome::Kind::pipe_failed, pipe.error};
  enlarge(pipe);

  std::vector<std::string> argument_vector;
  argument_vector.reserve(arguments.size() + 1);
  argument_vector.push_back(program);
  argument_vector.insert(argument_vector.end(), arguments.begin(),
                         arguments.end());
  SpawnResult spawned =
      spawn_child(program, argument_vector,
                  ChildOutputs{pipe.write_end.get(), pipe.write_end.get()});
  // From here on the child holds the only write end, so the relay sees the
  // end of the stream once it (and whatever inherited its outputs) is done.
  pipe.write_end.reset();
  if (spawned.error != 0)
    return {ExecOutcome::Kind::start_failed, spawned.error};
  if (started)
    started();

  relay_to_standard_output(pipe.read_end.get());
  // Closed before the wait: after a failed read the child may still be
  // writing, and with the read end gone it gets EPIPE instead of blocking
  // on a full pipe for ever.
  pipe.read_end.reset();
  return outcome_of(spawned.child.wait());
}

}  // namespace local
