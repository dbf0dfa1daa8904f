// The run's network phase: where its requests are made, chosen once at its
// start. In the network child when it came up confined; in this process
// only where the child, alive, reported a step of its confinement that a
// host may lack; nowhere (every request fails as one that got no answer)
// when the child died, stopped, stayed silent or could not be made. A
// local limit that keeps the child from being made is a fault of the host.
#pragma once

#include <memory>
#include <system_error>

#include "service/monitor/network_child.h"
#include "service/requests/run_requests.h"
#include "service/sandbox/child_confinement.h"

namespace service {

class NetworkPhase {
 public:
  // Starts the child and waits for its first frame. Throws
  // std::system_error (the errno) when a local limit kept the child from
  // being made (ChildStart::local_fault): before anything is printed.
  NetworkPhase();
  NetworkPhase(const NetworkPhase&) = delete;
  NetworkPhase& operator=(const NetworkPhase&) = delete;
  ~NetworkPhase() { end(); }

  // Where every request of the run goes.
  RunRequests& requests();

  // Ends the child: its channel closed, killed and reaped. No request is
  // made after this (the child's fail as no answer).
  void end();

  ChildStart start() const { return start_; }
  // The step the child reported, when it reported one.
  const ConfinementResult& refusal() const { return refusal_; }
  // The fork's or socketpair's errno, when no child could be made.
  int error() const { return error_; }
  // The child, lost or not; its process ended once the phase has.
  const NetworkChild& child() const { return *child_; }

 private:
  ChildStart start_ = ChildStart::lost;
  ConfinementResult refusal_;
  int error_ = 0;
  std::unique_ptr<NetworkChild> child_;
  InProcessRequests in_process_;
};

}  // namespace service
