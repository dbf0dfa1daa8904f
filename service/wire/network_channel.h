// The channel between the installer and its network child: frames of a
// fixed-size head (a kind and a length) and a payload, whose length the
// reader caps before it reads a byte of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service {

enum class FrameKind : std::uint8_t {
  // From the installer to the child.
  // (2 was the receive buffer's, now one of the request's limits.)
  open_session = 1,    // empty
  close_session = 3,   // empty
  get = 4,             // the request's limits, then the URL
  fetch_record = 5,    // the URL
  stop = 6,            // empty: the body is not wanted any further
  // u8 found, u32 id: the id the child is to take (`choose_child_id`),
  // chosen by the installer while the child reads its trust store; the
  // first frame, before `ready`.
  identity = 7,
  // From the child to the installer.
  ready = 20,    // confined, ready for requests: what the confinement got
                 // (service/sandbox/confinement_report.h)
  refused = 21,  // u8 step, i32 errno: the child cannot be confined
  hop = 22,      // empty: one more request of a redirect chain was made
  status = 23,   // i32: the final answer's status, before its body
  body = 24,     // a piece of the final answer's body
  answer = 25,   // the request's outcome (`answer_payload_bytes`)
  record = 26,   // the fetched info record, decoded
  // i32 errno: a local limit (memory) stopped the child; sent in place of
  // whatever it owed, as its last frame.
  local_fault = 27,
};

// No payload is longer than this: a body piece of the download's largest
// read, a URL, a decoded record's three fields together (bounded by the
// fetch's own limit, 8 MiB).
inline constexpr std::size_t max_body_piece = 256 * 1024;
inline constexpr std::size_t max_command_payload = 64 * 1024;
// An answer: answered (u8), status (i64), body complete (u8), failure (u8),
// out of time (u8).
inline constexpr std::size_t answer_payload_bytes = 12;
inline constexpr std::size_t local_fault_payload_bytes = 4;
inline constexpr std::size_t identity_payload_bytes = 5;

struct FrameHead {
  FrameKind kind{};
  std::uint32_t length = 0;
};

// Why a frame could not be read.
enum class ChannelFault {
  none,
  closed,     // The other end is gone (or sent half a frame).
  timed_out,  // Nothing whole came before the deadline.
  broken,     // A read failed (`error`).
  too_long,   // The head announced more than the reader allows.
};

using ChannelClock = std::chrono::steady_clock;

// The reading end: waits at most until its deadline for each frame (none:
// for ever).
class ChannelReader {
 public:
  explicit ChannelReader(int fd) : fd_(fd) {}

  void set_deadline(std::optional<ChannelClock::time_point> deadline) {
    deadline_ = deadline;
  }
  // The next frame's head.
  std::optional<FrameHead> read_head();
  // Exactly `size` bytes into `into` (the payload announced by a head).
  bool read_payload(char* into, std::size_t size);

  ChannelFault fault() const { return fault_; }
  int error() const { return error_; }

 private:
  bool read_exact(char* into, std::size_t size);
  bool wait_readable();

  int fd_;
  std::optional<ChannelClock::time_point> deadline_;
  ChannelFault fault_ = ChannelFault::none;
  int error_ = 0;
};

// Sends one whole frame over the socket `fd`; false when the other end is
// gone.
bool send_frame(int fd, FrameKind kind, std::string_view payload = {});

// Fixed-size values in payloads, in this machine's byte order (both ends are
// the same program).
template <typename T>
void append_value(std::string& payload, T value) {
  payload.append(reinterpret_cast<const char*>(&value), sizeof value);
}
// Takes a value from the front of `payload`; nothing when it is too short.
template <typename T>
std::optional<T> take_value(std::string_view& payload) {
  if (payload.size() < sizeof(T))
    return std::nullopt;
  T value;
  __builtin_memcpy(&value, payload.data(), sizeof value);
  payload.remove_prefix(sizeof value);
  return value;
}
// A text with its length in front (u32).
void append_text(std::string& payload, std::string_view text);
std::optional<std::string> take_text(std::string_view& payload);

}  // namespace service
