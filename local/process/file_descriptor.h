// A pipe made of two owned descriptors, and keeping a descriptor clear of
// the standard stream numbers.
#pragma once

#include "base/unique_fd.h"

namespace local {

// The first descriptor number after standard input, output and error.
inline constexpr int first_non_standard_fd = 3;

// Both ends of a pipe, each marked close-on-exec. When the pipe cannot be
// made, both ends are invalid and `error` holds the system's error.
struct Pipe {
  base::UniqueFd read_end;
  base::UniqueFd write_end;
  int error = 0;
};

Pipe make_pipe();

// When `fd` is one of 0, 1 and 2, points it at a close-on-exec copy numbered
// 3 or above, held by `copy`. A child's set-up moves descriptors onto 0, 1
// and 2; one of ours that sits there (our own standard streams were closed
// and a pipe end took the number) would be overwritten before its turn.
// Returns the system's error, or 0.
int lift_above_standard_streams(int& fd, base::UniqueFd& copy);

}  // namespace local
