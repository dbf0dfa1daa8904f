// Running part of a test in a forked copy of the test process: for what must
// not touch the test process itself (a system call filter cannot be taken
// back) or may never return.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tests {

// Runs `body` in a forked copy of this process, in a process group of its
// own, and returns the text it returned. `body` must not use the test
// framework's checks, whose failures would stay in the copy. When the copy
// has not ended within `limit`, it and every process in its group are killed;
// then, as when the copy does not exit with status 0, a test failure says so
// and the result is empty.
std::optional<std::string> run_forked(const std::function<std::string()>& body,
                                      std::chrono::milliseconds limit);

}  // namespace tests
