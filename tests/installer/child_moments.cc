// Linked into the test tree's moments_installer only: the network child
// waits, at the moment that CHILD_MOMENT names, for another process to stop
// or kill it, or breaks the channel's rules there, and says on standard
// error when it got there:
//   confined           confined, before "ready": "confined", then a short
//                      pause
//   probe-answered     after the first probe's answer: "answered the
//                      probe", then a short pause
//   download-answered  "asked for the download" before the download's
//                      request, and after its answer a long pause (it
//                      reads no more of its channel)
//   first-probe-breach at the first request: "breaks the channel", a frame
//                      of no kind on the channel, then a long pause
// A short pause is long enough for a watcher to find the child, and short
// enough that a child no one stops goes on; a long one outlasts any run
// that ends the child itself.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "build_settings.h"
#include "service/child/network_server.h"
#include "service/protocol/endpoints.h"
#include "service/wire/network_channel.h"

namespace {

using service::ChildMoment;

// Read as the installer starts, as root.
const std::string moment = [] {
  const char* value = std::getenv("CHILD_MOMENT");
  return std::string(value != nullptr ? value : "");
}();

void say(std::string_view line) {
  static_cast<void>(::write(STDERR_FILENO, line.data(), line.size()));
}

void pause_for(std::chrono::seconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until)
    ::poll(nullptr, 0, 50);
}

constexpr std::chrono::seconds short_pause{4};
constexpr std::chrono::seconds long_pause{40};

void at(ChildMoment now, int channel, std::string_view url) {
  static bool requested = false;
  static bool answered = false;
  if (moment == "confined" && now == ChildMoment::confined) {
    say("confined\n");
    pause_for(short_pause);
  } else if (moment == "probe-answered" && now == ChildMoment::answered &&
             !answered) {
    answered = true;
    say("answered the probe\n");
    pause_for(short_pause);
  } else if (moment == "download-answered" &&
             url == service::download_url(build_settings::service_host,
                                          build_settings::product_key)) {
    // Said before the request: once its answer has gone, the installer may
    // end the child at any moment.
    if (now == ChildMoment::before_request)
      say("asked for the download\n");
    else if (now == ChildMoment::answered)
      pause_for(long_pause);
  } else if (moment == "first-probe-breach" &&
             now == ChildMoment::before_request && !requested) {
    requested = true;
    // Said first: the installer kills the child as soon as it reads the frame.
    say("breaks the channel\n");
    service::send_frame(channel, static_cast<service::FrameKind>(99));
    pause_for(long_pause);
  }
}

const bool hooked = (service::set_network_child_moment_hook(&at), true);

}  // namespace
