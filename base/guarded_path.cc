#include "base/guarded_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>
#include <vector>

namespace base {
namespace {

constexpr int max_links_followed = 40;
constexpr int path_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int read_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

GuardedFile fault(GuardedPathFault why, std::string where, int error = 0) {
  GuardedFile file;
  file.fault = why;
  file.error = error;
  file.where = std::move(where);
  return file;
}

GuardedFile open_failure(int error, std::string where) {
  return fault(
      error == ENOENT ? GuardedPathFault::missing : GuardedPathFault::unusable,
      std::move(where), error);
}

std::string joined(const std::string& directory, std::string_view name) {
  return directory == "/" ? "/" + std::string(name)
                          : directory + "/" + std::string(name);
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Puts the components of `text` before those still to be walked.
void push_components(std::string_view text, std::vector<std::string>& rest) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos)
      slash = text.size();
    std::string_view component = text.substr(start, slash - start);
    if (!component.empty() && component != ".")
      components.emplace_back(component);
    start = slash + 1;
  }
  rest.insert(rest.end(), components.rbegin(), components.rend());
}

bool owned_by_root(const struct stat& status) {
  return status.st_uid == 0 || status.st_uid == ::geteuid();
}

// Why no one but root can change an entry with `status`, as `not_owned` or
// `writable`; nothing when none can.
std::optional<GuardedPathFault> rights_fault(const struct stat& status,
                                             GuardedPathFault not_owned,
                                             GuardedPathFault writable) {
  if (!owned_by_root(status))
    return not_owned;
  if (!changeable_by_root_alone(status))
    return writable;
  return std::nullopt;
}

// The directory reached so far: open without being readable, and its path.
struct Position {
  UniqueFd directory;
  std::string path;
};

// Moves to the directory `next`, open as `fd`, when it is one that only
// root can change; else why not.
std::optional<GuardedFile> enter_directory(Position& at, UniqueFd fd,
                                           std::string next) {
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0)
    return fault(GuardedPathFault::unusable, next, errno);
  if (!S_ISDIR(status.st_mode))
    return fault(GuardedPathFault::unusable, next, ENOTDIR);
  if (std::optional<GuardedPathFault> why =
          rights_fault(status, GuardedPathFault::directory_not_root_owned,
                       GuardedPathFault::directory_writable_by_others))
    return fault(*why, next);
  at.directory = std::move(fd);
  at.path = std::move(next);
  return std::nullopt;
}

std::optional<GuardedFile> enter_root(Position& at) {
  return enter_directory(
      at, UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/");
}

// The regular file `name` in the directory reached, opened for reading.
GuardedFile open_file(const Position& at, const std::string& name) {
  const std::string where = joined(at.path, name);
  GuardedFile file;
  file.fd.reset(::openat(at.directory.get(), name.c_str(), read_flags));
  if (!file.fd.valid())
    return open_failure(errno, where);
  if (::fstat(file.fd.get(), &file.status) != 0)
    return fault(GuardedPathFault::unusable, where, errno);
  if (!S_ISREG(file.status.st_mode))
    return fault(GuardedPathFault::not_regular_file, where);
  if (std::optional<GuardedPathFault> why =
          rights_fault(file.status, GuardedPathFault::file_not_root_owned,
                       GuardedPathFault::file_writable_by_others))
    return fault(*why, where);
  file.where = where;
  return file;
}

// The text of the link open as `fd`.
std::optional<std::string> link_text(int fd) {
  std::string text(PATH_MAX, '\0');
  const ssize_t size = ::readlinkat(fd, "", text.data(), text.size());
  if (size < 0)
    return std::nullopt;
  if (static_cast<std::size_t>(size) >= text.size()) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  text.resize(static_cast<std::size_t>(size));
  return text;
}

// A walk from "/": where it stands, the components still to go, and how
// many links it has followed.
struct Walk {
  Position at;
  std::vector<std::string> rest;
  int links = 0;
};

// Goes on from the link `next`, open as `link`, to where its text leads.
// A link lies in a directory that only root can change, so its text stays
// as read; where it leads is walked like the rest of the path.
std::optional<GuardedFile> follow_link(Walk& walk, const UniqueFd& link,
                                       const std::string& next) {
  std::optional<std::string> text = link_text(link.get());
  if (!text)
    return fault(GuardedPathFault::unusable, next, errno);
  if (text->empty())
    return fault(GuardedPathFault::missing, next, ENOENT);
  if (++walk.links > max_links_followed)
    return fault(GuardedPathFault::unusable, next, ELOOP);
  if (text->front() == '/') {
    if (std::optional<GuardedFile> refused = enter_root(walk.at))
      return refused;
  }
  push_components(*text, walk.rest);
  return std::nullopt;
}

// Takes the next component `name`: a directory to enter, a link to follow,
// or, as the last one, the file. Gives the walk's end (the file, or why
// not), or nothing while it goes on.
std::optional<GuardedFile> step(Walk& walk, const std::string& name) {
  if (name == "..")
    return enter_directory(
        walk.at, UniqueFd(::openat(walk.at.directory.get(), "..", path_flags)),
        parent_of(walk.at.path));
  const std::string next = joined(walk.at.path, name);
  UniqueFd entry(::openat(walk.at.directory.get(), name.c_str(), path_flags));
  if (!entry.valid())
    return open_failure(errno, next);
  struct stat status {};
  if (::fstat(entry.get(), &status) != 0)
    return fault(GuardedPathFault::unusable, next, errno);
  if (S_ISLNK(status.st_mode))
    return follow_link(walk, entry, next);
  const bool last = walk.rest.empty();
  if (S_ISDIR(status.st_mode))
    return last ? fault(GuardedPathFault::not_regular_file, next)
                : enter_directory(walk.at, std::move(entry), next);
  if (!last)
    return fault(GuardedPathFault::unusable, next, ENOTDIR);
  if (!S_ISREG(status.st_mode))
    return fault(GuardedPathFault::not_regular_file, next);
  return open_file(walk.at, name);
}

}  // namespace

bool changeable_by_root_alone(const struct stat& status) {
  return owned_by_root(status) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

GuardedFile open_guarded_file(const std::string& path) {
  if (path.empty() || path.front() != '/')
    return fault(GuardedPathFault::unusable, path, EINVAL);
  Walk walk;
  if (std::optional<GuardedFile> refused = enter_root(walk.at))
    return std::move(*refused);
  push_components(path, walk.rest);
  while (!walk.rest.empty()) {
    const std::string name = std::move(walk.rest.back());
    walk.rest.pop_back();
    if (std::optional<GuardedFile> end = step(walk, name))
      return std::move(*end);
  }
  // The path ends in a directory ("/", a trailing "..", a link to one).
  return fault(GuardedPathFault::not_regular_file, walk.at.path);
}

}  // namespace base
