#include "base/file_follower.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace base {
namespace {

// One message from this process: how many bytes the file holds, or -1 when
// it is complete.
using Told = std::int64_t;
constexpr Told file_complete = -1;

// Reads the next message; false when the channel closed or broke.
bool receive_told(int channel, Told& told) {
  return receive_whole(channel, &told, sizeof told) ==
         static_cast<ssize_t>(sizeof told);
}

// Gives `consume` the file's bytes from `at` up to `end`; false when the
// file holds fewer or cannot be read.
bool read_up_to(int fd, off_t& at, off_t end, std::vector<char>& buffer,
                const FileFollower::Consume& consume) {
  while (at < end) {
    const std::size_t wanted = std::min<std::size_t>(
        buffer.size(), static_cast<std::size_t>(end - at));
    const ssize_t got = ::pread(fd, buffer.data(), wanted, at);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    consume(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    at += got;
  }
  return true;
}

// The child: follows the file as far as it is told, and once told it is
// complete, sends the result, its length first. Ends without one when the
// channel closes first or the file falls short.
void follow_file(int fd, off_t from, int channel,
                 const FileFollower::Consume& consume,
                 const FileFollower::Result& result) {
  std::vector<char> buffer(FileFollower::piece_bytes);
  off_t at = from;
  Told told = 0;
  while (receive_told(channel, told) && told != file_complete) {
    if (!read_up_to(fd, at, static_cast<off_t>(told), buffer, consume))
      return;
  }
  if (told != file_complete)
    return;
  const std::string out = result();
  const std::uint32_t length = static_cast<std::uint32_t>(out.size());
  if (send_value(channel, length))
    send_all(channel, out);
}

}  // namespace

std::optional<FileFollower> FileFollower::start(int fd, off_t from,
                                                const Consume& consume,
                                                const Result& result,
                                                int& error) {
  UniqueFd channel;
  std::optional<HelperProcess> child = HelperProcess::start_with_channel(
      {fd},
      [fd, from, &consume, &result](int child_end) {
        follow_file(fd, from, child_end, consume, result);
      },
      channel, error);
  if (!child)
    return std::nullopt;
  return FileFollower(std::move(channel), std::move(*child));
}

bool FileFollower::written(off_t total) {
  return channel_.valid() && send_value(channel_.get(), Told{total});
}

std::optional<std::string> FileFollower::finish() {
  if (!channel_.valid() || !send_value(channel_.get(), file_complete))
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
