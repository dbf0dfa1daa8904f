// The network child's identity: a uid and gid of its own for the run, which
// no other process holds and no account or group names. Why: no other
// process (a daemon running as nobody among them) may signal, trace or
// limit the child, and the child may reach none of theirs.
// docs/design-decisions.md says how it is chosen.
#pragma once

#include <sys/types.h>

#include <optional>
#include <cstddef>
#include <set>
#include <string_view>
#include <vector>

namespace service {

// The ids systemd keeps for its dynamic users: no package's account takes
// one, and a file owned by one lives only under a directory of mode 0700.
inline constexpr id_t first_unshared_id = 61184;
inline constexpr id_t last_unshared_id = 65519;

// A range of ids, both ends included.
struct IdRange {
  id_t first;
  id_t last;
};

// The ids a map of /proc/PID/uid_map or gid_map gives this namespace (its
// first column, over each line's count).
std::vector<IdRange> mapped_ids(std::string_view map);

// The ids the lines of a passwd or group file name (their third field, and
// a passwd line's fourth).
void add_named_ids(std::string_view database, std::set<id_t>& ids);

// The ids the Uid: and Gid: lines of a /proc/PID/status name.
void add_status_ids(std::string_view status, std::set<id_t>& ids);

// How the ids of each process are read: through a pidfd where the kernel
// tells them so (PIDFD_GET_INFO, Linux 6.13) and /proc is of this PID
// namespace, else from the Uid: and Gid: lines of its status file; or from
// the status files alone (for tests of that way).
enum class ProcessScan { fastest, status_files };

// The ids every process of /proc holds: real, effective, saved and
// file-system uid and gid. The calling thread and, on a crowded host, up to
// three more share the processes: one for each `processes_a_helper`
// processes beyond the first, no more than the cores it may use less one.
void add_process_ids(std::set<id_t>& ids,
                     ProcessScan scan = ProcessScan::fastest,
                     std::size_t processes_a_helper = 1000);

// An id of `candidates` that `taken` lacks, from `start` (any number: taken
// modulo the candidates' count) on; nothing when each is taken. Prefers the
// range of unshared ids above; outside it (a user namespace that maps no id
// of it) an id other than 0 and the overflow id 65534.
std::optional<id_t> free_id(const std::vector<IdRange>& mapped,
                            const std::set<id_t>& taken, std::uint32_t start);

// The id the child takes, as uid and gid: one both maps of this namespace
// hold, which /etc/passwd, /etc/group and every process of /proc leave
// free, picked at random among those. Nothing when there is none.
std::optional<id_t> choose_child_id();

}  // namespace service
