// A new file written beside a destination, which either takes the
// destination's place in one step or is removed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_identity.h"
#include "base/unique_fd.h"

namespace base {

class ReplacementFile {
 public:
  static constexpr std::size_t write_buffer_bytes = 256 * 1024;
  // The permission bits asked for, which the file-creation mask reduces
  // further. Never writable by group or others, whatever the mask: the file
  // is what root runs next, and its bytes are hashed as they arrive.
  static constexpr mode_t new_file_mode = 0644;
  // Each time this much more has been written, the kernel is asked to start
  // writing it to disk, so that the flush before the rename finds little
  // left to do.
  static constexpr off_t write_back_bytes = 8 * 1024 * 1024;

  // Creates the new file in the destination's directory, exclusively, with
  // `new_file_mode` reduced by the file-creation mask. Check `valid()`.
  explicit ReplacementFile(std::string destination);
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  // Removes the new file unless it has been committed.
  ~ReplacementFile();

  bool valid() const { return fd_.valid(); }
  const std::string& path() const { return path_; }
  // Which file the new file is; after a commit, the file now at the
  // destination (unless something else has since taken its place).
  const std::optional<FileIdentity>& identity() const {
    return identity_;
  }

  // Appends `data`. Small pieces are gathered in a buffer of the fixed size
  // `write_buffer_bytes` and written together. After a failed write the file
  // takes no more writes and cannot be committed.
  bool write(std::string_view data);
  // Writes out what is buffered, flushes the content to disk, renames the
  // new file over the destination and flushes the directory, so that after a
  // crash the destination holds either its old content or the whole new one.
  // On failure the new file is removed and the destination is as it was.
  bool commit();

 private:
  bool write_through(std::string_view data);
  bool write_buffered();
  void start_write_back();

  std::string destination_;
  std::string path_;
  UniqueFd fd_;
  std::optional<FileIdentity> identity_;
  off_t written_ = 0;
  off_t write_back_started_ = 0;  // Bytes handed to the kernel's write-back.
  std::string buffered_;  // Never grows beyond `write_buffer_bytes`.
};

// The prefix of the new files' names for `destination`: "." followed by the
// destination's own name and ".part-". A run that was killed while writing
// leaves such a file behind; `remove_leftover_parts` removes them. A new
// file is locked (flock) while its writer has it open, so the files of a
// run going on at the same moment are left alone.
std::string part_name_prefix(std::string_view destination);
void remove_leftover_parts(std::string_view destination);

// Whether the entry `name` of the open directory `directory_fd` is a regular
// file (not a link to one), from `entry_type` (a dirent's d_type) or, when
// the file system reports DT_UNKNOWN, from the entry itself.
bool is_regular_file_entry(int directory_fd, const char* name,
                           unsigned char entry_type);

}  // namespace base
