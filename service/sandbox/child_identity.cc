#include "service/sandbox/child_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "base/unique_fd.h"

namespace service {
namespace {

constexpr id_t overflow_id = 65534;

std::optional<std::uint64_t> number_at(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data())
    return std::nullopt;
  return value;
}

// The text of a file (empty when it cannot be read). Read with read(2): a
// process that ends between the open of its /proc status and the read
// fails the read with ESRCH, which a stream's buffer throws out of its
// iterator (and the child would end as a crash before it is confined).
std::string file_text(const std::string& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid())
    return {};
  std::string text;
  if (!base::read_pieces(file.get(), [&text](std::string_view piece) {
        text.append(piece);
      }))
    return {};
  return text;
}

template <typename EachLine>
void for_each_line(std::string_view text, EachLine each_line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    each_line(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view()
                                         : text.substr(end + 1);
  }
}

// The `index`th field of a line split at `separator`.
std::string_view field(std::string_view line, char separator,
                       std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t at = line.find(separator);
    if (at == std::string_view::npos)
      return {};
    line.remove_prefix(at + 1);
  }
  return line.substr(0, line.find(separator));
}

std::vector<IdRange> intersection(const std::vector<IdRange>& ranges,
                                  IdRange with) {
  std::vector<IdRange> inside;
  for (const IdRange& range : ranges) {
    const id_t first = std::max(range.first, with.first);
    const id_t last = std::min(range.last, with.last);
    if (first <= last)
      inside.push_back({first, last});
  }
  return inside;
}

std::vector<IdRange> intersection(const std::vector<IdRange>& a,
                                  const std::vector<IdRange>& b) {
  std::vector<IdRange> both;
  for (const IdRange& range : b) {
    for (const IdRange& part : intersection(a, range)) both.push_back(part);
  }
  return both;
}

std::optional<id_t> free_id_in(const std::vector<IdRange>& ranges,
                               const std::set<id_t>& taken,
                               std::uint32_t start) {
  std::uint64_t count = 0;
  for (const IdRange& range : ranges) count += range.last - range.first + 1ull;
  for (std::uint64_t step = 0; step < count; ++step) {
    std::uint64_t index = (start + step) % count;
    for (const IdRange& range : ranges) {
      const std::uint64_t size = range.last - range.first + 1ull;
      if (index < size) {
        const auto id = static_cast<id_t>(range.first + index);
        if (!taken.count(id) && id != 0 && id != overflow_id &&
            id != static_cast<id_t>(-1))
          return id;
        break;
      }
      index -= size;
    }
  }
  return std::nullopt;
}

// The start of a process's status, up to its Gid line, in `buffer` (in
// `spill` in the unlikely case that the buffer cannot hold it); what could
// be read when the process ended meanwhile. The kernel writes the whole
// status on the first read however little is asked for, so what is left
// to save is the rest: one read into a fixed buffer, no allocation, no
// parse beyond the Gid line, and a path relative to /proc's descriptor.
std::string_view status_head(int proc, const char* pid, char (&buffer)[2048],
                             std::string& spill) {
  char path[32];
  const int length = std::snprintf(path, sizeof path, "%s/status", pid);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path)
    return {};
  const base::UniqueFd file(::openat(proc, path, O_RDONLY | O_CLOEXEC));
  if (!file.valid())
    return {};
  std::size_t filled = 0;
  for (;;) {
    const std::string_view text(buffer, filled);
    const std::size_t gid = text.find("\nGid:");
    const std::size_t end = gid == std::string_view::npos
                                ? std::string_view::npos
                                : text.find('\n', gid + 1);
    if (end != std::string_view::npos)
      return text.substr(0, end + 1);
    if (filled == sizeof buffer) {
      spill.assign(text);
      if (!base::read_pieces(file.get(), [&spill](std::string_view piece) {
            spill.append(piece);
          }))
        return {};
      return spill;
    }
    const ssize_t got =
        ::read(file.get(), buffer + filled, sizeof buffer - filled);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return text;
    filled += static_cast<std::size_t>(got);
  }
}

