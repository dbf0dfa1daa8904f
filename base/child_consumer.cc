#include "base/child_consumer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace base {
namespace {

// How much of the stream may wait in the socket for the child: the
// giver runs this far ahead. Forced where the system lets root exceed the
// usual limit, else as much as that limit allows.
constexpr int socket_buffer_bytes = 1024 * 1024;
constexpr std::size_t piece_bytes = 256 * 1024;

void widen_send_buffer(int fd) {
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &socket_buffer_bytes,
                   sizeof socket_buffer_bytes) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socket_buffer_bytes,
                 sizeof socket_buffer_bytes);
}

// The child: every piece to `consume` until the stream ends, then the
// result, its length first.
void consume_stream(int channel, const ChildConsumer::Consume& consume,
                    const ChildConsumer::Result& result) {
  std::vector<char> buffer(piece_bytes);
  for (;;) {
    const ssize_t got = ::recv(channel, buffer.data(), buffer.size(), 0);
    if (got == 0)
      break;
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    consume(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  const std::string out = result();
  const std::uint32_t length = static_cast<std::uint32_t>(out.size());
  if (send_all(channel, std::string_view(reinterpret_cast<const char*>(&length),
                                         sizeof length)))
    send_all(channel, out);
}

}  // namespace

std::optional<ChildConsumer> ChildConsumer::start(const Consume& consume,
                                                  const Result& result,
                                                  int& error) {
  UniqueFd channel;
  std::optional<HelperProcess> child = HelperProcess::start_with_channel(
      {},
      [&consume, &result](int child_end) {
        consume_stream(child_end, consume, result);
      },
      channel, error);
  if (!child)
    return std::nullopt;
  widen_send_buffer(channel.get());
  return ChildConsumer(std::move(channel), std::move(*child));
}

bool ChildConsumer::give(std::string_view piece) {
  return channel_.valid() && send_all(channel_.get(), piece);
}

std::optional<std::string> ChildConsumer::finish() {
  if (!channel_.valid())
    return std::nullopt;
  ::shutdown(channel_.get(), SHUT_WR);
  std::string answer;
  const bool read =
      read_pieces(channel_.get(),
                  [&answer](std::string_view piece) { answer.append(piece); });
  channel_.reset();
  child_.wait();
  std::uint32_t length = 0;
  if (!read || answer.size() < sizeof length)
    return std::nullopt;
  answer.copy(reinterpret_cast<char*>(&length), sizeof length);
  if (answer.size() - sizeof length != length)
    return std::nullopt;
  return answer.substr(sizeof length);
}

}  // namespace base
