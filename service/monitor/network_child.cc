#include "service/monitor/network_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "service/child/network_server.h"
#include "service/requests/info_requests.h"
#include "service/sandbox/child_identity.h"
#include "service/sandbox/confinement_report.h"

namespace service {
namespace {

using namespace std::chrono_literals;

// How much longer than its own limits the child may take over a request
// before it is given up: its clock and ours start a moment apart.
constexpr std::chrono::seconds grace{5};

// The largest record frame: three texts with their lengths and the flag;
// the fields of one body of at most `info_body_limit` bytes together.
constexpr std::size_t max_record_payload = info_body_limit + 3 * 4 + 1;

Answer no_answer() {
  Answer answer;
  answer.failure = HttpFailure::transport;
  return answer;
}

std::string encoded_limits(const RequestLimits& limits) {
  std::string payload;
  append_value<std::int64_t>(payload, limits.total.count());
  append_value<std::int64_t>(payload, limits.connect.count());
  append_value<std::int64_t>(payload, limits.low_speed_bytes);
  append_value<std::int64_t>(payload, limits.low_speed_time.count());
  append_value<std::uint8_t>(payload, limits.body_of_200_only ? 1 : 0);
  append_value<std::int64_t>(payload, limits.receive_buffer_bytes);
  return payload;
}

// When the child must have answered a request with these limits by, and
// how long it may stay silent in between (none: for ever).
struct Waiting {
  std::optional<ChannelClock::time_point> end;
  std::optional<std::chrono::milliseconds> silence;

  std::optional<ChannelClock::time_point> next_deadline() const {
    std::optional<ChannelClock::time_point> deadline = end;
    if (silence) {
      const ChannelClock::time_point quiet = ChannelClock::now() + *silence;
      if (!deadline || quiet < *deadline)
        deadline = quiet;
    }
    return deadline;
  }
};

Waiting waiting_for(const RequestLimits& limits) {
  Waiting waiting;
  if (limits.total.count() > 0)
    waiting.end = ChannelClock::now() + limits.total + grace;
  if (limits.connect.count() > 0 || limits.low_speed_time.count() > 0)
    waiting.silence = limits.connect + limits.low_speed_time + grace;
  return waiting;
}

std::string encoded_identity(std::optional<id_t> id) {
  std::string payload;
  append_value<std::uint8_t>(payload, id ? 1 : 0);
  append_value<std::uint32_t>(payload, id.value_or(0));
  return payload;
}

bool known_failure(std::uint8_t value) {
  return value <= static_cast<std::uint8_t>(last_http_failure);
}

// The answer frame's payload, checked against what the frames before it
// said; nothing when it breaks a rule.
std::optional<Answer> decoded_answer(std::string_view payload,
                                     std::optional<long> status) {
  std::optional<std::uint8_t> answered = take_value<std::uint8_t>(payload);
  std::optional<std::int64_t> code = take_value<std::int64_t>(payload);
  std::optional<std::uint8_t> complete = take_value<std::uint8_t>(payload);
  std::optional<std::uint8_t> failure = take_value<std::uint8_t>(payload);
  std::optional<std::uint8_t> out_of_time = take_value<std::uint8_t>(payload);
  if (!answered || !code || !complete || !failure || !out_of_time ||
      !payload.empty() || *answered > 1 || *complete > 1 || *out_of_time > 1 ||
      !known_failure(*failure))
    return std::nullopt;
  Answer answer;
  answer.answered = *answered == 1;
  answer.failure = static_cast<HttpFailure>(*failure);
  answer.out_of_time = *out_of_time == 1;
  if (answer.answered != (answer.failure == HttpFailure::none))
    return std::nullopt;
  if (!answer.answered)
    return answer;
  // An answer is one whose status came first.
  if (!status || *status != *code)
    return std::nullopt;
  answer.status = *status;
  answer.body_complete = *complete == 1;
  return answer;
}

// The errno a child's report of a local limit names (ENOMEM when the frame
// says none).
int local_fault_error(ChannelReader& reader, const FrameHead& head) {
  char payload[local_fault_payload_bytes];
  if (head.length != sizeof payload ||
      !reader.read_payload(payload, sizeof payload))
    return ENOMEM;
  std::int32_t reported;
  __builtin_memcpy(&reported, payload, sizeof reported);
  return reported > 0 ? reported : ENOMEM;
}

// A child's report that a local limit stopped it ends the run as a fault
// (the fault guard's status 3), once the child is given up. A child that
// lies so gets no more than one that falls silent: a run that installs
// nothing.
[[noreturn]] void fail_locally(int error) {
  throw std::system_error(error, std::generic_category(),
                          "the network child met a local limit");
}

bool is_local_fault(const std::optional<FrameHead>& head) {
  return head && head->kind == FrameKind::local_fault;
}

// How long a child whose end of the channel is gone gets to become
// waitable before it is taken for one that is still running.
constexpr std::chrono::milliseconds end_look{500};

// Whether the child, whose end of the channel is gone, crashed: killed by
// a signal of a fault (out of memory inside a library that does not check
// its allocations ends in SIGSEGV, the kernel's OOM killer sends SIGKILL),
// or ended by its work's throw. Looked at without reaping it (its
// HelperProcess does that).
bool crashed(pid_t pid) {
  const ChannelClock::time_point give_up = ChannelClock::now() + end_look;
  for (;;) {
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &ended,
                 WEXITED | WNOHANG | WNOWAIT) != 0)
      return false;
    if (ended.si_pid == pid) {
      if (ended.si_code == CLD_EXITED)
        return ended.si_status == base::HelperProcess::failed_work_status;
      switch (ended.si_status) {
        case SIGSEGV:
        case SIGBUS:
        case SIGABRT:
        case SIGILL:
        case SIGFPE:
        case SIGKILL:
          return true;
        default:
          return false;
      }
    }
    if (ChannelClock::now() >= give_up)
      return false;
    ::usleep(10 * 1000);
  }
}

