// Which way children are started, settled once from what the kernel offers.
#pragma once

namespace local {

enum class SpawnPath {
  // posix_spawn: glibc's makes the child with clone3 (clone where the
  // kernel lacks clone3) and closes our other descriptors with close_range.
  posix_spawn,
  // fork and execve (fork_exec.h), which needs neither.
  fork_exec,
};

// The answers of the kernel to two calls that change nothing: clone3 with
// no arguments (EINVAL where the kernel has it, ENOSYS where it has not,
// anything else where a filter refuses it) and close_range on a range that
// holds no descriptor (0 where it works). `close_range_error` is 0 when
// close_range succeeded.
struct KernelOffer {
  int clone3_error = 0;
  int close_range_error = 0;
};

// posix_spawn only where both of its calls work: where clone3 is refused
// (not just missing), glibc's posix_spawn makes no process at all, and
// without close_range it lists /proc/self/fd to close descriptors, which
// fails where /proc is not mounted (a chroot, some containers).
SpawnPath spawn_path_for(KernelOffer offer);

// What this kernel offers, asked once.
KernelOffer probe_kernel();

// spawn_path_for(probe_kernel()), settled on first use for the process's
// life.
SpawnPath spawn_path();

}  // namespace local
