#include "service/sandbox/child_confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/ascii_text.h"
#include "base/unique_fd.h"
#include "service/sandbox/seccomp_policy.h"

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

// Whether `name` is one OpenSSL looks a certificate or CRL up by in a hashed
// directory: eight lowercase hex digits of the subject's hash, a dot, an
// optional "r", and the sequence number.
bool is_hashed_name(std::string_view name) {
  constexpr std::size_t hash_digits = 8;
  if (name.size() < hash_digits + 2 || name[hash_digits] != '.')
    return false;
  const std::string_view hash = name.substr(0, hash_digits);
  std::string_view number = name.substr(hash_digits + 1);
  if (number.front() == 'r')
    number.remove_prefix(1);
  return std::all_of(hash.begin(), hash.end(), base::is_lower_hex_digit) &&
         !number.empty() &&
         std::all_of(number.begin(), number.end(), base::is_ascii_digit);
}

// Why this process, as it now is, cannot list and search `dir`, or read a
// certificate OpenSSL would look up in it (0 when it can). Only a refusal
// counts: a directory or link that is missing fails root's lookups as it
// fails ours. access(2) itself: glibc's faccessat would try faccessat2
// first, which a container's profile may refuse with EPERM.
int unreadable_certificate_dir(const std::string& dir) {
  if (::access(dir.c_str(), R_OK | X_OK) != 0)
    return errno == EACCES ? errno : 0;
  base::UniqueDir listing(::opendir(dir.c_str()));
  if (!listing)
    return errno == EACCES ? errno : 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!is_hashed_name(entry->d_name))
      continue;
    const std::string path = dir + "/" + entry->d_name;
    if (::access(path.c_str(), R_OK) != 0 && errno == EACCES)
      return EACCES;
  }
  return 0;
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
