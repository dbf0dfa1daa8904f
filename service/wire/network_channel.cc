/*
 * Moves frames over a socket: five bytes of head, one for the kind and four for the length in host
 * byte order, then the payload. Reads go through read_exact, which takes what has arrived and lets
 * wait_readable poll when nothing has; whichever fails records the fault before returning false. A
 * caller takes a head first, then exactly the payload it announces, or the next head is read from
 * the wrong place.
 */
#include "service/wire/network_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace service {

bool ChannelReader::wait_readable() {
  for (;;) {
    int timeout = -1;
    if (deadline_) {
      // Worked out anew on each pass, so a signal that interrupts poll does not extend the
      // deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline_ - ChannelClock::now());
      // A passed deadline must become 0, since a negative timeout makes poll wait for ever.
      timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd watched{fd_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, timeout);
    // A hangup or socket error also counts as ready; the recv that follows tells which.
    if (ready > 0)
      return true;
    if (ready == 0) {
      fault_ = ChannelFault::timed_out;
      return false;
    }
    if (errno != EINTR) {
      fault_ = ChannelFault::broken;
      error_ = errno;
      return false;
    }
  }
}

// What is there already is taken at once; the deadline is waited on only
// when nothing is.
bool ChannelReader::read_exact(char* into, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(fd_, into, size, MSG_DONTWAIT);
    if (got == 0) {
      fault_ = ChannelFault::closed;
      return false;
    }
    if (got < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_readable())
          return false;
        continue;
      }
      fault_ = ChannelFault::broken;
      error_ = errno;
      return false;
    }
    into += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<FrameHead> ChannelReader::read_head() {
  char bytes[1 + sizeof(std::uint32_t)];
  if (!read_exact(bytes, sizeof bytes))
    return std::nullopt;
  FrameHead head;
  head.kind = static_cast<FrameKind>(bytes[0]);
  __builtin_memcpy(&head.length, bytes + 1, sizeof head.length);
  return head;
}

bool ChannelReader::read_payload(char* into, std::size_t size) {
  return read_exact(into, size);
}

bool send_frame(int fd, FrameKind kind, std::string_view payload) {
  char head[1 + sizeof(std::uint32_t)];
  head[0] = static_cast<char>(kind);
  const auto length = static_cast<std::uint32_t>(payload.size());
  __builtin_memcpy(head + 1, &length, sizeof length);
  iovec parts[2] = {{head, sizeof head},
                    {const_cast<char*>(payload.data()), payload.size()}};
  std::size_t index = 0;
  while (index < 2) {
    msghdr message{};
    message.msg_iov = parts + index;
    message.msg_iovlen = 2 - index;
    // With MSG_NOSIGNAL a vanished peer gives an error here instead of a SIGPIPE.
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    // A send may stop anywhere: with a 10-byte payload and 8 bytes sent, the head's 5 are passed
    // and the payload resumes at 3 with 7 left. An empty payload is passed at once, as 0 >= 0.
    while (index < 2 &&
           static_cast<std::size_t>(sent) >= parts[index].iov_len) {
      sent -= static_cast<ssize_t>(parts[index].iov_len);
      ++index;
    }
    if (index < 2) {
      parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + sent;
      parts[index].iov_len -= static_cast<std::size_t>(sent);
    }
  }
  return true;
}

void append_text(std::string& payload, std::string_view text) {
  append_value(payload, static_cast<std::uint32_t>(text.size()));
  payload.append(text);
}

std::optional<std::string> take_text(std::string_view& payload) {
  std::optional<std::uint32_t> size = take_value<std::uint32_t>(payload);
  // When the text is cut short, its length has already been taken from the payload.
  if (!size || *size > payload.size())
    return std::nullopt;
  std::string text(payload.substr(0, *size));
  payload.remove_prefix(*size);
  return text;
}

}  // namespace service
