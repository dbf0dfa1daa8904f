// One digest of a stream that may be large: computed here at first, then by
// a child process beside the one that receives the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/child_consumer.h"

namespace local {

// Computes a digest with `update` and `result` (which must own or point at
// the digest's state): here for the first `bytes_here` bytes, so that a
// small client costs no process; then a base::ChildConsumer, forked with the
// state reached so far, carries on while this process receives and writes.
// Where no child can be made, it stays here. A child that is lost (killed)
// leaves no result: the digest is then unknown, and nothing it would vouch
// for is trusted.
class StreamDigest {
 public:
  static constexpr std::uint64_t bytes_here = 1024 * 1024;

  StreamDigest(base::ChildConsumer::Consume update,
               base::ChildConsumer::Result result)
      : update_(std::move(update)), result_(std::move(result)) {}
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;

  void update(std::string_view piece);
  // Ends the digest: its result, or nothing when its child was lost.
  std::optional<std::string> finish();

  // Why the digest stayed here past `bytes_here` (errno of the refused
  // fork); 0 otherwise.
  int child_error() const { return child_error_; }

 private:
  void start_child();

  base::ChildConsumer::Consume update_;
  base::ChildConsumer::Result result_;
  std::uint64_t given_ = 0;
  std::optional<base::ChildConsumer> child_;
  bool child_tried_ = false;
  bool child_lost_ = false;
  int child_error_ = 0;
};

}  // namespace local
