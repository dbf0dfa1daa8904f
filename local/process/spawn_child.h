// Starting a program as a child process with chosen output descriptors.
#pragma once

#include <string>
#include <vector>

#include "local/process/child_process.h"

namespace local {

// Runs `program` (a path, used as it is) with `argument_vector` as its whole
// argument list, argument_vector[0] included, in our environment and working
// directory. The child's standard input is the null device, its standard
// output and standard error are `outputs`, no other descriptor of ours is
// open in it, and every signal is at its default disposition. It is started
// with posix_spawn, or with fork and execve where the kernel lacks what
// posix_spawn needs (spawn_path.h, fork_exec.h). A program that cannot be
// executed is reported here, as an error, and never runs.
SpawnResult spawn_child(const std::string& program,
                        const std::vector<std::string>& argument_vector,
                        ChildOutputs outputs);

}  // namespace local
