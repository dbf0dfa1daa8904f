// The system-call filter of the network child: what a compromised parser
// would reach for, refused, and everything the libraries of the network
// phase use left alone.
#pragma once

namespace service {

// Installs the filter on the calling process, for good (it is inherited by
// its threads and cannot be lifted). Refused with EPERM: exec; ptrace and
// the other ways into another process's memory; signals to any process but
// this one; opening a file for writing, and every call that makes, removes
// or changes a file by its name; mount, module, kexec, bpf, perf, keyring,
// io_uring and userfaultfd calls; new namespaces; sockets of the Unix
// family. Refused with ENOSYS, so that the C library uses the call whose
// arguments the filter can see: openat2 (for openat) and clone3 (for
// clone). Needs no_new_privs. Returns 0, or the errno of the failure.
int install_network_child_filter();

}  // namespace service
