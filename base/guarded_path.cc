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
  return fault(error == ENOENT ? GuardedPathFault::missing
                               : GuardedPathFault::unusable,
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
  if (size < 0 || static_cast<std::size_t>(size) >= text.size())
    return std::nullopt;
  text.resize(static_cast<std::size_t>(size));
  return text;
}

}  // namespace

bool changeable_by_root_alone(const struct stat& status) {
  return owned_by_root(status) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

GuardedFile open_guarded_file(const std::string& path) {
  if (path.empty() || path.front() != '/')
    return fault(GuardedPathFault::unusable, path, EINVAL);
  Position at;
  if (std::optional<GuardedFile> refused = enter_root(at))
    return std::move(*refused);
  std::vector<std::string> rest;
  push_components(path, rest);
  if (rest.empty())
    return fault(GuardedPathFault::not_regular_file, "/");
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.back());
    rest.pop_back();
    if (name == "..") {
      if (std::optional<GuardedFile> refused = enter_directory(
              at, UniqueFd(::openat(at.directory.get(), "..", path_flags)),
              parent_of(at.path)))
        return std::move(*refused);
      continue;
    }
    const std::string next = joined(at.path, name);
    UniqueFd entry(::openat(at.directory.get(), name.c_str(), path_flags));
    struct stat status {};
    if (!entry.valid())
      return open_failure(errno, next);
    if (::fstat(entry.get(), &status) != 0)
      return fault(GuardedPathFault::unusable, next, errno);
    if (S_ISLNK(status.st_mode)) {
      // A link lies in a directory that only root can change, so its text
      // stays as read; where it leads is walked like the rest.
      std::optional<std::string> text = link_text(entry.get());
      if (!text)
        return fault(GuardedPathFault::unusable, next, errno);
      if (text->empty())
        return fault(GuardedPathFault::missing, next, ENOENT);
      if (++links > max_links_followed)
        return fault(GuardedPathFault::unusable, next, ELOOP);
      if (!text->empty() && text->front() == '/') {
        if (std::optional<GuardedFile> refused = enter_root(at))
          return std::move(*refused);
      }
      push_components(*text, rest);
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      if (rest.empty())
        return fault(GuardedPathFault::not_regular_file, next);
      if (std::optional<GuardedFile> refused =
              enter_directory(at, std::move(entry), next))
        return std::move(*refused);
      continue;
    }
    if (!rest.empty())
      return fault(GuardedPathFault::unusable, next, ENOTDIR);
    if (!S_ISREG(status.st_mode))
      return fault(GuardedPathFault::not_regular_file, next);
    return open_file(at, name);
  }
  // The path ended in a directory (a trailing "..", or a link to one).
  return fault(GuardedPathFault::not_regular_file, at.path);
}

}  // namespace base
