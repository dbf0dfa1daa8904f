// The run's network phase in a child process of its own: the installer
// (root) starts it before the first request; the child confines itself
// (service/sandbox/child_confinement.h) before it reads a byte from the network,
// then makes the requests it is asked for over one channel
// (service/wire/network_channel.h) and relays what came back. The installer
// judges what the child relays as it would judge a hostile service's
// answer: framing it checks, a decoded record's fields, body bytes it
// writes and digests, and nothing else.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include <chrono>

#include "base/helper_process.h"
#include "base/unique_fd.h"
#include "service/http/http_client.h"
#include "service/protocol/info_record.h"
#include "service/requests/run_requests.h"
#include "service/sandbox/child_confinement.h"
#include "service/wire/network_channel.h"

namespace service {

// How the start of the child went.
enum class ChildStart {
  ready,         // confined: it makes the run's requests
  host_refuses,  // it reported a step of its confinement that a host may
                 // lack (`host_may_lack`): the requests stay in the
                 // installer
  lost,          // it died, stopped, stayed silent, broke the channel's
                 // rules, reported any other step, or could not be made:
                 // every request fails as one that got no answer
  local_fault,   // a local limit (`is_local_limit`) kept it from being
                 // made: a fault of this host, not an answer
};

// The steps a host may lack, where the separation cannot be had at all:
// no seccomp filters, and a trust store that only root can read (a host's
// configuration, which only root sets). An identity the host refuses is
// not one: the child then keeps root's id without a capability, filtered,
// and still makes the requests, so no report of it moves them here.
bool host_may_lack(ConfinementStep step);

// A fork or socketpair failure for want of a local resource.
bool is_local_limit(int error);

// The installer's side of the child: it starts it, feeds it one command at
// a time, judges what it relays and ends it.
class NetworkChild final : public RunRequests {
 public:
  // Starts the child and waits (at most `start_limit`) for its first frame.
  // Always a child object: a lost one when the start failed, and `outcome`
  // says how; `refusal` the step the child reported, `error` the errno of
  // the fork or socketpair.
  static std::unique_ptr<NetworkChild> start(ChildStart& outcome,
                                             ConfinementResult& refusal,
                                             int& error);

  // One with no process: lost from the start.
  NetworkChild();
  NetworkChild(base::UniqueFd channel, base::HelperProcess child, pid_t pid);
  NetworkChild(const NetworkChild&) = delete;
  NetworkChild& operator=(const NetworkChild&) = delete;
  ~NetworkChild() override { end(); }

  pid_t pid() const { return pid_; }
  // What the child's `ready` frame said of its confinement (its own word).
  const ConfinementResult& confinement() const { return confinement_; }
  // True once the child broke a rule of the channel, went silent for longer
  // than its request allows, or ended: it is killed, and every request from
  // then on fails as one that got no answer.
  bool lost() const { return !channel_.valid(); }

  // Closes the channel, kills the child (SIGKILL: a child that stopped
  // reading, or that another process stopped, ends all the same) and reaps
  // it. Every later request fails as one that got no answer.
  void end();

  // A session in the child (one at a time: opening one closes the last).
  std::unique_ptr<RequestSession> open_session() override;
  // http_get, made by the child.
  Answer get(const std::string& url, const RequestLimits& limits,
             const BodySink& sink, const RequestEvents* events);
  // The info fetch (get_request), and the record the child decoded from its
  // body: nothing when it did not decode.
  std::optional<ApiRes> fetch_record(const std::string& url);

 private:
  friend class ChildSession;
  void close_session();
  void lose();
  // False, and the child given up, when the frame could not be sent.
  bool send(FrameKind kind, std::string_view payload = {});
  // The same for a frame the child must act on; where the child crashed
  // before it could, ends the run as a fault (std::system_error).
  bool send_command(FrameKind kind, std::string_view payload = {});

  base::UniqueFd channel_;
  // Reaped at `end`, once killed.
  std::optional<base::HelperProcess> child_;
  pid_t pid_ = -1;
  ConfinementResult confinement_;
  // Holds one body piece at a time.
  std::unique_ptr<char[]> piece_;
};

// From the fork to "ready": reading the trust store and confining.
inline constexpr std::chrono::seconds start_limit{30};

}  // namespace service
