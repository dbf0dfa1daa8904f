#include "service/sandbox/child_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <string>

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

void add_process_ids(std::set<id_t>& ids) {
  base::UniqueDir proc(::opendir("/proc"));
  if (!proc)
    return;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string_view name = entry->d_name;
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    add_status_ids(file_text("/proc/" + std::string(name) + "/status"), ids);
  }
}

}  // namespace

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
