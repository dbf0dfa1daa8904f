#include "local/process/spawn_child.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

#include "local/process/file_descriptor.h"
#include "local/process/fork_exec.h"
#include "local/process/spawn_path.h"

extern char** environ;

namespace local {
namespace {

// The file actions run in the child between its start and the exec.
class SpawnFileActions {
 public:
  SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }

  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The attributes of the child process that posix_spawn sets before the exec.
class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }

  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Every signal at its default disposition in the child, whatever we ignore
// (SIGPIPE, see main), so that the program behaves as it does anywhere else.
// The set is filled by hand: sigfillset leaves out glibc's own two real-time
// signals (32 and 33), and posix_spawn hands those to the child ignored
// unless they are named here.
int restore_default_signals(SpawnAttributes& attributes) {
  sigset_t every_signal;
  std::memset(&every_signal, 0xff, sizeof every_signal);
  if (int error =
          ::posix_spawnattr_setsigdefault(attributes.get(), &every_signal))
    return error;
  return ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF);
}

// Standard output and standard error onto 1 and 2, the null device onto 0,
// everything from 3 on closed. The moves onto 1 and 2 come before the null
// device is opened, since `outputs` are 3 or above by then.
int arrange_child_descriptors(SpawnFileActions& actions, ChildOutputs outputs) {
  if (int error = ::posix_spawn_file_actions_adddup2(
          actions.get(), outputs.output, STDOUT_FILENO))
    return error;
  if (int error = ::posix_spawn_file_actions_adddup2(
          actions.get(), outputs.error, STDERR_FILENO))
    return error;
  if (int error = ::posix_spawn_file_actions_addopen(
          actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0))
    return error;
  return ::posix_spawn_file_actions_addclosefrom_np(actions.get(),
                                                    first_non_standard_fd);
}

// Starts `program` with posix_spawn, setting `pid`. Returns the system's
// error, or 0.
int posix_spawn_child(const std::string& program, char* const argv[],
                      ChildOutputs outputs, pid_t& pid) {
  SpawnFileActions actions;
  if (int error = arrange_child_descriptors(actions, outputs))
    return error;
  SpawnAttributes attributes;
  if (int error = restore_default_signals(attributes))
    return error;
  return ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(),
                       argv, environ);
}

std::vector<char*> null_terminated(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts)
    pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

SpawnResult spawn_child(const std::string& program,
                        const std::vector<std::string>& argument_vector,
                        ChildOutputs outputs) {
  base::UniqueFd output_copy;
  base::UniqueFd error_copy;
  if (int error = lift_above_standard_streams(outputs.output, output_copy))
    return {ChildProcess(), error};
  if (int error = lift_above_standard_streams(outputs.error, error_copy))
    return {ChildProcess(), error};

  std::vector<char*> argv = null_terminated(argument_vector);
  if (spawn_path() == SpawnPath::fork_exec)
    return fork_exec_child(program.c_str(), argv.data(), outputs);
  pid_t pid = -1;
  int error = posix_spawn_child(program, argv.data(), outputs, pid);
  if (error != 0)
    return {ChildProcess(), error};
  return {ChildProcess(pid), 0};
}

}  // namespace local
