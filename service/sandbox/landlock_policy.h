// The file-system rules of the network child, where the kernel offers
// Landlock (Linux 5.13 and later): reading only what the network phase
// reads, and no other access to any file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace service {

// What the network phase reads besides the trust store's bundle, which the
// child has read before it is confined: the name-resolution files (and
// what they link to), the random devices, the time zone, and the shared
// libraries and their cache, which the C library's name-service modules
// load in a dynamically linked build. Fixed texts, so that nothing is
// allocated before `main` (where running out of memory could not be
// caught).
inline constexpr std::string_view name_resolution_files[] = {
    "/etc/hosts",     "/etc/resolv.conf", "/etc/nsswitch.conf",
    "/etc/host.conf", "/etc/gai.conf",    "/etc/services",
    "/etc/protocols", "/etc/localtime",   "/usr/share/zoneinfo",
    "/dev/urandom",   "/dev/random",      "/etc/ld.so.cache",
    "/lib",           "/lib64",           "/usr/lib",
    "/usr/lib64",
};

enum class LandlockOutcome {
  confined,     // The rules are in force.
  unavailable,  // The kernel (or a filter before ours) offers no Landlock.
  failed,       // Offered, but the rules could not be put in force.
};

// Restricts the calling process for good: it may read the files and
// directories of `readable` (each as it is named and as it resolves), and
// nothing else; no file may be written, made, removed or run. A path that
// does not exist is skipped. Needs no_new_privs.
LandlockOutcome restrict_file_access(const std::vector<std::string>& readable);

}  // namespace service
