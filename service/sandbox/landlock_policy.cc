#include "service/sandbox/landlock_policy.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/unique_fd.h"

namespace service {
namespace {

// The interface's later parts, as the kernel defines them (this system's
// headers may predate them): the ruleset's attributes with the network
// rights (ABI 4) and the scopes (ABI 6), and a rule on a TCP port.
struct RulesetAttributes {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};
struct [[gnu::packed]] NetPortRule {
  std::uint64_t allowed_access;
  std::uint64_t port;
};
constexpr int rule_net_port = 2;
constexpr std::uint64_t access_net_bind_tcp = 1ull << 0;
constexpr std::uint64_t access_net_connect_tcp = 1ull << 1;
constexpr std::uint64_t scope_abstract_unix_socket = 1ull << 0;
constexpr std::uint64_t scope_signal = 1ull << 1;

// The access rights to files each version of the interface handles: the
// first thirteen (1), refer (2), truncate (3), ioctl on devices (5).
std::uint64_t handled_file_rights(long abi) {
  std::uint64_t rights = (1ull << 13) - 1;
  if (abi >= 2)
    rights |= 1ull << 13;
  if (abi >= 3)
    rights |= 1ull << 14;
  if (abi >= 5)
    rights |= 1ull << 15;
  return rights;
}

// The size of the attributes a version reads: a kernel refuses a larger
// one whose extra fields are not zero, and a smaller one is what it had.
std::size_t attributes_size(long abi) {
  if (abi >= 6)
    return sizeof(RulesetAttributes);
  if (abi >= 4)
    return offsetof(RulesetAttributes, scoped);
  return offsetof(RulesetAttributes, handled_access_net);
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

std::string resolved_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr)
    return {};
  return resolved;
}

bool is_replaceable(const std::string& path,
                    const std::vector<std::string>& replaceable) {
  for (const std::string& file : replaceable) {
    if (file == path)
      return true;
  }
  return false;
}

bool allow_reading_resolved(int ruleset, const std::string& path,
                            const std::vector<std::string>& replaceable) {
  if (!allow_reading(ruleset, path.c_str()))
    return false;
  const std::string resolved = resolved_path(path);
  if (resolved.empty() || resolved == path)
    return true;
  if (!allow_reading(ruleset, resolved.c_str()))
    return false;
  if (!is_replaceable(path, replaceable))
    return true;
  const std::string dir = resolved.substr(0, resolved.rfind('/'));
  if (dir.empty() || dir == "/etc")
    return true;
  return allow_reading(ruleset, dir.c_str());
}

bool allow_connecting(int ruleset, std::uint16_t port) {
  NetPortRule rule{};
  rule.allowed_access = access_net_connect_tcp;
  rule.port = port;
  return ::syscall(SYS_landlock_add_rule, ruleset, rule_net_port, &rule, 0) ==
         0;
}

base::UniqueFd new_ruleset(long abi) {
  RulesetAttributes attributes{};
  attributes.handled_access_fs = handled_file_rights(abi);
  if (abi >= 4)
    attributes.handled_access_net =
        access_net_bind_tcp | access_net_connect_tcp;
  if (abi >= 6)
    attributes.scoped = scope_abstract_unix_socket | scope_signal;
  return base::UniqueFd(static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, &attributes,
                attributes_size(abi), 0)));
}

}  // namespace

bool linked_dynamically() {
  return ::getauxval(AT_BASE) != 0;
}

LandlockResult restrict_access(
    const std::vector<std::string>& readable,
    const std::vector<std::string>& replaceable,
    const std::vector<std::uint16_t>& connect_ports) {
  LandlockResult result;
  const long abi = landlock_abi();
  if (abi < 1)
    return result;
  result.abi = static_cast<int>(abi);
  result.outcome = LandlockOutcome::failed;
  const base::UniqueFd ruleset = new_ruleset(abi);
  if (!ruleset.valid())
    return result;
  for (const std::string& path : readable) {
    if (!allow_reading_resolved(ruleset.get(), path, replaceable))
      return result;
  }
  if (abi >= 4) {
    for (std::uint16_t port : connect_ports) {
      if (!allow_connecting(ruleset.get(), port))
        return result;
    }
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0)
    return result;
  result.outcome = LandlockOutcome::confined;
  return result;
}

}  // namespace service