// Whether the child ended by a crash while a frame was owed. A child that
// crashed mid-request ends the run as a fault, as one that says a local
// limit stopped it does: a crash is what such a limit makes of a library
// that does not check its allocations. (One that a hostile service brought
// about is a fault too; the child is given up either way.)
bool ended_by_crash(const ChannelReader& reader, pid_t pid) {
  // A child that dies with a command unread leaves the channel reset
  // rather than closed.
  const bool gone = reader.fault() == ChannelFault::closed ||
                    (reader.fault() == ChannelFault::broken &&
                     reader.error() == ECONNRESET);
  return gone && crashed(pid);
}

// The step a refused frame names; nothing when it is not one of the
// child's own steps (or the frame is not whole).
std::optional<ConfinementResult> read_refusal(ChannelReader& reader,
                                              const FrameHead& head) {
  if (head.kind != FrameKind::refused || head.length != 5)
    return std::nullopt;
  char payload[5];
  if (!reader.read_payload(payload, sizeof payload))
    return std::nullopt;
  std::string_view rest(payload, sizeof payload);
  const std::uint8_t step = *take_value<std::uint8_t>(rest);
  if (step <= static_cast<std::uint8_t>(ConfinementStep::none) ||
      step > static_cast<std::uint8_t>(ConfinementStep::filter))
    return std::nullopt;
  ConfinementResult refusal;
  refusal.failed = static_cast<ConfinementStep>(step);
  refusal.error = *take_value<std::int32_t>(rest);
  return refusal;
}

}  // namespace

bool host_may_lack(ConfinementStep step) {
  switch (step) {
    case ConfinementStep::trust_store_unreadable:
    case ConfinementStep::filter:
      return true;
    default:
      return false;
  }
}

bool is_local_limit(int error) {
  return error == EAGAIN || error == ENOMEM || error == EMFILE ||
         error == ENFILE;
}

// A session that the child holds on this process's behalf.
class ChildSession final : public RequestSession {
 public:
  explicit ChildSession(NetworkChild& child) : child_(child) {}
  ~ChildSession() override { child_.close_session(); }

  Answer get(const std::string& url, const RequestLimits& limits,
             const BodySink& sink, const RequestEvents* events) override {
    return child_.get(url, limits, sink, events);
  }
  std::optional<ApiRes> fetch_record(const std::string& url) override {
    return child_.fetch_record(url);
  }

 private:
  NetworkChild& child_;
};

