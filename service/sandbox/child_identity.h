// The network child's identity: a uid and gid of its own for the run, which
// no other process holds and no account or group names. Why: no other
// process (a daemon running as nobody among them) may signal, trace or
// limit the child, and the child may reach none of theirs.
// docs/design-decisions.md says how it is chosen.
#pragma once

#include <sys/types.h>

#include <exception>
#include <optional>
#include <cstddef>
#include <set>
#include <string_view>
#include <thread>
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

// `choose_child_id` on a thread of its own from the moment this is made,
// while the child reads its trust store: the scan of /proc, a read of
// every process's status (bench/results/2027-01-03-crowded-host.md), then
// costs the run nothing for as long as that load takes. `take` waits for
// the choice and joins the thread, so that the child is one thread again
// before it changes its ids and installs its filter (which binds the
// thread that installs it alone); where no thread can be started (a
// runtime that refuses clone3 with EPERM, a limit), `take` makes the
// choice itself. An allocation that fails on the thread is thrown again
// by `take`.
class ChildIdChoice {
 public:
  ChildIdChoice();
  ~ChildIdChoice();
  ChildIdChoice(const ChildIdChoice&) = delete;
  ChildIdChoice& operator=(const ChildIdChoice&) = delete;

  std::optional<id_t> take();

 private:
  std::thread thread_;
  std::optional<id_t> id_;
  std::exception_ptr failure_;
};

}  // namespace service
