#include "service/monitor/network_phase.h"

namespace service {

NetworkPhase::NetworkPhase() {
  child_ = NetworkChild::start(start_, refusal_, error_);
  if (start_ == ChildStart::local_fault)
    throw std::system_error(error_, std::generic_category(),
                            "no network child");
}

RunRequests& NetworkPhase::requests() {
  if (start_ == ChildStart::host_refuses)
    return in_process_;
  return *child_;
}

void NetworkPhase::end() {
  child_->end();
}

}  // namespace service
