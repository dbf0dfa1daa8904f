// Confining the network child before it reads a byte from the network: an
// identity of its own that owns nothing, no way back to privileges, no
// descriptor of the installer's, limits that keep it from exhausting the
// host, a system-call filter and, where the kernel has it, Landlock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/sandbox/landlock_policy.h"

namespace service {

// The step at which confinement failed.
enum class ConfinementStep : std::uint8_t {
  none,
  standard_streams,  // /dev/null could not take the closed standard streams
  groups,            // setgroups: the user namespace denies it, or no right
  group_id,          // setresgid: the gid is not mapped, or no right
  user_id,           // setresuid: the uid is not mapped, or no right, or the
                     // ids are not what it set
  no_free_id,        // no id this namespace maps is free for the child
  parent_gone,       // the installer ended while the child started
  trust_store_unreadable,  // a certificate directory that the child's id
                           // cannot list and search, or a certificate in it
                           // that it cannot read
  limits,                  // a resource limit could not be set
  capabilities,            // the capabilities could not be dropped
  no_new_privs,            // PR_SET_NO_NEW_PRIVS
  not_dumpable,            // PR_SET_DUMPABLE
  filter,                  // the kernel or a filter before ours refused seccomp
                           // (the last: the installer takes no later step
                           // from the child's report)
};

// How the child ended up; the installer learns it from the `ready` frame.
struct ConfinementResult {
  // A step that failed the confinement: the network phase cannot be had in
  // this child. Only `filter` is one a host may lack; the others are faults.
  ConfinementStep failed = ConfinementStep::none;
  int error = 0;  // errno
  // Where the identity could not be dropped (a host whose root lacks
  // CAP_SETUID or CAP_SETGID, a user namespace that maps root alone), the
  // step that refused it and why; the child goes on as root, with no
  // capability, filtered. `none` when it runs as `id`.
  ConfinementStep identity_kept_at = ConfinementStep::none;
  int identity_error = 0;
  id_t id = 0;  // the uid and gid it runs as
  LandlockResult landlock;
  bool dumpable = true;  // PR_GET_DUMPABLE once confined

  bool ok() const { return failed == ConfinementStep::none; }
};

// The limits the child runs under (docs/design-decisions.md gives the
// measurements they rest on): tasks of its id (its threads: the threaded
// resolver's and its own), descriptors, the data it may hold; no file
// written, no core.
inline constexpr unsigned long child_task_limit = 32;
inline constexpr unsigned long child_descriptor_limit = 64;
inline constexpr unsigned long long child_data_limit = 256ull << 20;

// Confines the calling process, which holds no descriptor but what it needs
// and was forked from `parent`, for good: /dev/null on each standard stream
// that is closed; an IPC namespace of its own where the host allows one;
// then the limits and the identity `id` (chosen by `choose_child_id`;
// nothing when no id was free) with no supplementary groups (kept where
// the host refuses it), the parent-death signal set again (a change of
// identity clears it), no capability, no_new_privs, not dumpable; then
// Landlock, with `readable` the only files it may read and `connect_ports`
// the only TCP ports it may connect to (where the kernel lacks Landlock
// the filter and the identity alone hold); then the system-call filter.
// Fails, before Landlock, when one of `certificate_dirs` (whose
// certificates are looked up as chains need them, after the drop) cannot
// be listed and searched as the child's id: the network phase then stays
// where it can be.
ConfinementResult confine_network_child(
    pid_t parent, std::optional<id_t> id,
    const std::vector<std::string>& readable,
    const std::vector<std::string>& certificate_dirs,
    const std::vector<std::uint16_t>& connect_ports);

}  // namespace service
