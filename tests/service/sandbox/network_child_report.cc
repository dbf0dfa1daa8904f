// Starts the network child as the installer starts it, STARTS times (1
// unless given), and prints what its `ready` frame said of its confinement
// (the first child's) and how long the start took, fork to `ready`: the
// median and the largest, in microseconds. Run as root. For kernels booted
// under QEMU (tests/kernels/qemu-run) and for the cost of the id's choice
// on a crowded host (bench/crowded-host), where no test harness runs.
//
//   network_child_report [STARTS]
//
//   identity=none id=61234 landlock_abi=2 landlock=confined dumpable=0
//   starts=1 median_us=1830 max_us=1830
//
// Exits 1 when a start does not end in `ready`, with what it ended in.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "service/monitor/network_child.h"

namespace {

const char* step_name(service::ConfinementStep step) {
  using service::ConfinementStep;
  switch (step) {
    case ConfinementStep::none: return "none";
    case ConfinementStep::standard_streams: return "standard_streams";
    case ConfinementStep::groups: return "groups";
    case ConfinementStep::group_id: return "group_id";
    case ConfinementStep::user_id: return "user_id";
    case ConfinementStep::no_free_id: return "no_free_id";
    case ConfinementStep::parent_gone: return "parent_gone";
    case ConfinementStep::trust_store_unreadable: return "trust_store_unreadable";
    case ConfinementStep::limits: return "limits";
    case ConfinementStep::capabilities: return "capabilities";
    case ConfinementStep::no_new_privs: return "no_new_privs";
    case ConfinementStep::not_dumpable: return "not_dumpable";
    case ConfinementStep::filter: return "filter";
  }
  return "?";
}

const char* outcome_name(service::LandlockOutcome outcome) {
  switch (outcome) {
    case service::LandlockOutcome::confined: return "confined";
    case service::LandlockOutcome::unavailable: return "unavailable";
    case service::LandlockOutcome::failed: return "failed";
  }
  return "?";
}

const char* start_name(service::ChildStart start) {
  switch (start) {
    case service::ChildStart::ready: return "ready";
    case service::ChildStart::host_refuses: return "host_refuses";
    case service::ChildStart::lost: return "lost";
    case service::ChildStart::local_fault: return "local_fault";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  std::vector<long long> micros;
  for (int i = 0; i < starts; ++i) {
    service::ChildStart outcome = service::ChildStart::lost;
    service::ConfinementResult refusal;
    int error = 0;
    const auto began = std::chrono::steady_clock::now();
    std::unique_ptr<service::NetworkChild> child =
        service::NetworkChild::start(outcome, refusal, error);
    micros.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - began)
                         .count());
    if (outcome != service::ChildStart::ready) {
      std::printf("start=%s step=%s error=%d fork_error=%d\n",
                  start_name(outcome), step_name(refusal.failed),
                  refusal.error, error);
      return 1;
    }
    if (i == 0) {
      const service::ConfinementResult& report = child->confinement();
      std::printf("identity=%s identity_error=%d id=%u landlock_abi=%d "
                  "landlock=%s dumpable=%d\n",
                  step_name(report.identity_kept_at), report.identity_error,
                  static_cast<unsigned>(report.id), report.landlock.abi,
                  outcome_name(report.landlock.outcome),
                  report.dumpable ? 1 : 0);
    }
  }
  std::vector<long long> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  std::printf("starts=%d median_us=%lld max_us=%lld\n", starts,
              sorted[sorted.size() / 2], sorted.back());
  return 0;
}