// The first version of the answer to PIDFD_GET_INFO (Linux 6.13), as the
// kernel defines it (this system's headers predate it): a process's ids,
// as this namespace sees them (an id it does not map as the overflow id,
// as in /proc). A later kernel takes this size too.
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupid;
  std::uint32_t pid, tgid, ppid;
  std::uint32_t ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  std::uint32_t spare;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long pidfd_get_info = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t pidfd_info_creds = 1ull << 1;

enum class PidfdRead { done, gone, unavailable };

// Adds the eight ids of process `pid` as its pidfd tells them: a few
// microseconds, where its status costs the kernel about ten to write.
PidfdRead add_pidfd_ids(pid_t pid, std::set<id_t>& ids) {
  const base::UniqueFd pidfd(
      static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid())
    return errno == ESRCH ? PidfdRead::gone : PidfdRead::unavailable;
  PidfdInfo info{};
  info.mask = pidfd_info_creds;
  if (::ioctl(pidfd.get(), pidfd_get_info, &info) != 0)
    return errno == ESRCH ? PidfdRead::gone : PidfdRead::unavailable;
  if ((info.mask & pidfd_info_creds) == 0)
    return PidfdRead::unavailable;
  for (std::uint32_t id : {info.ruid, info.euid, info.suid, info.fsuid,
                           info.rgid, info.egid, info.sgid, info.fsgid})
    ids.insert(static_cast<id_t>(id));
  return PidfdRead::done;
}

// Whether the numbers of /proc name the processes that pidfd_open finds:
// /proc is of this process's own PID namespace, so its own status has one
// NSpid, this process's pid (a /proc of an outer namespace, a host's
// mounted in a container, lists the pids of each namespace from its own
// in; one of an inner namespace has no "self"). Another /proc is read
// through its status files alone.
bool numbers_processes_as_pidfds_do() {
  bool one_of_ours = false;
  for_each_line(file_text("/proc/self/status"),
                [&one_of_ours](std::string_view line) {
                  if (!line.starts_with("NSpid:\t"))
                    return;
                  line.remove_prefix(7);
                  const std::optional<std::uint64_t> pid = number_at(line);
                  one_of_ours = pid && line.find('\t') == std::string_view::npos &&
                                *pid == static_cast<std::uint64_t>(::getpid());
                });
  return one_of_ours;
}

}  // namespace

namespace {

// The process numbers /proc lists.
std::vector<std::string> listed_processes(DIR* listing) {
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.empty() &&
        std::all_of(name.begin(), name.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
      names.emplace_back(name);
  }
  return names;
}

// One thread's part of the scan: the processes of `names` that `next`
// hands it, one at a time, until none is left.
struct ScanShare {
  const std::vector<std::string>& names;
  std::atomic<std::size_t>& next;
  int proc;
  bool by_pidfd;

  void add_ids(std::set<id_t>& ids) {
    char buffer[2048];
    std::string spill;
    for (std::size_t i = next++; i < names.size(); i = next++) {
      const char* name = names[i].c_str();
      if (by_pidfd) {
        const PidfdRead read =
            add_pidfd_ids(static_cast<pid_t>(std::atol(name)), ids);
        if (read == PidfdRead::done)
          continue;
        // Where the kernel lacks the call (before 6.13) or a filter
        // refuses it, the status files from here on; a process gone is
        // looked for there too, which finds nothing if it is.
        if (read == PidfdRead::unavailable)
          by_pidfd = false;
      }
      add_status_ids(status_head(proc, name, buffer, spill), ids);
    }
  }
};

// How many threads besides the caller's share the scan: one for each
// `processes_a_helper` processes beyond the first, no more than the cores
// this process may run on (less one) and 3.
std::size_t scan_helpers(std::size_t processes, std::size_t processes_a_helper) {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const std::size_t usable =
      ::sched_getaffinity(0, sizeof cores, &cores) == 0
          ? static_cast<std::size_t>(CPU_COUNT(&cores))
          : 1;
  return std::min({processes / std::max<std::size_t>(processes_a_helper, 1),
                   usable > 0 ? usable - 1 : 0, std::size_t{3}});
}

}  // namespace