std::unique_ptr<NetworkChild> NetworkChild::start(ChildStart& outcome,
                                                  ConfinementResult& refusal,
                                                  int& error) {
  base::UniqueFd channel;
  const pid_t parent = ::getpid();
  const auto work = [parent](int child_end) {
    run_network_child(child_end, parent);
  };
  std::optional<base::HelperProcess> child =
      network_child_keeps_standard_error()
          ? base::HelperProcess::start_with_channel({STDERR_FILENO}, work,
                                                    channel, error)
          : base::HelperProcess::start_with_channel({}, work, channel, error);
  if (!child) {
    outcome = is_local_limit(error) ? ChildStart::local_fault
                                    : ChildStart::lost;
    return std::make_unique<NetworkChild>();
  }
  const pid_t pid = child->pid();
  auto started = std::make_unique<NetworkChild>(std::move(channel),
                                                std::move(*child), pid);
  const ChannelClock::time_point deadline = ChannelClock::now() + start_limit;
  // The child's id, chosen here while the child reads its trust store: the
  // scan of every process costs the run nothing for as long as that takes
  // (in a thread of the child's own, the child's copy-on-write faults
  // would interrupt it on every page). A child that is gone finds out
  // below.
  send_frame(started->channel_.get(), FrameKind::identity,
             encoded_identity(choose_child_id()));
  ChannelReader reader(started->channel_.get());
  reader.set_deadline(deadline);
  const std::optional<FrameHead> head = reader.read_head();
  if (head && head->kind == FrameKind::ready &&
      head->length == ready_payload_bytes) {
    char payload[ready_payload_bytes];
    if (reader.read_payload(payload, sizeof payload)) {
      if (std::optional<ConfinementResult> report =
              decoded_report(std::string_view(payload, sizeof payload))) {
        started->confinement_ = *report;
        outcome = ChildStart::ready;
        return started;
      }
    }
  }
  // A child stopped by a local limit before it was ready, or crashed: the
  // run ends as a fault (NetworkPhase).
  if (is_local_fault(head) || (!head && ended_by_crash(reader, pid))) {
    error = head ? local_fault_error(reader, *head) : ENOMEM;
    outcome = ChildStart::local_fault;
    started->end();
    return started;
  }
  // Only the child's own report of a step that a host may lack keeps the
  // requests here; a child that died, stopped or said anything else
  // (a `ready` that breaks the frame's rules among it) leaves the run
  // without answers.
  outcome = ChildStart::lost;
  if (head) {
    if (std::optional<ConfinementResult> reported = read_refusal(reader, *head)) {
      refusal = *reported;
      if (host_may_lack(refusal.failed))
        outcome = ChildStart::host_refuses;
    }
  }
  started->end();
  return started;
}

NetworkChild::NetworkChild() = default;

NetworkChild::NetworkChild(base::UniqueFd channel, base::HelperProcess child,
                           pid_t pid)
    : channel_(std::move(channel)),
      child_(std::move(child)),
      pid_(pid),
      piece_(new char[max_body_piece]) {}

void NetworkChild::end() {
  channel_.reset();
  if (!child_)
    return;
  ::kill(pid_, SIGKILL);
  child_.reset();
}

void NetworkChild::lose() {
  if (!channel_.valid())
    return;
  ::kill(pid_, SIGKILL);
  channel_.reset();
}

bool NetworkChild::send(FrameKind kind, std::string_view payload) {
  if (lost())
    return false;
  if (send_frame(channel_.get(), kind, payload))
    return true;
  lose();
  return false;
}

bool NetworkChild::send_command(FrameKind kind, std::string_view payload) {
  if (lost())
    return false;
  if (send_frame(channel_.get(), kind, payload))
    return true;
  // The child's end is gone before it could take the command: a crash
  // there ends the run as a fault, as one while an answer is owed does.
  const int error = errno;
  const bool child_crashed =
      (error == EPIPE || error == ECONNRESET) && crashed(pid_);
  lose();
  if (child_crashed)
    fail_locally(ENOMEM);
  return false;
}

std::unique_ptr<RequestSession> NetworkChild::open_session() {
  send_command(FrameKind::open_session);
  return std::make_unique<ChildSession>(*this);
}

void NetworkChild::close_session() {
  send(FrameKind::close_session);
}

