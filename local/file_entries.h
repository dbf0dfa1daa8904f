// Queries and removals of entries in the file system.
#pragma once

#include <string>

namespace local {

// True when an entry stands at `path`, following symbolic links. Only the
// system's answer that no such entry exists (ENOENT) gives false; any other
// failure, a refused permission say, counts as present.
bool file_exists(const std::string& path);

// When `file_exists(path)`: unlinks a file or a symbolic link (never its
// target) and removes an empty directory; leaves anything else. Reports
// nothing.
void unlink(const std::string& path);
// Inside this namespace an unqualified unlink("x") would otherwise reach the
// wrapper above through the conversion to std::string, where the system
// call was meant: such a call does not compile. Write ::unlink for the
// system call.
void unlink(const char* path) = delete;

}  // namespace local
