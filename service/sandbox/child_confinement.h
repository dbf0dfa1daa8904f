// Confining the network child before it reads a byte from the network: an
// identity that owns nothing, no way back to privileges, no descriptor of
// the installer's, a system-call filter and, where the kernel has it,
// Landlock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/sandbox/landlock_policy.h"

namespace service {

// The identity the network child takes: `nobody` and its group, by number
// (a static build looks no names up). Why this one:
// docs/design-decisions.md.
inline constexpr uid_t network_child_uid = 65534;
inline constexpr gid_t network_child_gid = 65534;

// The step at which confinement failed; the run's network phase then stays
// in the installer itself.
enum class ConfinementStep : std::uint8_t {
  none,
  standard_streams,  // /dev/null could not take the closed standard streams
  groups,            // setgroups: the user namespace denies it, or no right
  group_id,          // setresgid: the gid is not mapped, or no right
  user_id,           // setresuid: the uid is not mapped, or no right
  parent_gone,       // the installer ended while the child started
  trust_store_unreadable,  // a certificate directory that nobody cannot
                           // list and search, or a certificate in it that
                           // nobody cannot read
  no_new_privs,            // PR_SET_NO_NEW_PRIVS
  not_dumpable,            // PR_SET_DUMPABLE
  filter,                  // the kernel or a filter before ours refused seccomp
                           // (the last: the installer takes no later step
                           // from the child's report)
};

struct ConfinementResult {
  ConfinementStep failed = ConfinementStep::none;
  int error = 0;  // errno
  LandlockOutcome landlock = LandlockOutcome::unavailable;

  bool ok() const { return failed == ConfinementStep::none; }
};

// Confines the calling process, which holds no descriptor but what it needs
// and was forked from `parent`, for good: /dev/null on each standard stream
// that is closed; then the identity `network_child_uid`/`network_child_gid`
// with no supplementary groups, the parent-death signal set again (a change
// of identity clears it), no_new_privs, not dumpable; then Landlock, with
// `readable` the only files it may read (where the kernel lacks Landlock the
// filter and the identity alone hold); then the system-call filter. Fails,
// before Landlock, when one of `certificate_dirs` (whose certificates are
// looked up as chains need them, after the drop) cannot be listed and
// searched as `nobody`: the network phase then stays where it can be.
ConfinementResult confine_network_child(
    pid_t parent, const std::vector<std::string>& readable,
    const std::vector<std::string>& certificate_dirs);

}  // namespace service
