#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "local/process/command_path.h"
#include "local/process/file_descriptor.h"
#include "local/process/process.h"
#include "local/process/spawn_child.h"

namespace local {
namespace {

// Reads once from `source`, appending to `text` unless it is null. Returns
// false at the end of the stream or on a failed read.
bool read_available(const base::UniqueFd& source, std::string* text) {
  char buffer[65536];
  ssize_t count = ::read(source.get(), buffer, sizeof buffer);
  if (count < 0)
    return errno == EINTR;
  if (count == 0)
    return false;
  if (text != nullptr)
    text->append(buffer, static_cast<size_t>(count));
  return true;
}

// Reads both streams as data arrives on either, until each has ended,
// keeping what comes on `output` and dropping what comes on `errors`. A
// stream is closed as soon as it ends or fails, so that a writer is never
// left blocked on a pipe nobody reads.
std::string drain_keeping_output(base::UniqueFd output, base::UniqueFd errors) {
  std::string text;
  while (output.valid() || errors.valid()) {
    // poll skips entries whose descriptor is negative.
    pollfd watched[2] = {{output.get(), POLLIN, 0}, {errors.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (watched[0].revents != 0 && !read_available(output, &text))
      output.reset();
    if (watched[1].revents != 0 && !read_available(errors, nullptr))
      errors.reset();
  }
  return text;
}

}  // namespace

std::string exec_output(const std::string& command) {
  std::string shell = find_on_command_path("bash");
  if (shell.empty())
    return {};
  Pipe output = make_pipe();
  if (output.error != 0)
    return {};
  Pipe errors = make_pipe();
  if (errors.error != 0)
    return {};

  SpawnResult spawned =
      spawn_child(shell, {"bash", "-c", command},
                  ChildOutputs{output.write_end.get(), errors.write_end.get()});
  output.write_end.reset();
  errors.write_end.reset();
  if (spawned.error != 0)
    return {};

  std::string text = drain_keeping_output(std::move(output.read_end),
                                          std::move(errors.read_end));
  spawned.child.wait();
  return text;
}

}  // namespace local
