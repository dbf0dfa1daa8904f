// The system-call filter of the network child: the calls the libraries of
// the network phase use allowed, everything else refused.
#pragma once

namespace service {

// Installs the filter on the calling process, for good (it is inherited by
// its threads and cannot be lifted). Allowed: memory, time, polling,
// sockets of AF_INET, AF_INET6 and AF_NETLINK, reading files, threads,
// signals to this process alone, randomness, exit. Refused with EPERM:
// every other call, and among them exec, ptrace, signals to other
// processes, opening a file for writing, mount and module calls, new
// namespaces, Unix sockets. Refused with ENOSYS, so that the C library uses
// the call whose arguments the filter can see: openat2 (for openat) and
// clone3 (for clone). Needs no_new_privs. Returns 0, or the errno of the
// failure.
int install_network_child_filter();

}  // namespace service
