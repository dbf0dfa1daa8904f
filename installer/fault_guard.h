// The catch-all at the top of the installer.
#pragma once

#include <functional>

namespace installer {

inline constexpr int fault_exit_status = 3;

// Runs `body` and returns 0 when it returns. Any exception that escapes it,
// and any call of std::terminate from then on, ends the process with
// `fault_exit_status` and prints nothing.
int run_guarded(const std::function<void()>& body);

}  // namespace installer
