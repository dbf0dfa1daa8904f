// The installer's entry point.
#include <string_view>
#include <vector>

#include "installer/fault_guard.h"
#include "installer/flow.h"
#include "installer/static_runtime.h"

int main(int argc, char** argv) {
#ifdef INSTALLER_RELEASE_STATIC
  installer::prepare_static_runtime();
#endif
  return installer::run_guarded([argc, argv] {
    std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0),
                                            argv + argc);
    installer::print_version(arguments);
    installer::run_installer();
  });
}
