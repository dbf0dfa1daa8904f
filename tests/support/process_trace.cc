#include "tests/support/process_trace.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace test_support {

std::string traced(const std::string& command) {
  return "strace -f -ff -qq -e trace=socket,setresuid,clone,clone3,fork,vfork,"
         "seccomp "
         "-o \"$TMPDIR/trace\" " +
         command;
}

const std::string print_traces =
    "cd \"$SANDBOX_STATE/tmp\" && for f in trace.*; do "
    "sed \"s/^/${f#trace.} /\" \"$f\"; done";

SocketsByUid sockets_by_uid(const std::string& traces) {
  std::map<int, std::vector<std::string>> calls;
  std::istringstream in(traces);
  int first = -1;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    int pid = 0;
    std::string rest;
    if (!(fields >> pid) || !std::getline(fields >> std::ws, rest))
      continue;
    if (first < 0 || pid < first)
      first = pid;
    calls[pid].push_back(rest);
  }
  SocketsByUid found;
  std::map<int, int> uid_of{{first, 0}};
  std::map<int, bool> filtered{{first, false}};
  // Parents before children: in the sandbox's fresh PID namespace a child's
  // pid is larger than its parent's.
  for (const auto& [pid, lines] : calls) {
    if (!uid_of.count(pid)) {
      found.unparsed += "no parent for " + std::to_string(pid) + "; ";
      continue;
    }
    for (const std::string& call : lines) {
      const std::size_t equals = call.rfind(" = ");
      const long result = equals == std::string::npos
                              ? -1
                              : std::atol(call.c_str() + equals + 3);
      if (result < 0)
        continue;
      if (call.starts_with("clone") || call.starts_with("fork") ||
          call.starts_with("vfork")) {
        uid_of[static_cast<int>(result)] = uid_of[pid];
        filtered[static_cast<int>(result)] = filtered[pid];
      } else if (call.starts_with("seccomp(SECCOMP_SET_MODE_FILTER"))
        filtered[pid] = true;
      else if (call.starts_with("setresuid("))
        uid_of[pid] = std::atoi(call.c_str() + 10);
      else if (call.starts_with("socket(AF_INET")) {
        ++found.network_sockets[uid_of[pid]];
        if (!filtered[pid])
          ++found.unfiltered_sockets[uid_of[pid]];
      }
    }
  }
  return found;
}

int child_uid(const SocketsByUid& found) {
  int uid = -1;
  for (const auto& [made_by, count] : found.network_sockets) {
    if (made_by == 0 || count == 0)
      continue;
    if (uid != -1)
      return -1;
    uid = made_by;
  }
  return uid;
}

}  // namespace test_support
