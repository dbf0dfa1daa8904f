// Runs the program named by the arguments through real_execute, relaying its
// output; exits 0 when it succeeded and 1 otherwise.
#include <string>
#include <vector>

#include "local/process/process.h"

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  std::vector<std::string> arguments(argv + 2, argv + argc);
  return local::real_execute(argv[1], arguments).succeeded() ? 0 : 1;
}
