// The installer's side of the network child's channel
// (service/monitor/network_child.cc), against a child that sends any bytes at all:
// the first byte of the input chooses the requests the installer makes and
// when its body sink stops taking pieces, the second how many zeros follow
// the rest, which is what the child writes into its end of the socket pair. The
// installer must take from it no more than a hostile service could give: a
// piece only after a status, only a 200's where `body_of_200_only` says so,
// never an empty one or one beyond `max_body_piece`, and exactly the bytes the
// child framed; an answer that agrees with the status frame; a record of the
// three fields alone, within the fetch's cap; and, once it gave the child up,
// no answer to anything. Allocations beyond the caps are caught by fuzz/run's
// -malloc_limit_mb.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/helper_process.h"
#include "base/unique_fd.h"
#include "service/requests/info_requests.h"
#include "service/wire/network_channel.h"
#include "service/monitor/network_child.h"

namespace {

using service::FrameKind;

void require(bool holds, const char* promise) {
  if (holds)
    return;
  std::fprintf(stderr, "network_channel: broken: %s\n", promise);
  std::abort();
}

// A frame as its head says: the reader's view of the stream up to the first
// frame it rejects (it reads every frame before that one whole).
struct Frame {
  FrameKind kind{};
  std::string_view payload;
};

bool read_by_installer(FrameKind kind) {
  return kind == FrameKind::hop || kind == FrameKind::status ||
         kind == FrameKind::body || kind == FrameKind::answer ||
         kind == FrameKind::record;
}

// The frames of `stream`, up to one that is cut short or of a kind no
// request reads (past which none can be read).
std::vector<Frame> frames_of(std::string_view stream) {
  std::vector<Frame> frames;
  constexpr std::size_t head_size = 1 + sizeof(std::uint32_t);
  while (stream.size() >= head_size) {
    std::uint32_t length = 0;
    __builtin_memcpy(&length, stream.data() + 1, sizeof length);
    const auto kind = static_cast<FrameKind>(stream[0]);
    if (stream.size() - head_size < length || !read_by_installer(kind))
      break;
    frames.push_back({kind, stream.substr(head_size, length)});
    stream.remove_prefix(head_size + length);
  }
  return frames;
}

// The child of this input: a process of its own (as the real child is) that
// writes the script into its end and then reads until the installer closes
// the channel. Being a process, it blocks in its writes until the installer
// reads, so the script may be longer than any socket buffer; once it has
// written all, the installer reads the end of the stream, never a wait. A
// write to a channel the installer has closed fails (SIGPIPE is blocked in
// a HelperProcess). The pid the installer may kill is this child's, which
// the NetworkChild reaps when it goes.
std::unique_ptr<service::NetworkChild> child_sending(std::string_view script) {
  base::UniqueFd channel;
  int error = 0;
  std::optional<base::HelperProcess> child =
      base::HelperProcess::start_with_channel(
          {},
          [script](int end) {
            base::write_all(end, script);
            ::shutdown(end, SHUT_WR);
            char ignored[4096];
            while (::read(end, ignored, sizeof ignored) > 0) {
            }
          },
          channel, error);
  require(child.has_value(), "the harness could fork its child");
  const pid_t pid = child->pid();
  return std::make_unique<service::NetworkChild>(std::move(channel),
                                                 std::move(*child), pid);
}

// What the frames still unread hold, as the requests take them.
struct Script {
  std::vector<Frame> frames;
  std::size_t next = 0;
};

// An answer that the installer kept: the answer frame's, the status the
// status frame's, and a body the sink refused not complete.
void check_answer(const service::Answer& answer, std::string_view frame,
                  std::optional<long> status, bool refused) {
  require(frame.size() == service::answer_payload_bytes,
          "an answer frame of its size");
  const auto byte = [frame](std::size_t at) {
    return static_cast<std::uint8_t>(frame[at]);
  };
  require(answer.answered == (byte(0) == 1) &&
              answer.failure == static_cast<service::HttpFailure>(byte(10)) &&
              answer.out_of_time == (byte(11) == 1),
          "an answer as the child framed it");
  if (!answer.answered) {
    require(answer.failure != service::HttpFailure::none &&
                answer.status == 0 && !answer.body_complete,
            "no answer has its failure alone");
    return;
  }
  require(answer.failure == service::HttpFailure::none,
          "an answer has no failure");
  require(status && answer.status == *status,
          "an answer has its status frame's status");
  require(answer.body_complete == (byte(9) == 1 && !refused),
          "a body complete as the child said, unless the sink refused it");
}

// One get: the events and sink watch what the installer hands on.
void drive_get(service::NetworkChild& child, Script& script,
               bool body_of_200_only, unsigned refused_piece) {
  service::RequestLimits limits;  // No deadline: the stream always ends.
  limits.body_of_200_only = body_of_200_only;
  std::optional<long> status;
  unsigned pieces = 0;
  bool refused = false;
  std::size_t frame = script.next;
  const bool was_lost = child.lost();
  service::RequestEvents events;
  events.next_hop = [&] {
    require(!was_lost && !status, "a hop only before the status");
  };
  events.final_answer = [&](long code) {
    require(!was_lost && !status, "one status a request");
    require(code >= 0 && code <= 999, "a status of three digits");
    while (frame < script.frames.size() &&
           script.frames[frame].kind != FrameKind::status)
      ++frame;
    std::string_view payload =
        frame < script.frames.size() ? script.frames[frame].payload : "";
    require(service::take_value<std::int32_t>(payload) == code,
            "the status as the child framed it");
    ++frame;
    status = code;
  };
  const service::BodySink sink = [&](std::string_view piece) {
    require(!was_lost, "no piece from a lost child");
    require(status.has_value(), "a piece only after a status");
    require(!body_of_200_only || *status == 200, "a piece only of a 200");
    require(!piece.empty() && piece.size() <= service::max_body_piece,
            "a piece within the cap");
    require(!refused, "no piece after the sink refused one");
    while (frame < script.frames.size() &&
           script.frames[frame].kind != FrameKind::body)
      ++frame;
    require(
        frame < script.frames.size() && script.frames[frame].payload == piece,
        "a piece as the child framed it");
    ++frame;
    refused = ++pieces == refused_piece;
    return !refused;
  };
  const service::Answer answer = child.get("http://x/", limits, sink, &events);
  if (child.lost()) {
    require(
        !answer.answered && answer.failure == service::HttpFailure::transport,
        "a lost child's request is not answered");
    return;
  }
  require(!was_lost, "a lost child stays lost");
  // Kept: every frame up to the answer was taken, the answer last.
  while (script.next < script.frames.size() &&
         script.frames[script.next].kind != FrameKind::answer)
    ++script.next;
  require(script.next < script.frames.size(), "a kept child sent its answer");
  check_answer(answer, script.frames[script.next++].payload, status, refused);
}

void drive_fetch(service::NetworkChild& child, Script& script) {
  const bool was_lost = child.lost();
  const std::optional<service::ApiRes> record = child.fetch_record("http://x/");
  if (child.lost()) {
    require(!record, "a lost child gives no record");
    return;
  }
  require(!was_lost, "a lost child stays lost");
  // Kept: the next frame was the record, taken whole.
  require(script.next < script.frames.size() &&
              script.frames[script.next].kind == FrameKind::record,
          "a kept child sent its record frame");
  const std::string_view frame = script.frames[script.next++].payload;
  if (!record) {
    require(frame == std::string_view("\0", 1), "no record only as said");
    return;
  }
  require(record->Status.size() + record->Msg.size() +
                  record->Reseller_cmd.size() <=
              service::info_body_limit,
          "a record within the fetch's cap");
  service::ApiRes only_three;
  only_three.Status = record->Status;
  only_three.Msg = record->Msg;
  only_three.Reseller_cmd = record->Reseller_cmd;
  require(*record == only_three, "a record of the three fields alone");
  std::string encoded;
  service::append_value<std::uint8_t>(encoded, 1);
  service::append_text(encoded, record->Status);
  service::append_text(encoded, record->Msg);
  service::append_text(encoded, record->Reseller_cmd);
  require(encoded == frame, "a record as the child framed it");
}

// A request: 0, a get of a 200's body only; 1, a get of any body; 2, a
// record; 3, none.
// A child's report of a local limit ends the request as a fault (the run's
// status 3), with the child given up.
void drive(service::NetworkChild& child, Script& script, unsigned request,
           unsigned refused_piece) {
  try {
    if (request == 0 || request == 1)
      drive_get(child, script, request == 0, refused_piece);
    else if (request == 2)
      drive_fetch(child, script);
  } catch (const std::system_error&) {
    require(child.lost(), "a child that reports a local limit is given up");
  }
}

}  // namespace

// Each input forks its child, and a fork copies the page tables of all this
// process has touched: with ASan's quarantine of freed memory at its 256
// MiB, the target ran half as many inputs a second. 16 MiB still holds the
// largest buffer of an input (a record frame's, 8 MiB) once it is freed.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2)
    return 0;
  // The first byte: the first request in bits 0-1, the second in bits 2-3,
  // and in bits 4-7 the piece the sink refuses (0: none).
  const unsigned choice = data[0];
  // The second: that many 4 KiB of zeros the child sends after the rest of
  // the input, so that a small input may hold a frame beyond a cap and the
  // bytes that would overrun it.
  const std::size_t padding = std::size_t{data[1]} * 4096;
  // Kept from one input to the next, so that its buffer is not allocated
  // (and put in ASan's quarantine) for every one.
  static std::string stream;
  stream.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  stream.append(padding, '\0');
  Script script{frames_of(stream)};
  std::unique_ptr<service::NetworkChild> child = child_sending(stream);
  const unsigned refused_piece = choice >> 4;
  drive(*child, script, choice & 3, refused_piece);
  drive(*child, script, (choice >> 2) & 3, refused_piece);
  return 0;
}
