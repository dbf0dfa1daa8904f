// One digest of a stream that may be large: computed here at first, then by
// a child process that reads the rest from the file the stream is written
// to.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_follower.h"

namespace local {

// Computes a digest with `update` and `result` (which must own or point at
// the digest's state): here for the first `bytes_here` bytes, so that a
// small client costs no process; then, once told (`written`) that the file
// the stream goes to holds more, a base::FileFollower, forked with the state
// reached so far, reads the rest from that file while this process
// receives and writes. The stream's bytes are then no longer copied to
// anyone here. Where no child can be made, or the file is never told, the
// digest stays here. A child that is lost (killed), or a file that ends up
// holding other than the whole stream, leaves no result: the digest is
// then unknown, and nothing it would vouch for is trusted.
class StreamDigest {
 public:
  static constexpr std::uint64_t bytes_here = 1024 * 1024;

  StreamDigest(base::FileFollower::Consume update,
               base::FileFollower::Result result)
      : update_(std::move(update)), result_(std::move(result)) {}
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;

  // The next piece of the stream.
  void update(std::string_view piece);
  // The file `fd` that the stream is written to holds its first `total`
  // bytes now.
  void written(int fd, off_t total);
  // Ends the digest: its result, or nothing when it is unknown.
  std::optional<std::string> finish();

  // Why the digest stayed here past `bytes_here` (errno of the refused
  // fork); 0 otherwise.
  int child_error() const { return child_error_; }

 private:
  void start_child(int fd);

  base::FileFollower::Consume update_;
  base::FileFollower::Result result_;
  std::uint64_t given_ = 0;     // Bytes of the stream given to `update`.
  std::uint64_t digested_ = 0;  // Of those, digested here.
  off_t file_total_ = 0;        // What the file was last said to hold.
  std::optional<base::FileFollower> child_;
  bool child_tried_ = false;
  bool child_lost_ = false;
  int child_error_ = 0;
};

}  // namespace local
