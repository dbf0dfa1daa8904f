// The system-call filter of the network child: the calls the libraries of
// the network phase use allowed, everything else refused.
#pragma once

namespace service {

// Installs the filter on the calling process, for good (it is inherited by
// its threads and cannot be lifted). Allowed: memory, time, polling,
// sockets of AF_INET and AF_INET6 (stream and datagram) and netlink's
// routing protocol, reading files, threads (clone with a thread's flags
// alone), signals and limits for this process alone, randomness, exit;
// ioctl, fcntl and prctl with the requests the libraries make, bind and
// sendto with no address or netlink's. Refused with EPERM: every other call
// or argument, and among them exec, fork, ptrace, signals and limits for
// other processes, opening a file for writing, mount and module calls, new
// namespaces, Unix sockets but a connected stream pair, System V IPC, a
// terminal's requests, the system calls of another architecture (int 0x80,
// x32). Refused with ENOSYS, so that the C library uses the call whose
// arguments the filter can see: openat2 (for openat) and clone3 (for
// clone). Needs no_new_privs. Returns 0, or the errno of the failure.
int install_network_child_filter();

}  // namespace service