Answer NetworkChild::get(const std::string& url, const RequestLimits& limits,
                         const BodySink& sink, const RequestEvents* events) {
  std::string command = encoded_limits(limits);
  command.append(url);
  if (command.size() > max_command_payload || !send_command(FrameKind::get, command))
    return no_answer();
  const Waiting waiting = waiting_for(limits);
  ChannelReader reader(channel_.get());
  std::optional<long> status;
  bool stopped = false;
  for (;;) {
    reader.set_deadline(waiting.next_deadline());
    std::optional<FrameHead> head = reader.read_head();
    if (!head)
      break;
    if (is_local_fault(head)) {
      const int reported = local_fault_error(reader, *head);
      lose();
      fail_locally(reported);
    }
    if (head->kind == FrameKind::hop && head->length == 0 && !status) {
      if (events != nullptr && events->next_hop)
        events->next_hop();
    } else if (head->kind == FrameKind::status && head->length == 4 &&
               !status) {
      char bytes[4];
      if (!reader.read_payload(bytes, sizeof bytes))
        break;
      std::string_view rest(bytes, sizeof bytes);
      const std::int32_t code = *take_value<std::int32_t>(rest);
      if (code < 0 || code > 999)
        break;
      status = code;
      if (events != nullptr && events->final_answer)
        events->final_answer(*status);
    } else if (head->kind == FrameKind::body && head->length > 0 &&
               head->length <= max_body_piece && status &&
               !(limits.body_of_200_only && *status != 200)) {
      if (!reader.read_payload(piece_.get(), head->length))
        break;
      if (!stopped && !sink(std::string_view(piece_.get(), head->length))) {
        stopped = true;
        if (!send_command(FrameKind::stop))
          return no_answer();
      }
    } else if (head->kind == FrameKind::answer &&
               head->length == answer_payload_bytes) {
      char bytes[answer_payload_bytes];
      if (!reader.read_payload(bytes, sizeof bytes))
        break;
      std::optional<Answer> answer =
          decoded_answer(std::string_view(bytes, sizeof bytes), status);
      if (!answer)
        break;
      if (stopped)
        answer->body_complete = false;
      return *answer;
    } else {
      break;  // Against the channel's rules.
    }
  }
  // Silent past the request's whole time limit: as a request that ran out
  // of time.
  const bool out_of_time = reader.fault() == ChannelFault::timed_out &&
                           waiting.end && ChannelClock::now() >= *waiting.end;
  const bool child_crashed = ended_by_crash(reader, pid_);
  lose();
  if (child_crashed)
    fail_locally(ENOMEM);
  Answer answer = no_answer();
  answer.out_of_time = out_of_time;
  return answer;
}

std::optional<ApiRes> NetworkChild::fetch_record(const std::string& url) {
  if (url.size() > max_command_payload || !send_command(FrameKind::fetch_record, url))
    return std::nullopt;
  ChannelReader reader(channel_.get());
  reader.set_deadline(ChannelClock::now() + info_request_time_limit + grace);
  std::optional<FrameHead> head = reader.read_head();
  if (is_local_fault(head)) {
    const int reported = local_fault_error(reader, *head);
    lose();
    fail_locally(reported);
  }
  if (head && head->kind == FrameKind::record && head->length >= 1 &&
      head->length <= max_record_payload) {
    std::string payload(head->length, '\0');
    if (reader.read_payload(payload.data(), payload.size())) {
      std::string_view rest = payload;
      std::optional<std::uint8_t> decoded = take_value<std::uint8_t>(rest);
      if (decoded && *decoded == 0 && rest.empty())
        return std::nullopt;
      ApiRes record;
      std::optional<std::string> status = take_text(rest);
      std::optional<std::string> message = take_text(rest);
      std::optional<std::string> alias = take_text(rest);
      if (decoded && *decoded == 1 && status && message && alias &&
          rest.empty()) {
        record.Status = std::move(*status);
        record.Msg = std::move(*message);
        record.Reseller_cmd = std::move(*alias);
        return record;
      }
    }
  }
  const bool child_crashed = ended_by_crash(reader, pid_);
  lose();
  if (child_crashed)
    fail_locally(ENOMEM);
  return std::nullopt;
}

}  // namespace service
