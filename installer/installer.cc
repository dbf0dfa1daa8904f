// The installer's entry point.
#include <csignal>
#include <string_view>
#include <vector>

#include "installer/fault_guard.h"
#include "installer/flow.h"
#include "installer/openssl_configuration.h"

namespace {

// A write that fails must fail as a write, never end the run. A standard
// output whose reader has gone (`installer | head`): with SIGPIPE ignored
// such a write just fails (EPIPE), as any failed write does, and the
// installation goes on, the client's output read and dropped. A file-size
// limit below the client's size (`ulimit -f`, a service manager's
// LimitFSIZE=): with SIGXFSZ ignored the write into the new file fails
// (EFBIG), the download fails, and the earlier client is checked and run.
// Children start with every signal at its default again
// (local::spawn_child).
void ignore_failed_write_signals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  ignore_failed_write_signals();
  installer::read_no_openssl_configuration();
  return installer::run_guarded([argc, argv] {
    std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0),
                                            argv + argc);
    installer::print_version(arguments);
    installer::run_installer();
  });
}
