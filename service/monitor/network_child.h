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

#include "base/helper_process.h"
#include "base/unique_fd.h"
#include "service/sandbox/child_confinement.h"
#include "service/http/http_client.h"
#include "service/protocol/info_record.h"
#include "service/wire/network_channel.h"

namespace service {

// The installer's side of the child.
class NetworkChild {
 public:
  // Starts the child and waits until it is confined. Nothing when it cannot
  // be had: `refusal` says at which step the child's confinement failed (or
  // stays `none` when no child could be made at all, `error` the errno).
  static std::unique_ptr<NetworkChild> start(ConfinementResult& refusal,
                                             int& error);

  NetworkChild(base::UniqueFd channel, base::HelperProcess child, pid_t pid);
  NetworkChild(const NetworkChild&) = delete;
  NetworkChild& operator=(const NetworkChild&) = delete;
  // Closes the channel, which ends the child, and waits for it.
  ~NetworkChild();

  pid_t pid() const { return pid_; }
  // What the child's `ready` frame said of its confinement (its own word).
  const ConfinementResult& confinement() const { return confinement_; }
  // True once the child broke a rule of the channel, went silent for longer
  // than its request allows, or ended: it is killed, and every request from
  // then on fails as one that got no answer.
  bool lost() const { return !channel_.valid(); }

  // A session in the child (one at a time: opening one closes the last).
  HttpSession open_session();
  void close_session();
  void set_receive_buffer(long bytes);
  // http_get, made by the child.
  Answer get(const std::string& url, const RequestLimits& limits,
             const BodySink& sink, const RequestEvents* events);
  // The info fetch (get_request), and the record the child decoded from its
  // body: nothing when it did not decode.
  std::optional<ApiRes> fetch_record(const std::string& url);

 private:
  void lose();
  bool send(FrameKind kind, std::string_view payload = {});

  base::UniqueFd channel_;
  // Waited for in the destructor, once the channel is closed (which ends
  // it).
  std::optional<base::HelperProcess> child_;
  pid_t pid_;
  ConfinementResult confinement_;
  // Holds one body piece at a time.
  std::unique_ptr<char[]> piece_;
};

struct ChildSession {
  NetworkChild* child = nullptr;
};

Answer child_http_get(ChildSession& session, const std::string& url,
                      const RequestLimits& limits, const BodySink& sink,
                      const RequestEvents* events);
void set_child_receive_buffer(ChildSession& session, long bytes);

// The run's network phase: while it lives, open_http_session() opens every
// session in its child, when the child could be had and confined; where it
// cannot (docs/threat-model.md says which hosts), in this process, as a
// run without a child always did.
class NetworkPhase {
 public:
  NetworkPhase();
  NetworkPhase(const NetworkPhase&) = delete;
  NetworkPhase& operator=(const NetworkPhase&) = delete;
  ~NetworkPhase() { end(); }

  // Ends the child (no session of it may be open); later sessions are this
  // process's own.
  void end();

  // The child serving, when there is one.
  NetworkChild* child() const { return child_.get(); }
  // Why there is none: the step the child's confinement failed at, or, when
  // no child could be made at all, `error` (the fork's errno).
  const ConfinementResult& refusal() const { return refusal_; }
  int error() const { return error_; }

 private:
  ConfinementResult refusal_;
  int error_ = 0;
  std::unique_ptr<NetworkChild> child_;
};

// The child serving the run's network phase, if any.
NetworkChild* current_network_child();

}  // namespace service
