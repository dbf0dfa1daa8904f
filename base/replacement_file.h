// A new file written beside a destination, which either takes the
// destination's place in one step or is removed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/free_space.h"
#include "base/file_identity.h"
#include "base/unique_fd.h"
#include "base/write_back.h"
#include "base/write_follower.h"

namespace base {

// The step at which a replacement failed, with the system's error number
// (none for `no_space`).
enum class ReplacementStep {
  create,    // No new file could be made beside the destination.
  write,     // Writing the new file failed.
  mode,      // The complete new file could not be given its mode.
  no_space,  // The next write would have left too little free space.
  flush,     // Flushing the new file to disk failed.
  name,      // The complete new file could not be given a name.
  rename,    // It could not be renamed over the destination.
};

struct ReplacementError {
  ReplacementStep step = ReplacementStep::create;
  int error = 0;  // errno

  bool operator==(const ReplacementError&) const = default;
};

// The outcome of a commit: nothing wrong, or the step that failed.
struct ReplacementResult {
  std::optional<ReplacementError> error;

  explicit operator bool() const { return !error; }
};

class ReplacementFile {
 public:
  // WriteFollower::buffers_in_turn of them go round while the file is
  // followed (follow_with).
  static constexpr std::size_t write_buffer_bytes = 64 * 1024;
  // The permission bits of the new file while it is written: its owner's
  // alone, so that no one else can open it (nor lock it, which would keep a
  // leftover from ever being cleared away).
  static constexpr mode_t writing_mode = 0600;
  // The permission bits it is given at the commit, reduced by the
  // file-creation mask as a new file's are. Never writable by group or
  // others, whatever the mask: the file is what root runs next, and its
  // bytes are hashed as they arrive.
  static constexpr mode_t committed_mode = 0644;

  // How the new content waits until it is complete.
  enum class Kind {
    // A file without a name (O_TMPFILE), which a killed run leaves nowhere;
    // it gets a name only when it is committed.
    unnamed,
    // A hidden part file beside the destination, where the file system
    // refuses unnamed files or they could not be named later.
    named,
  };

  // Creates the new file in the destination's directory: an unnamed one
  // where the file system allows it, else a named part file, made
  // exclusively; either with `writing_mode`. Its writes leave free what
  // `bytes_to_leave_free` asks from the space at this moment. Check
  // `valid()`, and `error()` for why not.
  explicit ReplacementFile(std::string destination);
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  // Removes the new file unless it has been committed.
  ~ReplacementFile();

  bool valid() const { return fd_.valid(); }
  Kind kind() const { return kind_; }
  // The part file's path while the new file has a name of its own.
  const std::string& path() const { return path_; }
  // Which file the new file is; after a commit, the file now at the
  // destination (unless something else has since taken its place).
  const std::optional<FileIdentity>& identity() const { return identity_; }
  // Why the file could not be made, or why it takes no more writes.
  const std::optional<ReplacementError>& error() const { return error_; }
  // The new file's descriptor, for reading it back; -1 once it takes no
  // more writes.
  int descriptor() const { return fd_.get(); }
  // How much of the content has been written to the file (what is still
  // buffered not counted).
  off_t written_out() const { return written_; }

  // Each time this much more has been written, the kernel is asked to
  // start writing it back (not waited for), so that the last flush finds
  // little left to do.
  static constexpr off_t write_back_step_bytes = WriteBackSteps::step_bytes;
  // From now on every byte is gathered in a buffer of `write_buffer_bytes`,
  // and each buffer, once written to the file whole, goes to `follower`,
  // which gives back the one to fill next (the content check's digests); a
  // buffer whose write failed or was refused goes nowhere. The write-back
  // is left to `follower` too, from now until the file is dropped. nullptr
  // ends the handing on (before `follower` goes).
  void follow_with(WriteFollower* follower);

  // Appends `data`. Small pieces are gathered in a buffer of the fixed size
  // `write_buffer_bytes` and written together (while the file is followed,
  // every piece is). After a failed write the file takes no more writes and
  // cannot be committed.
  bool write(std::string_view data);
  // The content is complete: writes out what is buffered and starts the
  // write-back of what none has covered yet, so that it overlaps whatever
  // comes before `commit`. False, as `write`, when the write fails.
  bool finish_writing();
  // Gives `sink` the new file's content from its start, in pieces of at most
  // `write_buffer_bytes`, after writing out what is buffered. False (errno
  // says why) when it cannot be read whole.
  bool read_back(const std::function<void(std::string_view)>& sink);
  // Writes out what is buffered, gives the file `committed_mode`, flushes
  // the content to disk, gives it a name (when it has none yet), renames
  // that over the destination and flushes the directory, so that after a
  // crash the destination holds either its old content or the whole new
  // one. On failure the new file is removed and the destination is as it
  // was. No signal that can be blocked ends this process between the naming
  // and the rename (see `part_name_prefix`).
  ReplacementResult commit();

 private:
  bool open_unnamed(const std::string& directory);
  void open_named(const std::string& directory);
  bool write_gathered(std::string_view data);
  bool write_through(std::string_view data);
  bool write_buffered();
  bool leaves_free_space(std::size_t bytes);
  std::optional<ReplacementError> name_and_rename();
  ReplacementResult fail(ReplacementStep step, int error);
  std::optional<ReplacementError> give_name();

  std::string destination_;
  Kind kind_ = Kind::named;
  // An unnamed file is named by its descriptor (AT_EMPTY_PATH), else
  // through /proc/self/fd.
  bool name_by_descriptor_ = true;
  std::string path_;
  UniqueFd fd_;
  std::optional<FileIdentity> identity_;
  std::optional<ReplacementError> error_;
  off_t written_ = 0;
  WriteBackSteps write_back_;
  WriteFollower* follower_ = nullptr;
  bool write_back_elsewhere_ = false;
  // What the writes leave free; nothing where the file system cannot say.
  std::optional<std::uint64_t> to_leave_free_;
  // `committed_mode` reduced by the file-creation mask at the creation.
  mode_t committed_mode_ = committed_mode;
  std::string buffered_;  // Never grows beyond `write_buffer_bytes`.
};

// The prefix of the new files' names for `destination`: "." followed by the
// destination's own name and ".part-". A run that was killed while writing a
// named part file, or by SIGKILL in the moment between naming an unnamed
// one and its rename (every other signal waits until after the rename),
// leaves such a file behind; `remove_leftover_parts` removes them. A
// new file is locked (flock) while its writer has it open, so the files of a
// run going on at the same moment are left alone.
std::string part_name_prefix(std::string_view destination);
void remove_leftover_parts(std::string_view destination);

// Whether the entry `name` of the open directory `directory_fd` is a regular
// file (not a link to one), from `entry_type` (a dirent's d_type) or, when
// the file system reports DT_UNKNOWN, from the entry itself.
bool is_regular_file_entry(int directory_fd, const char* name,
                           unsigned char entry_type);

}  // namespace base
