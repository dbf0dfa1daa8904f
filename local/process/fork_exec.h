// Starting a child the classic way, with fork and execve, for where the
// kernel lacks what posix_spawn needs (spawn_path.h).
#pragma once

#include "local/process/child_process.h"

namespace local {

// Starts `program` with `argv` (null-terminated) as spawn_child promises:
// `outputs` on 1 and 2, the null device on 0, no other descriptor of ours,
// every signal at its default disposition, our environment and working
// directory. `outputs` must be numbered 3 or above. A program that cannot be
// executed is reported with the system's error, and its child is waited for
// here.
SpawnResult fork_exec_child(const char* program, char* const argv[],
                            ChildOutputs outputs);

}  // namespace local
