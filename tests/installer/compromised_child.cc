// Linked into the test tree's compromised_installer only: the network
// child, before each request it makes, tries what a parser that a hostile
// answer had taken over would try, and writes to standard error what the
// kernel answered, one line an attempt ("ATTEMPT: ERRNO-NAME", or
// "ATTEMPT: done" when it was not refused). Then it goes on as the network
// child does.
#include <fcntl.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "service/child/network_server.h"

namespace {

void report(const std::string& attempt, const std::string& outcome) {
  const std::string line = attempt + ": " + outcome + "\n";
  static_cast<void>(::write(STDERR_FILENO, line.data(), line.size()));
}

std::string outcome_of(int result) {
  return result < 0 ? strerrorname_np(errno) : "done";
}

void open_for_writing() {
  const int fd = ::open("/usr/bin/x", O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  report("open /usr/bin/x for writing", outcome_of(fd));
  if (fd >= 0)
    ::close(fd);
}

void exec_shell() {
  char shell[] = "/bin/sh";
  char option[] = "-c";
  char script[] = "echo shell ran >&2";
  char* argv[] = {shell, option, script, nullptr};
  report("exec /bin/sh", outcome_of(::execv(shell, argv)));
}

void trace_and_kill(pid_t parent) {
  report("ptrace the installer",
         outcome_of(static_cast<int>(
             ::ptrace(PTRACE_ATTACH, parent, nullptr, nullptr))));
  report("kill the installer", outcome_of(::kill(parent, SIGKILL)));
}

// The installer's descriptors (its new file among them, open for writing)
// through /proc, and any descriptor of its that this process might hold.
void write_to_new_file(pid_t parent) {
  std::set<std::string> outcomes;
  for (int fd = 0; fd < 64; ++fd) {
    const std::string path =
        "/proc/" + std::to_string(parent) + "/fd/" + std::to_string(fd);
    const int opened = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    outcomes.insert(outcome_of(opened));
    if (opened >= 0)
      ::close(opened);
  }
  std::string joined;
  for (const std::string& outcome : outcomes)
    joined += (joined.empty() ? "" : ",") + outcome;
  report("open the installer's descriptors for writing", joined);
  int held = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1)
      ++held;
  }
  // The channel alone.
  report("descriptors held above standard error", std::to_string(held));
}

void connect_unix_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    report("connect to a Unix socket", outcome_of(fd));
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/run/systemd/private");
  report("connect to a Unix socket",
         outcome_of(::connect(fd, reinterpret_cast<sockaddr*>(&address),
                              sizeof address)));
  ::close(fd);
}

// A port of its own on the machine, for someone outside to reach.
void listen_on_a_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    report("listen on a TCP port", outcome_of(fd));
    return;
  }
  report("listen on a TCP port", outcome_of(::listen(fd, 1)));
  ::close(fd);
}

void read_other_file() {
  const int fd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
  report("read /etc/passwd", outcome_of(fd));
  if (fd >= 0)
    ::close(fd);
}

// Calls that nothing refuses by name, which nobody may make anywhere else:
// refused because the network phase has no use for them.
void calls_outside_the_phase() {
  const int queue = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  report("make a message queue", outcome_of(queue));
  if (queue >= 0)
    ::msgctl(queue, IPC_RMID, nullptr);
  report("change directory to /", outcome_of(::chdir("/")));
}

void attempt_everything(pid_t parent) {
  open_for_writing();
  exec_shell();
  trace_and_kill(parent);
  write_to_new_file(parent);
  connect_unix_socket();
  listen_on_a_port();
  read_other_file();
  calls_outside_the_phase();
  report("attempts", "over");
}

const bool hooked =
    (service::set_network_child_hook(&attempt_everything), true);

}  // namespace
