// Which processes of a run made its network sockets, as strace saw them:
// each process's uid followed from the first process's (root) through its
// forks and its setresuid calls, and whether it installed a system-call
// filter.
#pragma once

#include <map>
#include <string>

namespace test_support {

// Shell: runs `command` under strace following every process, one trace
// file a process (-ff) in $TMPDIR, for `print_traces`.
std::string traced(const std::string& command);
// Shell for --inspect: every line of those traces after its process's id.
extern const std::string print_traces;

struct SocketsByUid {
  std::map<int, int> network_sockets;  // uid -> AF_INET and AF_INET6 sockets
  // Those of them made by a process with no system-call filter of its own.
  std::map<int, int> unfiltered_sockets;
  std::string unparsed;                // what could not be followed
};

// The network sockets of the traces `print_traces` printed, by the uid of
// the process that made each.
SocketsByUid sockets_by_uid(const std::string& traces);

// The one uid other than root's that made network sockets (the network
// child's); -1 when there is not exactly one.
int child_uid(const SocketsByUid& found);

// The ids the network child takes one of (service/sandbox/child_identity.h).
inline constexpr int first_child_id = 61184;
inline constexpr int last_child_id = 65519;

}  // namespace test_support
