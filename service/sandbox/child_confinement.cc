#include "service/sandbox/child_confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "base/ascii_text.h"
#include "base/unique_fd.h"
#include "service/sandbox/child_identity.h"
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

// Sets `resource` to `value`, soft and hard, for good. Where the hard
// limit may not be changed (valgrind keeps its own for descriptors), the
// soft one alone.
bool set_limit(int resource, rlim_t value) {
  const rlimit limit{value, value};
  if (::setrlimit(resource, &limit) == 0)
    return true;
  rlimit current{};
  if (::getrlimit(resource, &current) != 0 || current.rlim_max < value)
    return false;
  const rlimit soft{value, current.rlim_max};
  return ::setrlimit(resource, &soft) == 0;
}

// The limits of the child: set while it may still set any (RLIMIT_NPROC
// counts the tasks of the id it is about to take, which are its own).
// Under AddressSanitizer the data limit would refuse its shadow memory.
int set_limits() {
  bool set = set_limit(RLIMIT_NPROC, child_task_limit) &&
             set_limit(RLIMIT_NOFILE, child_descriptor_limit) &&
             set_limit(RLIMIT_FSIZE, 0) && set_limit(RLIMIT_CORE, 0);
#if !defined(__SANITIZE_ADDRESS__)
  set = set && set_limit(RLIMIT_DATA, child_data_limit);
#endif
  return set ? 0 : errno;
}

// Takes `id` as every uid and gid, with no supplementary group. The step
// that refused it when the host does not let it (no CAP_SETUID or
// CAP_SETGID, an id the user namespace does not map), or when the ids are
// not what was set.
std::pair<ConfinementStep, int> take_identity(id_t id) {
  if (::setgroups(0, nullptr) != 0)
    return {ConfinementStep::groups, errno};
  if (::setresgid(id, id, id) != 0)
    return {ConfinementStep::group_id, errno};
  if (::setresuid(id, id, id) != 0)
    return {ConfinementStep::user_id, errno};
  uid_t real, effective, saved;
  if (::getresuid(&real, &effective, &saved) != 0 || real != id ||
      effective != id || saved != id)
    return {ConfinementStep::user_id, EPERM};
  gid_t real_group, effective_group, saved_group;
  if (::getresgid(&real_group, &effective_group, &saved_group) != 0 ||
      real_group != id || effective_group != id || saved_group != id ||
      ::getgroups(0, nullptr) != 0)
    return {ConfinementStep::group_id, EPERM};
  return {ConfinementStep::none, 0};
}

// Empties every set of capabilities (the ambient set follows the
// permitted one): where the identity stays root, root keeps no right over
// files or processes that its uid alone does not give. True when none is
// left, even where capset is refused (a change of uid from 0 empties them,
// unless the securebits keep them).
bool drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, sets) == 0)
    return true;
  const int refused = errno;
  if (::syscall(SYS_capget, &header, sets) != 0)
    return false;
  for (const __user_cap_data_struct& set : sets) {
    if (set.effective != 0 || set.permitted != 0 || set.inheritable != 0) {
      errno = refused;
      return false;
    }
  }
  return true;
}

// The identity, the parent-death signal again (a change of identity clears
// it) and no capability. The identity is kept where the host refuses it.
ConfinementResult drop_identity(pid_t parent, std::optional<id_t> id) {
  ConfinementResult result;
  if (id) {
    const auto [step, error] = take_identity(*id);
    result.identity_kept_at = step;
    result.identity_error = error;
  } else {
    result.identity_kept_at = ConfinementStep::no_free_id;
    result.identity_error = ESRCH;
  }
  result.id = ::getuid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent)
    return failed_at(ConfinementStep::parent_gone, ESRCH);
  if (!drop_capabilities())
    return failed_at(ConfinementStep::capabilities, errno);
  return result;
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
    pid_t parent, std::optional<id_t> id,
    const std::vector<std::string>& readable,
    const std::vector<std::string>& certificate_dirs,
    const std::vector<std::uint16_t>& connect_ports) {
  if (!fill_standard_streams())
    return failed_at(ConfinementStep::standard_streams, errno);
  // System V IPC of its own, where the host lets it have one (the filter
  // refuses the calls besides).
  ::unshare(CLONE_NEWIPC);
  if (int error = set_limits())
    return failed_at(ConfinementStep::limits, error);
  ConfinementResult result = drop_identity(parent, id);
  if (!result.ok())
    return result;
  for (const std::string& dir : certificate_dirs) {
    if (int error = unreadable_certificate_dir(dir))
      return failed_at(ConfinementStep::trust_store_unreadable, error);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return failed_at(ConfinementStep::no_new_privs, errno);
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return failed_at(ConfinementStep::not_dumpable, errno);
  result.landlock = restrict_access(
      readable,
      std::vector<std::string>(std::begin(replaceable_files),
                               std::end(replaceable_files)),
      connect_ports);
  if (int error = install_network_child_filter())
    return failed_at(ConfinementStep::filter, error);
  result.dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0;
  return result;
}

}  // namespace service
