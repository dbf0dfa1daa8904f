// The network child's filter, argument by argument: each row is tried in a
// forked child running as root, once without the filter and once with it.
// Each refused row succeeds without the filter (or fails otherwise than
// EPERM), so that only the filter can refuse it; each allowed row, the
// control beside it, succeeds under the filter as without it.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "service/sandbox/seccomp_policy.h"

namespace {

// What a row may use, made before the filter is in place.
struct Fixture {
  pid_t other = -1;  // a process of the test's, of the same uid
  int terminal = -1;  // a pseudo-terminal's main side
  int udp = -1;
  int pair = -1;  // one end of a connected stream pair
};

// 0 when the call was done, else its errno.
int outcome(long result) {
  return result < 0 ? errno : 0;
}

// A call's descriptor closed at once.
int made(int fd) {
  if (fd < 0)
    return errno;
  ::close(fd);
  return 0;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int new_process(unsigned long flags) {
  const long pid = ::syscall(SYS_clone, flags, nullptr, nullptr, nullptr,
                             nullptr);
  if (pid == 0)
    ::_exit(0);
  if (pid > 0)
    ::waitpid(static_cast<pid_t>(pid), nullptr, __WALL);
  return outcome(pid);
}

int x32_getpid() {
  constexpr long x32_bit = 0x40000000;
  return outcome(::syscall(x32_bit | SYS_getpid));
}

int i386_getpid() {
  long result = 20;  // getpid on i386
  asm volatile("int $0x80" : "+a"(result) : : "memory");
  return result < 0 ? static_cast<int>(-result) : 0;
}

struct Row {
  const char* what;
  int (*attempt)(const Fixture&);
  bool refused;
};

const Row rows[] = {
    // Signals and limits: this process alone.
    {"kill another process", [](const Fixture& f) { return outcome(::kill(f.other, 0)); }, true},
    {"kill itself", [](const Fixture&) { return outcome(::kill(::getpid(), 0)); }, false},
    {"prlimit64 on another process",
     [](const Fixture& f) {
       rlimit limit{};
       return outcome(::prlimit(f.other, RLIMIT_NOFILE, nullptr, &limit));
     },
     true},
    {"prlimit64 on itself",
     [](const Fixture&) {
       rlimit limit{};
       return outcome(::prlimit(0, RLIMIT_NOFILE, nullptr, &limit)) +
              outcome(::prlimit(::getpid(), RLIMIT_NOFILE, nullptr, &limit));
     },
     false},
    // Processes: threads alone.
    {"fork", [](const Fixture&) { return new_process(SIGCHLD); }, true},
    {"clone(CLONE_PARENT)",
     [](const Fixture&) { return new_process(CLONE_PARENT | SIGCHLD); }, true},
    {"a thread",
     [](const Fixture&) {
       std::thread([] {}).join();
       return 0;
     },
     false},
    // prctl: questions, no changes.
    {"PR_SET_PDEATHSIG 0", [](const Fixture&) { return outcome(::prctl(PR_SET_PDEATHSIG, 0)); }, true},
    {"PR_SET_NAME", [](const Fixture&) { return outcome(::prctl(PR_SET_NAME, "sshd: root")); }, true},
    {"PR_SET_DUMPABLE 1", [](const Fixture&) { return outcome(::prctl(PR_SET_DUMPABLE, 1)); }, true},
    {"PR_GET_DUMPABLE", [](const Fixture&) { return outcome(::prctl(PR_GET_DUMPABLE)); }, false},
    // ioctl and fcntl: the libraries' requests alone.
    {"TIOCSTI",
     [](const Fixture& f) {
       char c = 'x';
       return outcome(::ioctl(f.terminal, TIOCSTI, &c));
     },
     true},
    {"FIONREAD",
     [](const Fixture& f) {
       int bytes = 0;
       return outcome(::ioctl(f.udp, FIONREAD, &bytes));
     },
     false},
    {"F_SETOWN", [](const Fixture& f) { return outcome(::fcntl(f.udp, F_SETOWN, f.other)); }, true},
    {"F_SETSIG", [](const Fixture& f) { return outcome(::fcntl(f.udp, F_SETSIG, SIGKILL)); }, true},
    {"F_GETFL and F_SETFL",
     [](const Fixture& f) {
       const int flags = ::fcntl(f.udp, F_GETFL);
       return outcome(flags) + outcome(::fcntl(f.udp, F_SETFL, flags | O_NONBLOCK));
     },
     false},
    // Sockets: family, type and protocol.
    {"socket(AF_UNIX)", [](const Fixture&) { return made(::socket(AF_UNIX, SOCK_STREAM, 0)); }, true},
    {"socket(AF_INET, SOCK_RAW)", [](const Fixture&) { return made(::socket(AF_INET, SOCK_RAW, IPPROTO_UDP)); }, true},
    {"socket(AF_PACKET)", [](const Fixture&) { return made(::socket(AF_PACKET, SOCK_DGRAM, 0)); }, true},
    {"socket(AF_NETLINK, NETLINK_SOCK_DIAG)",
     [](const Fixture&) { return made(::socket(AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG)); }, true},
    {"TCP, UDP and netlink's routing sockets",
     [](const Fixture&) {
       return made(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)) +
              made(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0)) +
              made(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
     },
     false},
    {"socketpair(AF_UNIX, SOCK_DGRAM)",
     [](const Fixture&) {
       int ends[2];
       const int result = ::socketpair(AF_UNIX, SOCK_DGRAM, 0, ends);
       if (result == 0) {
         ::close(ends[0]);
         ::close(ends[1]);
       }
       return outcome(result);
     },
     true},
    {"socketpair(AF_UNIX, SOCK_STREAM)",
     [](const Fixture&) {
       int ends[2];
       const int result = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
       if (result == 0) {
         ::close(ends[0]);
         ::close(ends[1]);
       }
       return outcome(result);
     },
     false},
    // bind and sendto: no address but netlink's.
    {"bind a UDP port",
     [](const Fixture& f) {
       const sockaddr_in address = loopback(0);
       return outcome(::bind(f.udp, reinterpret_cast<const sockaddr*>(&address), sizeof address));
     },
     true},
    {"bind netlink",
     [](const Fixture&) {
       const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
       sockaddr_nl address{};
       address.nl_family = AF_NETLINK;
       const int result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
       ::close(fd);
       return outcome(result);
     },
     false},
    {"sendto an address",
     [](const Fixture& f) {
       const sockaddr_in address = loopback(9);
       return outcome(::sendto(f.udp, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address));
     },
     true},
    {"sendto with no address",
     [](const Fixture& f) { return outcome(::sendto(f.pair, "x", 1, MSG_NOSIGNAL, nullptr, 0)); }, false},
    // Files: read only.
    {"open for writing", [](const Fixture&) { return made(::open("/dev/null", O_RDWR | O_CLOEXEC)); }, true},
    {"open for reading", [](const Fixture&) { return made(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }, false},
    // System V IPC.
    {"shmget",
     [](const Fixture&) {
       const int id = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
       if (id >= 0)
         ::shmctl(id, IPC_RMID, nullptr);
       return outcome(id);
     },
     true},
    // Another architecture's numbering.
    {"int 0x80", [](const Fixture&) { return i386_getpid(); }, true},
    {"x32", [](const Fixture&) { return x32_getpid(); }, true},
};

// Loopback up in this network namespace, so that a datagram to it goes.
void bring_up_loopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  ::ioctl(fd, SIOCGIFFLAGS, &request);
  request.ifr_flags |= IFF_UP;
  ::ioctl(fd, SIOCSIFFLAGS, &request);
  ::close(fd);
}

// Each row's outcome in a forked child, filtered or not: the child has
// network and IPC namespaces of its own, so that a row that is done
// changes nothing of the machine's.
std::vector<int> outcomes(bool filtered, pid_t other) {
  int results[2];
  if (::pipe(results) != 0)
    return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(results[0]);
    if (::unshare(CLONE_NEWNET | CLONE_NEWIPC) != 0)
      ::_exit(2);
    bring_up_loopback();
    Fixture fixture;
    fixture.other = other;
    int follower = -1;
    if (::openpty(&fixture.terminal, &follower, nullptr, nullptr, nullptr) != 0)
      ::_exit(3);
    fixture.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      ::_exit(4);
    fixture.pair = ends[0];
    if (filtered && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                     service::install_network_child_filter() != 0))
      ::_exit(5);
    for (const Row& row : rows) {
      const int result = row.attempt(fixture);
      if (::write(results[1], &result, sizeof result) != sizeof result)
        ::_exit(6);
    }
    ::_exit(0);
  }
  ::close(results[1]);
  std::vector<int> found;
  int result = 0;
  while (::read(results[0], &result, sizeof result) == sizeof result)
    found.push_back(result);
  ::close(results[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return found;
}

TEST(NetworkChildFilter, RefusesEachArgumentOnlyItCanRefuseAndAllowsTheLibrariesOwn) {
  ASSERT_EQ(::geteuid(), 0u) << "the rows need root's rights";
  const pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::vector<int> unfiltered = outcomes(false, other);
  const std::vector<int> filtered = outcomes(true, other);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  constexpr std::size_t count = std::size(rows);
  ASSERT_EQ(unfiltered.size(), count);
  ASSERT_EQ(filtered.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(rows[i].what);
    if (rows[i].refused) {
      EXPECT_NE(unfiltered[i], EPERM) << "refused without the filter";
      EXPECT_EQ(filtered[i], EPERM) << std::strerror(filtered[i]);
    } else {
      EXPECT_EQ(unfiltered[i], 0) << std::strerror(unfiltered[i]);
      EXPECT_EQ(filtered[i], 0) << std::strerror(filtered[i]);
    }
  }
}

}  // namespace
