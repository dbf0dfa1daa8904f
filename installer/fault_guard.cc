/*
 * Maps exceptions escaping the body and calls of std::terminate to one status.
 */
#include "installer/fault_guard.h"

#include <unistd.h>

#include <exception>

namespace installer {
namespace {

// _exit runs no atexit handlers or static destructors and flushes no stdio buffers.
[[noreturn]] void end_on_fault() {
  ::_exit(fault_exit_status);
}

}  // namespace

int run_guarded(const std::function<void()>& body) {
  std::set_terminate(end_on_fault);
  try {
    body();
  } catch (...) {
    return fault_exit_status;
  }
  return 0;
}

}  // namespace installer
