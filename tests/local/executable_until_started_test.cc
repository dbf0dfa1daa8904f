// The permission change of an installation is undone when a fault ends the
// run before the client has started, and only then.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "local/client_installation.h"

namespace {

unsigned mode_of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return 0;
  return status.st_mode & 07777;
}

TEST(ExecutableUntilStarted, AFaultBeforeTheClientStartsUndoesTheChange) {
  char dir[] = "/tmp/executable-until-started-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/client";
  struct Row {
    const char* what;
    bool started;
    bool fault;
    unsigned mode_after;
  };
  const Row rows[] = {
      {"a fault before the start", false, true, 0644},
      {"a fault after the start", true, true, 0755},
      {"no fault, not started", false, false, 0755},
      {"no fault, started", true, false, 0755},
  };
  for (const Row& row : rows) {
    std::ofstream(path) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    try {
      local::ExecutableUntilStarted executable(
          path, [&path] { ::chmod(path.c_str(), 0755); });
      EXPECT_EQ(mode_of(path), 0755u) << row.what;
      if (row.started)
        executable.started();
      if (row.fault)
        throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    EXPECT_EQ(mode_of(path), row.mode_after) << row.what;
  }
  // A change made while another fault is already on its way (a destructor
  // run during unwinding) is undone only by a fault of its own.
  try {
    struct DuringUnwinding {
      const std::string& path;
      ~DuringUnwinding() {
        local::ExecutableUntilStarted executable(
            path, [this] { ::chmod(path.c_str(), 0755); });
      }
    } during{path};
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  EXPECT_EQ(mode_of(path), 0755u);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
