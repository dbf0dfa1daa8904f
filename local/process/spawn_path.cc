#include "local/process/spawn_path.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace local {

SpawnPath spawn_path_for(KernelOffer offer) {
  bool clone_usable =
      offer.clone3_error == EINVAL || offer.clone3_error == ENOSYS;
  if (clone_usable && offer.close_range_error == 0)
    return SpawnPath::posix_spawn;
  return SpawnPath::fork_exec;
}

KernelOffer probe_kernel() {
  KernelOffer offer;
  // A size below the first version of struct clone_args: refused before
  // anything is made.
  if (::syscall(SYS_clone3, nullptr, 0) != 0)
    offer.clone3_error = errno;
  // The highest descriptor number there is, which no process holds.
  if (::close_range(~0U, ~0U, 0) != 0)
    offer.close_range_error = errno;
  return offer;
}

SpawnPath spawn_path() {
  static const SpawnPath path = spawn_path_for(probe_kernel());
  return path;
}

}  // namespace local
