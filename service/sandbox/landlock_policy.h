// The file-system, network and scope rules of the network child, where the
// kernel offers Landlock (Linux 5.13 and later): reading only what the
// network phase reads, TCP connections only to the ports the run may use,
// no signal and no abstract Unix socket outside itself, and no other
// access to any file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// What the network phase reads besides the trust store's bundle, which the
// child has read before it is confined: the name-resolution files (and
// what they link to), the random devices and the time zone. Fixed texts
// (these and the lists below), so that nothing is allocated before `main`
// (where running out of memory could not be caught).
inline constexpr std::string_view name_resolution_files[] = {
    "/etc/hosts",     "/etc/resolv.conf", "/etc/nsswitch.conf",
    "/etc/host.conf", "/etc/gai.conf",    "/etc/services",
    "/etc/protocols", "/etc/localtime",   "/usr/share/zoneinfo",
    "/dev/urandom",   "/dev/random",
};

// What a dynamically linked build reads besides: the shared libraries and
// their cache, from which the C library loads its name-service modules. A
// static build (no program interpreter) gets no rule on them.
inline constexpr std::string_view shared_library_files[] = {
    "/etc/ld.so.cache", "/lib", "/lib64", "/usr/lib", "/usr/lib64",
};

// Files that another program replaces while the system runs (a resolver
// daemon, a network manager): the `replaceable` of `restrict_access`.
inline constexpr std::string_view replaceable_files[] = {
    "/etc/resolv.conf",
    "/etc/hosts",
};

enum class LandlockOutcome : std::uint8_t {
  confined,     // The rules are in force.
  unavailable,  // The kernel (or a filter before ours) offers no Landlock.
  failed,       // Offered, but the rules could not be put in force.
};

struct LandlockResult {
  // The version of Landlock's interface the kernel offers (0: none), which
  // says which of the rules could be had: files (1), TCP ports (4), scopes
  // of signals and abstract Unix sockets (6).
  int abi = 0;
  LandlockOutcome outcome = LandlockOutcome::unavailable;
};

// Whether this executable was linked dynamically (it has a program
// interpreter).
bool linked_dynamically();

// Restricts the calling process for good: it may read the files and
// directories of `readable` (each as it is named and as it resolves), and
// nothing else; one of them that is also in `replaceable` through the
// directory it resolves to, where that is not /etc itself (whose every
// other file would then be readable), so that a replacement during the run
// is read too; no file may be written, made, removed or run; from ABI 4,
// a TCP connection only to one of `connect_ports`, and no TCP port bound;
// from ABI 6, no signal to a process outside its own domain and no
// connection to an abstract Unix socket made outside it. A path that does
// not exist is skipped. Needs no_new_privs.
LandlockResult restrict_access(const std::vector<std::string>& readable,
                               const std::vector<std::string>& replaceable,
                               const std::vector<std::uint16_t>& connect_ports);

}  // namespace service
