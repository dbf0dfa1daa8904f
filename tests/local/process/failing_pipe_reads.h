// Read errors on demand. The test executable that links failing_pipe_reads.cc
// gets its own read(), which stands in for the C library's in everything
// linked into it statically, real_execute's relay included. It goes to the
// system, except that once fail_pipe_reads_after(n) has been called, every
// read of a pipe after the next n fails with EIO.
#pragma once

namespace tests {

void fail_pipe_reads_after(int successful_reads);
void stop_failing_pipe_reads();

}  // namespace tests
