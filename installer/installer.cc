// The installer's entry point.
#include <csignal>
#include <string_view>
#include <vector>

#include "installer/fault_guard.h"
#include "installer/flow.h"
#include "installer/static_runtime.h"

namespace {

// A standard output whose reader has gone (`installer | head`) must not end
// the run: with SIGPIPE ignored such a write just fails (EPIPE), as any
// failed write does, and the installation goes on, the client's output read
// and dropped. Children start with every signal at its default again
// (local::spawn_child).
void ignore_broken_pipe_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  ignore_broken_pipe_signal();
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
