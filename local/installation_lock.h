// Taking turns with other installers on the same host.
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace local {

// An exclusive lock (flock) on the directory that holds the client, which
// makes a second installer run at the same moment wait until this one has
// put its client in place and started it. Without it, the other run could
// rename its new file, not yet executable, over the client between this
// run's permission change and its start of the client. The lock is on the
// directory itself, so no entry is added to it. Where the directory cannot
// be opened or locked, the run goes on without the lock.
class InstallationLock {
 public:
  // Waits for the lock.
  explicit InstallationLock(const std::string& directory);
  InstallationLock(const InstallationLock&) = delete;
  InstallationLock& operator=(const InstallationLock&) = delete;

  // Lets the next run go on; the destructor does the same.
  void release() { fd_.reset(); }

 private:
  base::UniqueFd fd_;
};

}  // namespace local
