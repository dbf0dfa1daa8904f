#include "service/sandbox/landlock_policy.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "base/unique_fd.h"

namespace service {
namespace {

// The access rights each version of Landlock's interface handles: the
// first thirteen (1), refer (2), truncate (3), ioctl on devices (5).
std::uint64_t handled_rights(long abi) {
  std::uint64_t rights = (1ull << 13) - 1;
  if (abi >= 2)
    rights |= 1ull << 13;
  if (abi >= 3)
    rights |= 1ull << 14;
  if (abi >= 5)
    rights |= 1ull << 15;
  return rights;
}

constexpr std::uint64_t read_rights =
    LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

long landlock_abi() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0,
                   LANDLOCK_CREATE_RULESET_VERSION);
}

// Lets `path` be read (a file: its content; a directory: everything
// beneath). False only when the kernel refuses the rule.
bool allow_reading(int ruleset, const char* path) {
  base::UniqueFd beneath(::open(path, O_PATH | O_CLOEXEC));
  if (!beneath.valid())
    return true;  // Nothing there to read.
  struct stat status {};
  if (::fstat(beneath.get(), &status) != 0)
    return true;
  landlock_path_beneath_attr rule{};
  rule.allowed_access =
      S_ISDIR(status.st_mode) ? read_rights : LANDLOCK_ACCESS_FS_READ_FILE;
  rule.parent_fd = beneath.get();
  return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH,
                   &rule, 0) == 0;
}

bool allow_reading_resolved(int ruleset, const std::string& path) {
  if (!allow_reading(ruleset, path.c_str()))
    return false;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr && path != resolved)
    return allow_reading(ruleset, resolved);
  return true;
}

}  // namespace

LandlockOutcome restrict_file_access(const std::vector<std::string>& readable) {
  const long abi = landlock_abi();
  if (abi < 1)
    return LandlockOutcome::unavailable;
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = handled_rights(abi);
  base::UniqueFd ruleset(static_cast<int>(::syscall(
      SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
  if (!ruleset.valid())
    return LandlockOutcome::failed;
  for (const std::string& path : readable) {
    if (!allow_reading_resolved(ruleset.get(), path))
      return LandlockOutcome::failed;
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0)
    return LandlockOutcome::failed;
  return LandlockOutcome::confined;
}

}  // namespace service