void add_process_ids(std::set<id_t>& ids, ProcessScan scan,
                     std::size_t processes_a_helper) {
  base::UniqueDir listing(::opendir("/proc"));
  if (!listing)
    return;
  const std::vector<std::string> names = listed_processes(listing.get());
  std::atomic<std::size_t> next{0};
  const ScanShare share{
      names, next, ::dirfd(listing.get()),
      scan == ProcessScan::fastest && numbers_processes_as_pidfds_do()};
  const std::size_t helpers = scan_helpers(names.size(), processes_a_helper);
  std::vector<std::set<id_t>> found(helpers);
  std::vector<std::exception_ptr> failures(helpers);
  std::vector<std::thread> threads;
  for (std::size_t h = 0; h < helpers; ++h) {
    try {
      threads.emplace_back([&share, &found, &failures, h] {
        try {
          ScanShare mine = share;
          mine.add_ids(found[h]);
        } catch (...) {
          failures[h] = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      break;  // Those started, and this thread, take the rest.
    }
  }
  std::exception_ptr failure;
  try {
    ScanShare mine = share;
    mine.add_ids(ids);
  } catch (...) {
    failure = std::current_exception();
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t h = 0; h < threads.size(); ++h) {
    if (failures[h] && !failure)
      failure = failures[h];
    ids.insert(found[h].begin(), found[h].end());
  }
  if (failure)
    std::rethrow_exception(failure);
}

std::vector<IdRange> mapped_ids(std::string_view map) {
  std::vector<IdRange> ranges;
  for_each_line(map, [&ranges](std::string_view line) {
    std::vector<std::uint64_t> numbers;
    while (!line.empty()) {
      const std::size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos)
        break;
      line.remove_prefix(start);
      const std::size_t end = line.find(' ');
      if (std::optional<std::uint64_t> n = number_at(line.substr(0, end)))
        numbers.push_back(*n);
      line = end == std::string_view::npos ? std::string_view()
                                           : line.substr(end);
    }
    if (numbers.size() != 3 || numbers[2] == 0)
      return;
    const std::uint64_t last = std::min<std::uint64_t>(
        numbers[0] + numbers[2] - 1, 0xfffffffeull);
    if (numbers[0] <= last)
      ranges.push_back(
          {static_cast<id_t>(numbers[0]), static_cast<id_t>(last)});
  });
  return ranges;
}

void add_named_ids(std::string_view database, std::set<id_t>& ids) {
  for_each_line(database, [&ids](std::string_view line) {
    for (std::size_t index : {2u, 3u}) {
      if (std::optional<std::uint64_t> id = number_at(field(line, ':', index)))
        ids.insert(static_cast<id_t>(*id));
    }
  });
}

void add_status_ids(std::string_view status, std::set<id_t>& ids) {
  for_each_line(status, [&ids](std::string_view line) {
    if (!line.starts_with("Uid:") && !line.starts_with("Gid:"))
      return;
    for (std::size_t index = 1; index <= 4; ++index) {
      if (std::optional<std::uint64_t> id = number_at(field(line, '\t', index)))
        ids.insert(static_cast<id_t>(*id));
    }
  });
}

std::optional<id_t> free_id(const std::vector<IdRange>& mapped,
                            const std::set<id_t>& taken, std::uint32_t start) {
  if (std::optional<id_t> id = free_id_in(
          intersection(mapped, IdRange{first_unshared_id, last_unshared_id}),
          taken, start))
    return id;
  return free_id_in(mapped, taken, start);
}

namespace {

// The ids this namespace maps as uid and gid: where /proc is missing (a
// chroot, a container without it), every id, as in the first namespace
// (in another, setresuid then refuses an id that is not mapped).
std::vector<IdRange> mapped_here(const std::string& map_path) {
  const std::string map = file_text(map_path);
  return mapped_ids(map.empty() ? "0 0 4294967295\n" : map);
}

}  // namespace

std::optional<id_t> choose_child_id() {
  const std::vector<IdRange> mapped =
      intersection(mapped_here("/proc/self/uid_map"),
                   mapped_here("/proc/self/gid_map"));
  std::set<id_t> taken;
  add_named_ids(file_text("/etc/passwd"), taken);
  add_named_ids(file_text("/etc/group"), taken);
  add_process_ids(taken);
  std::uint32_t start = 0;
  if (::getrandom(&start, sizeof start, GRND_NONBLOCK) != sizeof start)
    start = 0;
  return free_id(mapped, taken, start);
}

}  // namespace service
