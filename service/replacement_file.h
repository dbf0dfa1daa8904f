// A new file written beside a destination, which either takes the
// destination's place in one step or is removed.
#pragma once

#include <string>
#include <string_view>

#include "local/file_descriptor.h"

namespace service {

class ReplacementFile {
 public:
  // Creates the new file in the destination's directory, exclusively, with
  // permission bits 0666 reduced by the file-creation mask. Check `valid()`.
  explicit ReplacementFile(std::string destination);
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  // Removes the new file unless it has been committed.
  ~ReplacementFile();

  bool valid() const { return fd_.valid(); }
  const std::string& path() const { return path_; }

  bool write(std::string_view data);
  // Flushes the content to disk, renames the new file over the destination
  // and flushes the directory, so that after a crash the destination holds
  // either its old content or the whole new one. On failure the new file is
  // removed and the destination is as it was.
  bool commit();

 private:
  std::string destination_;
  std::string path_;
  local::UniqueFd fd_;
};

// The prefix of the new files' names for `destination`: "." followed by the
// destination's own name and ".part-". A run that was killed while writing
// leaves such a file behind; `remove_leftover_parts` removes them.
std::string part_name_prefix(std::string_view destination);
void remove_leftover_parts(std::string_view destination);

}  // namespace service
