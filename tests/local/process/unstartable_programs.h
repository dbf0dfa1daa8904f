// Programs that cannot start, each with the error the system gives for it:
// one table for every way real_execute starts a child.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "tests/local/process/process_test_support.h"

namespace tests {

struct UnstartableProgram {
  std::string program;
  int error;
};

// Made in `directory`: a missing file, a script without execute permission,
// an executable file that is no program (no #! line), the directory itself.
inline std::vector<UnstartableProgram> unstartable_programs(
    const std::string& directory) {
  const std::string not_executable = directory + "/not-executable";
  const std::string not_a_program = directory + "/not-a-program";
  write_file(not_executable, "#!/bin/sh\necho ran\n", 0644);
  write_file(not_a_program, "echo ran\n", 0755);
  return {
      {directory + "/missing", ENOENT},
      {not_executable, EACCES},
      {not_a_program, ENOEXEC},
      {directory, EACCES},
  };
}

}  // namespace tests
