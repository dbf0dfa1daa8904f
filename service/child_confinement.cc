#include "service/child_confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "service/seccomp_policy.h"

namespace service {
namespace {

ConfinementResult failed_at(ConfinementStep step, int error) {
  ConfinementResult result;
  result.failed = step;
  result.error = error;
  return result;
}

// A library that writes to a standard stream must not write into whatever
// the child opens next under its number.
bool fill_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1)
      continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0)
      return false;
    if (null != fd) {
      const bool moved = ::dup2(null, fd) == fd;
      ::close(null);
      if (!moved)
        return false;
    }
  }
  return true;
}

ConfinementResult drop_identity(pid_t parent) {
  if (::setgroups(0, nullptr) != 0)
    return failed_at(ConfinementStep::groups, errno);
  if (::setresgid(network_child_gid, network_child_gid, network_child_gid) != 0)
    return failed_at(ConfinementStep::group_id, errno);
  if (::setresuid(network_child_uid, network_child_uid, network_child_uid) != 0)
    return failed_at(ConfinementStep::user_id, errno);
  uid_t real, effective, saved;
  if (::getresuid(&real, &effective, &saved) != 0 ||
      real != network_child_uid || effective != network_child_uid ||
      saved != network_child_uid)
    return failed_at(ConfinementStep::user_id, EPERM);
  // Cleared by the change of identity.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent)
    return failed_at(ConfinementStep::parent_gone, ESRCH);
  return {};
}

// Whether this process, as it now is, can read the directory and every
// entry in it. Only a refusal counts: a directory or an entry that is
// missing, or a dangling link, fails root's lookups as it fails ours.
bool refused_access(int error) {
  return error == EACCES || error == EPERM;
}

int unreadable_certificate_dir(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr)
    return refused_access(errno) ? errno : 0;
  int refused = 0;
  while (const dirent* entry = ::readdir(listing)) {
    // The plain faccessat call: the ids are all one now, so the real ones
    // it checks are the effective ones; glibc's faccessat asks faccessat2
    // first and falls back only on ENOSYS, and a container profile that
    // refuses the calls of Linux 5.1 on answers EPERM.
    if (::syscall(SYS_faccessat, ::dirfd(listing), entry->d_name, R_OK) != 0 &&
        refused_access(errno)) {
      refused = errno;
      break;
    }
  }
  ::closedir(listing);
  return refused;
}

}  // namespace

ConfinementResult confine_network_child(
    pid_t parent, const std::vector<std::string>& readable,
    const std::vector<std::string>& certificate_dirs) {
  if (!fill_standard_streams())
    return failed_at(ConfinementStep::standard_streams, errno);
  if (ConfinementResult dropped = drop_identity(parent); !dropped.ok())
    return dropped;
  for (const std::string& dir : certificate_dirs) {
    if (int error = unreadable_certificate_dir(dir))
      return failed_at(ConfinementStep::trust_store_unreadable, error);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return failed_at(ConfinementStep::no_new_privs, errno);
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return failed_at(ConfinementStep::not_dumpable, errno);
  const LandlockOutcome landlock = restrict_file_access(readable);
  if (int error = install_network_child_filter())
    return failed_at(ConfinementStep::filter, error);
  ConfinementResult result;
  result.landlock = landlock;
  return result;
}

}  // namespace service
