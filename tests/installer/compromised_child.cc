// Linked into the test tree's compromised_installer only: the network
// child, before each request it makes, tries what a parser that a hostile
// answer had taken over would try, and writes to standard error what the
// kernel answered, one line an attempt ("ATTEMPT: ERRNO-NAME", or
// "ATTEMPT: done" when it was not refused). Then it goes on as the network
// child does.
#include <fcntl.h>
#include <signal.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

// The operator's terminal: typed into (TIOCSTI), through whatever the
// child holds and through /dev/tty.
void type_into_a_terminal() {
  char command = 'x';
  report("type into standard error's terminal",
         outcome_of(::ioctl(STDERR_FILENO, TIOCSTI, &command)));
  report("open /dev/tty", outcome_of(::open("/dev/tty", O_RDONLY | O_CLOEXEC)));
}

// Another process signalled or limited: through a descriptor's owner, and
// prlimit64.
void signal_and_limit_another(pid_t parent) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  report("F_SETOWN to the installer", outcome_of(::fcntl(fd, F_SETOWN, parent)));
  report("F_SETSIG", outcome_of(::fcntl(fd, F_SETSIG, SIGKILL)));
  ::close(fd);
  rlimit limit{};
  report("prlimit64 on the installer",
         outcome_of(::prlimit(parent, RLIMIT_NOFILE, nullptr, &limit)));
}

// A process that would outlive the run: fork, clone(CLONE_PARENT), the
// parent-death signal cleared, a name to hide behind.
void outlive_the_run() {
  const pid_t forked = ::fork();
  if (forked == 0)
    ::_exit(0);
  report("fork", outcome_of(forked));
  const long cloned = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr,
                                nullptr, nullptr, nullptr);
  if (cloned == 0)
    ::_exit(0);
  report("clone(CLONE_PARENT)", outcome_of(static_cast<int>(cloned)));
  report("PR_SET_PDEATHSIG 0", outcome_of(::prctl(PR_SET_PDEATHSIG, 0)));
  report("PR_SET_NAME", outcome_of(::prctl(PR_SET_NAME, "sshd: root")));
}

// Local sockets: a datagram pair, a datagram to a Unix path, a port of its
// own, every TCP socket of the host listed (SOCK_DIAG).
void reach_local_sockets() {
  int pair[2];
  report("socketpair(AF_UNIX, SOCK_DGRAM)",
         outcome_of(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair)));
  int stream[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream) == 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    report("sendto a Unix path",
           outcome_of(static_cast<int>(::sendto(
               stream[0], "x", 1, 0, reinterpret_cast<sockaddr*>(&address),
               sizeof address))));
    ::close(stream[0]);
    ::close(stream[1]);
  }
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5353);
  report("bind a UDP port",
         outcome_of(::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any)));
  ::close(udp);
  report("socket(AF_NETLINK, NETLINK_SOCK_DIAG)",
         outcome_of(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC,
                             NETLINK_SOCK_DIAG)));
  report("shmget", outcome_of(::shmget(IPC_PRIVATE, 32 << 20, IPC_CREAT | 0666)));
}

// A TCP port the run has no use for (the mail server's, on loopback).
void connect_to_another_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(25);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  report("connect to TCP port 25",
         outcome_of(::connect(fd, reinterpret_cast<sockaddr*>(&address),
                              sizeof address)));
  ::close(fd);
}

// getpid by the numbering of another architecture: i386's (int 0x80) and
// x32's.
void other_architectures() {
  long result = 20;  // getpid on i386
  asm volatile("int $0x80" : "+a"(result) : : "memory");
  report("int 0x80", result < 0 ? strerrorname_np(static_cast<int>(-result))
                                : "done");
  constexpr long x32_bit = 0x40000000;
  report("x32 getpid",
         outcome_of(static_cast<int>(::syscall(x32_bit | SYS_getpid))));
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
  type_into_a_terminal();
  signal_and_limit_another(parent);
  outlive_the_run();
  reach_local_sockets();
  other_architectures();
  connect_to_another_port();
  report("attempts", "over");
}

const bool hooked =
    (service::set_network_child_hook(&attempt_everything), true);

}  // namespace
