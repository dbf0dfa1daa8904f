#include "base/background_flush.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

// The child: flushes `fd` each time a byte comes over `channel` and answers
// with the flush's errno (0 when it succeeded), until the channel closes.
void flush_on_request(int fd, int channel) {
  char request;
  while (receive_whole(channel, &request, sizeof request) == 1) {
    const int error = ::fdatasync(fd) == 0 ? 0 : errno;
    if (!send_value(channel, error))
      return;
  }
}

}  // namespace

void BackgroundFlush::written(off_t total) {
  if (stopped_ || !asking_)
    return;
  take_answers(false);
  if (flushes_asked_ > 0 || total - flush_begun_at_ < step_bytes)
    return;
  if (!flusher_ && !flusher_refused_)
    start_flusher();
  flush_up_to(total);
}

void BackgroundFlush::flush_rest(off_t total) {
  if (stopped_ || !asking_)
    return;
  asking_ = false;
  if (total != flush_begun_at_)
    flush_up_to(total);
}

// Asks the child to flush what is new, or without a child starts its
// write-back, and goes on.
void BackgroundFlush::flush_up_to(off_t total) {
  if (flusher_) {
    if (ask_for_flush())
      flush_begun_at_ = total;
    return;
  }
  ::sync_file_range(fd_, flush_begun_at_, total - flush_begun_at_,
                    SYNC_FILE_RANGE_WRITE);
  flush_begun_at_ = total;
}

void BackgroundFlush::start_flusher() {
  const int fd = fd_;
  int error = 0;
  flusher_ = HelperProcess::start_with_channel(
      {fd}, [fd](int channel) { flush_on_request(fd, channel); }, channel_,
      error);
  flusher_refused_ = !flusher_;
}

bool BackgroundFlush::ask_for_flush() {
  if (!send_all(channel_.get(), "f"))
    return false;
  ++flushes_asked_;
  return true;
}

void BackgroundFlush::take_answers(bool wait) {
  while (flushes_asked_ > 0) {
    int error = 0;
    const ssize_t got = receive_whole(channel_.get(), &error, sizeof error,
                                      wait ? 0 : MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return;  // Still flushing.
    if (got != static_cast<ssize_t>(sizeof error)) {
      // The child is gone, and with it the outcome of what it was asked.
      flushes_asked_ = 0;
      error = EIO;
    } else {
      --flushes_asked_;
    }
    if (error_ == 0)
      error_ = error;
  }
}

int BackgroundFlush::stop() {
  if (stopped_)
    return error_;
  stopped_ = true;
  if (!flusher_)
    return error_;
  take_answers(true);
  channel_.reset();
  flusher_->wait();
  return error_;
}

}  // namespace base
