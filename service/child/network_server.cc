#include "service/child/network_server.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii_text.h"
#include "service/http/environment.h"
#include "service/http/trust_store.h"
#include "service/requests/info_requests.h"
#include "service/requests/run_requests.h"
#include "service/sandbox/child_confinement.h"
#include "service/sandbox/confinement_report.h"
#include "service/sandbox/landlock_policy.h"
#include "service/wire/network_channel.h"

namespace service {
namespace {

#ifdef NETWORK_CHILD_TEST_HOOK
NetworkChildHook child_hook = nullptr;
NetworkChildMomentHook moment_hook = nullptr;
#endif

constexpr int channel_buffer_bytes = 1024 * 1024;

// The test tree's hook at `moment`, if any; nothing in the release.
void at_moment([[maybe_unused]] ChildMoment moment,
               [[maybe_unused]] int channel,
               [[maybe_unused]] std::string_view url) {
#ifdef NETWORK_CHILD_TEST_HOOK
  if (moment_hook != nullptr)
    moment_hook(moment, channel, url);
#endif
}

// What the child may read once confined: the name-resolution files, the
// shared libraries where this build loads any, the bundle and the
// certificate directories.
std::vector<std::string> readable_files(const TrustStore& where) {
  std::vector<std::string> readable(std::begin(name_resolution_files),
                                    std::end(name_resolution_files));
  if (linked_dynamically())
    readable.insert(readable.end(), std::begin(shared_library_files),
                    std::end(shared_library_files));
  if (!where.bundle_file.empty())
    readable.push_back(where.bundle_file);
  for (std::string& dir : certificate_dir_list(where))
    readable.push_back(std::move(dir));
  return readable;
}

// The port of a proxy's URL ("[scheme://][user@]host[:port][/]"): its own,
// else the one libcurl takes for the scheme (443 for https, 1080 for
// others). Nothing when there is no proxy or the port is no number.
std::optional<std::uint16_t> proxy_port(std::string_view proxy) {
  if (proxy.empty())
    return std::nullopt;
  const std::size_t scheme_end = proxy.find("://");
  const bool https = scheme_end != std::string_view::npos &&
                     base::starts_with_ignoring_case(proxy, "https://");
  if (scheme_end != std::string_view::npos)
    proxy.remove_prefix(scheme_end + 3);
  proxy = proxy.substr(0, proxy.find('/'));
  if (const std::size_t at = proxy.rfind('@'); at != std::string_view::npos)
    proxy.remove_prefix(at + 1);
  const std::size_t colon = proxy.rfind(':');
  if (colon == std::string_view::npos ||
      proxy.find(']', colon) != std::string_view::npos)
    return https ? 443 : 1080;
  unsigned port = 0;
  const std::string_view digits = proxy.substr(colon + 1);
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size() ||
      port == 0 || port > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// The TCP ports the run may connect to: HTTPS and HTTP, DNS over TCP (an
// answer too long for UDP), and the proxies'.
std::vector<std::uint16_t> connect_ports() {
  std::vector<std::uint16_t> ports = {443, 80, 53};
  for (const std::string& proxy :
       {first_set_variable({"https_proxy", "HTTPS_PROXY"}),
        first_set_variable({"http_proxy", "HTTP_PROXY"})}) {
    if (std::optional<std::uint16_t> port = proxy_port(proxy))
      ports.push_back(*port);
  }
  return ports;
}

std::optional<RequestLimits> decoded_limits(std::string_view& payload) {
  std::optional<std::int64_t> total = take_value<std::int64_t>(payload);
  std::optional<std::int64_t> connect = take_value<std::int64_t>(payload);
  std::optional<std::int64_t> low_bytes = take_value<std::int64_t>(payload);
  std::optional<std::int64_t> low_time = take_value<std::int64_t>(payload);
  std::optional<std::uint8_t> only_200 = take_value<std::uint8_t>(payload);
  std::optional<std::int64_t> buffer = take_value<std::int64_t>(payload);
  if (!total || !connect || !low_bytes || !low_time || !only_200 || !buffer)
    return std::nullopt;
  RequestLimits limits;
  limits.total = std::chrono::milliseconds(*total);
  limits.connect = std::chrono::milliseconds(*connect);
  limits.low_speed_bytes = static_cast<long>(*low_bytes);
  limits.low_speed_time = std::chrono::seconds(*low_time);
  limits.body_of_200_only = *only_200 == 1;
  limits.receive_buffer_bytes = static_cast<long>(*buffer);
  return limits;
}

// A request made with no session open: as a session that libcurl could not
// set up.
Answer no_session() {
  Answer answer;
  answer.failure = HttpFailure::no_session;
  return answer;
}

// Makes the requests the installer asks for, one at a time, over one
// session at a time.
class Server {
 public:
  Server(int channel, pid_t parent, SharedTrust trust)
      : channel_(channel),
        parent_(parent),
        trust_(std::move(trust)),
        reader_(channel) {}

  void run() {
    for (;;) {
      std::optional<FrameHead> head = reader_.read_head();
      if (!head || head->length > max_command_payload)
        return;
      payload_.resize(head->length);
      if (!reader_.read_payload(payload_.data(), payload_.size()))
        return;
      if (!serve(head->kind, payload_))
        return;
    }
  }

 private:
  bool serve(FrameKind kind, std::string_view payload) {
    switch (kind) {
      case FrameKind::open_session:
        session_.reset();
        session_ = open_in_process_session(trust_);
        return true;
      case FrameKind::close_session:
        session_.reset();
        return true;
      case FrameKind::get:
        return get(payload);
      case FrameKind::fetch_record:
        return fetch_record(std::string(payload));
      case FrameKind::stop:
        return true;  // Came after its transfer had ended.
      default:
        return false;
    }
  }

  // Whether the installer wants no more of the body under way (or is gone).
  bool stop_asked() {
    pollfd watched{channel_, POLLIN, 0};
    if (::poll(&watched, 1, 0) <= 0)
      return false;
    std::optional<FrameHead> head = reader_.read_head();
    if (!head || head->kind != FrameKind::stop || head->length != 0)
      gone_ = true;
    return true;
  }

  bool send_piece(std::string_view piece) {
    while (!piece.empty()) {
      const std::string_view part = piece.substr(0, max_body_piece);
      if (!send_frame(channel_, FrameKind::body, part)) {
        gone_ = true;
        return false;
      }
      piece.remove_prefix(part.size());
    }
    return true;
  }

  bool get(std::string_view payload) {
    std::optional<RequestLimits> limits = decoded_limits(payload);
    if (!limits)
      return false;
#ifdef NETWORK_CHILD_TEST_HOOK
    if (child_hook != nullptr)
      child_hook(parent_);
#endif
    const std::string url(payload);
    at_moment(ChildMoment::before_request, channel_, url);
    RequestEvents events;
    events.next_hop = [this] {
      if (!send_frame(channel_, FrameKind::hop))
        gone_ = true;
    };
    events.final_answer = [this](long status) {
      std::string frame;
      append_value<std::int32_t>(frame, static_cast<std::int32_t>(status));
      if (!send_frame(channel_, FrameKind::status, frame))
        gone_ = true;
    };
    // The installer's stop is looked for before each piece.
    BodySink relay = [this](std::string_view piece) {
      if (gone_ || stop_asked())
        return false;
      return send_piece(piece);
    };
    const Answer answer = session_ ? session_->get(url, *limits, relay, &events)
                                   : no_session();
    if (gone_)
      return false;
    std::string frame;
    append_value<std::uint8_t>(frame, answer.answered ? 1 : 0);
    append_value<std::int64_t>(frame, answer.status);
    append_value<std::uint8_t>(frame, answer.body_complete ? 1 : 0);
    append_value<std::uint8_t>(frame,
                               static_cast<std::uint8_t>(answer.failure));
    append_value<std::uint8_t>(frame, answer.out_of_time ? 1 : 0);
    if (!send_frame(channel_, FrameKind::answer, frame))
      return false;
    at_moment(ChildMoment::answered, channel_, url);
    return true;
  }

  bool fetch_record(const std::string& url) {
    const std::optional<ApiRes> record =
        session_ ? session_->fetch_record(url) : std::nullopt;
    std::string frame;
    if (!record) {
      append_value<std::uint8_t>(frame, 0);
    } else {
      append_value<std::uint8_t>(frame, 1);
      append_text(frame, record->Status);
      append_text(frame, record->Msg);
      append_text(frame, record->Reseller_cmd);
    }
    return send_frame(channel_, FrameKind::record, frame);
  }

  const int channel_;
  [[maybe_unused]] const pid_t parent_;
  SharedTrust trust_;
  ChannelReader reader_;
  std::unique_ptr<RequestSession> session_;
  std::string payload_;
  bool gone_ = false;
};

void report_refusal(int channel, const ConfinementResult& confined) {
  std::string payload;
  append_value<std::uint8_t>(payload,
                             static_cast<std::uint8_t>(confined.failed));
  append_value<std::int32_t>(payload, confined.error);
  send_frame(channel, FrameKind::refused, payload);
}

// The child's last frame when a local limit stopped it: the installer ends
// the run as a fault rather than take the silence for the service's.
void report_local_fault(int channel, int error) {
  char payload[local_fault_payload_bytes];
  const std::int32_t value = error;
  __builtin_memcpy(payload, &value, sizeof payload);
  send_frame(channel, FrameKind::local_fault,
             std::string_view(payload, sizeof payload));
}

// The installer's first frame: the id to take (nothing inside when none
// was free); nothing when the frame is not that.
std::optional<std::optional<id_t>> received_identity(int channel) {
  ChannelReader reader(channel);
  const std::optional<FrameHead> head = reader.read_head();
  char payload[identity_payload_bytes];
  if (!head || head->kind != FrameKind::identity ||
      head->length != sizeof payload ||
      !reader.read_payload(payload, sizeof payload))
    return std::nullopt;
  std::string_view rest(payload, sizeof payload);
  const std::uint8_t found = *take_value<std::uint8_t>(rest);
  const std::uint32_t id = *take_value<std::uint32_t>(rest);
  if (found > 1)
    return std::nullopt;
  return found == 1 ? std::optional<id_t>(id) : std::optional<id_t>();
}

void serve_confined(int channel, pid_t parent) {
  // Read while the child may still read what only root can (and the
  // installer chooses its id meanwhile).
  SharedTrust trust = read_trust_store();
  const TrustStore& where = where_of(*trust);
  const std::optional<std::optional<id_t>> id = received_identity(channel);
  if (!id)
    return;  // The installer is gone, or broke the channel's rules.
  const ConfinementResult confined = confine_network_child(
      parent, *id, readable_files(where), certificate_dir_list(where),
      connect_ports());
  if (!confined.ok()) {
    report_refusal(channel, confined);
    return;
  }
  at_moment(ChildMoment::confined, channel, {});
  if (!send_frame(channel, FrameKind::ready, encoded_report(confined)))
    return;
  Server(channel, parent, std::move(trust)).run();
}

}  // namespace

bool network_child_keeps_standard_error() {
#ifdef NETWORK_CHILD_TEST_HOOK
  return child_hook != nullptr || moment_hook != nullptr;
#else
  return false;
#endif
}

#ifdef NETWORK_CHILD_TEST_HOOK
void set_network_child_hook(NetworkChildHook hook) {
  child_hook = hook;
}

void set_network_child_moment_hook(NetworkChildMomentHook hook) {
  moment_hook = hook;
}
#endif

void run_network_child(int channel, pid_t parent) {
  // No controlling terminal, before anything else: nothing the child does
  // reaches the operator's.
  ::setsid();
  ::prctl(PR_SET_NAME, "installer-net");
  // Room for 1 MiB of body on its way (beyond the system's default limit
  // of about 208 KiB, while the child still may; where it may not, in a
  // user namespace or a container, the default serves), so that the child
  // goes on receiving while the installer writes and hands its buffers
  // on: without it a 256 MiB run on loopback or a veth pair takes 1.2 to
  // 1.3 times as long (bench/results/2027-01-03-channel-mechanisms.md).
  const int channel_bytes = channel_buffer_bytes;
  ::setsockopt(channel, SOL_SOCKET, SO_SNDBUFFORCE, &channel_bytes,
               sizeof channel_bytes);
  // Out of memory anywhere (libcurl's own allocations come here as
  // std::bad_alloc too): the frame is made without allocating.
  try {
    serve_confined(channel, parent);
  } catch (const std::bad_alloc&) {
    report_local_fault(channel, ENOMEM);
  }
}

}  // namespace service
