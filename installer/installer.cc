// The installer's entry point.
#include <string_view>
#include <vector>

#include "installer/fault_guard.h"
#include "installer/flow.h"

int main(int argc, char** argv) {
  return installer::run_guarded([argc, argv] {
    std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0),
                                            argv + argc);
    installer::print_version(arguments);
    installer::run_installer();
  });
}
