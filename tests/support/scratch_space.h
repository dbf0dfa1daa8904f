// For a test binary that runs inside the sandbox and writes files: a mount
// namespace of its own, with a fresh tmpfs over `dir`, so that what it
// writes stays small and goes with the process.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

// Makes `dir`, enters a mount namespace of its own and mounts a 64 MiB
// tmpfs over it. False, with a message on standard error, when any step
// fails.
inline bool enter_scratch_space(const std::string& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64m") != 0) {
    std::perror("cannot set up the scratch space");
    return false;
  }
  return true;
}

}  // namespace test_support
