#include "service/sandbox/seccomp_policy.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <memory>

namespace service {
namespace {

struct FilterDeleter {
  void operator()(void* filter) const { seccomp_release(filter); }
};
using Filter = std::unique_ptr<void, FilterDeleter>;

// Calls allowed whatever their arguments, by who needs them in the network
// phase. Anything not named here, and not allowed below with its arguments
// checked, fails with EPERM. A name this architecture lacks is skipped.
constexpr const char* allowed_calls[] = {
    // Memory: malloc, the dynamic loader (NSS modules by dlopen), thread
    // stacks, the sanitizer runtime and valgrind's own allocator.
    "brk", "mmap", "mmap2", "munmap", "mprotect", "mremap", "madvise",
    "mincore", "msync", "mlock", "munlock", "membarrier", "pkey_mprotect",
    // Time: timeouts, backoff, certificate dates, c-ares's timers.
    "clock_gettime", "clock_gettime64", "clock_getres", "clock_getres_time64",
    "clock_nanosleep", "clock_nanosleep_time64", "gettimeofday", "time",
    "nanosleep", "times", "getitimer", "setitimer", "timer_create",
    "timer_settime", "timer_settime64", "timer_gettime", "timer_gettime64",
    "timer_getoverrun", "timer_delete", "timerfd_create", "timerfd_settime",
    "timerfd_settime64", "timerfd_gettime", "timerfd_gettime64",
    // Waiting on descriptors: libcurl's multi interface, c-ares, the
    // threaded resolver's wake-up pipe or eventfd.
    "poll", "ppoll", "ppoll_time64", "select", "_newselect", "pselect6",
    "pselect6_time64", "epoll_create", "epoll_create1", "epoll_ctl",
    "epoll_wait", "epoll_pwait", "epoll_pwait2", "eventfd", "eventfd2",
    "pipe", "pipe2",
    // Sockets once made (socket itself is checked below): connections,
    // their options, DNS over UDP, netlink replies for AI_ADDRCONFIG. No
    // listen or accept: the phase only connects, and a parser taken over
    // opens no port for anyone to reach.
    // socketpair, bind and sendto are checked below; sendmsg and sendmmsg
    // carry their address where no filter can see it, but the only Unix
    // sockets the child can have are connected stream pairs, on which the
    // kernel refuses an address.
    "connect", "getsockname", "getpeername", "recvfrom", "sendmsg",
    "recvmsg", "sendmmsg", "recvmmsg", "recvmmsg_time64", "shutdown",
    "setsockopt", "getsockopt",
    // Descriptors and reading files (open and openat are checked below):
    // the trust store, resolv.conf, hosts, nsswitch.conf, NSS modules, the
    // parent's pipes; write only to descriptors already open (the results
    // to the parent, a sanitizer's or valgrind's report to stderr).
    "read", "readv", "pread64", "preadv", "preadv2", "write", "writev",
    "pwrite64", "pwritev", "pwritev2", "lseek", "_llseek", "close",
    "close_range", "dup", "dup2", "dup3",
    "fstat", "fstat64", "stat", "stat64", "lstat", "lstat64", "newfstatat",
    "fstatat64", "statx", "fstatfs", "fstatfs64", "statfs", "statfs64",
    "access", "faccessat", "faccessat2", "readlink", "readlinkat",
    "getdents", "getdents64", "getcwd", "fadvise64", "fadvise64_64",
    "fsync", "fdatasync",
    // Threads: the threaded resolver, OpenSSL's locks, glibc's start-up.
    "futex", "futex_time64", "futex_waitv", "set_robust_list",
    "get_robust_list", "set_tid_address", "rseq", "arch_prctl",
    "set_thread_area", "get_thread_area", "sched_yield",
    "sched_getaffinity", "sched_getparam", "sched_getscheduler",
    "sched_get_priority_max", "sched_get_priority_min", "getcpu",
    // Who and where it is: ids, limits, the system's name and size.
    "gettid", "getpid", "getppid", "getuid", "geteuid", "getgid", "getegid",
    "getuid32", "geteuid32", "getgid32", "getegid32", "getgroups",
    "getgroups32", "getresuid", "getresgid", "getresuid32", "getresgid32",
    "getpgrp", "getpgid", "getsid", "uname", "sysinfo", "getrlimit",
    "ugetrlimit", "setrlimit", "getrusage", "getpriority", "capget",
    // Signals within itself: handlers, masks, the sanitizer's alternate
    // stack, timeouts, abort.
    "rt_sigaction", "sigaction", "rt_sigprocmask", "sigprocmask",
    "rt_sigreturn", "sigreturn", "rt_sigpending", "rt_sigtimedwait",
    "rt_sigtimedwait_time64", "rt_sigsuspend", "sigaltstack", "pause",
    "alarm", "restart_syscall", "signalfd", "signalfd4",
    // Randomness for OpenSSL and c-ares's query ids. No System V IPC: on a
    // kernel without getrandom (3.10) OpenSSL marks with a shared-memory
    // segment that it waited on /dev/random once, and without one it waits
    // again, which costs nothing there.
    "getrandom",
    // Ending.
    "exit", "exit_group",
};

// Calls answered with ENOSYS: the C library then falls back to one whose
// arguments a filter can read.
constexpr const char* unavailable_calls[] = {"openat2", "clone3"};

// Any of these in the flags of open or openat writes, creates or truncates.
constexpr unsigned long long write_open_flags =
    O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | __O_TMPFILE;

// An argument the kernel reads as an int: only its low 32 bits count, here
// as there.
constexpr scmp_datum_t int_bits = 0xffffffffull;

// A thread: its memory, handlers and thread group shared. Any of the others
// would make a process, one outside this one's group, or a new namespace.
constexpr scmp_datum_t thread_flags = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD;
constexpr scmp_datum_t checked_clone_flags =
    thread_flags | CLONE_PARENT | CLONE_VFORK | CLONE_PTRACE | CLONE_UNTRACED |
    CLONE_PIDFD | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
    CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP;

// The type of a socket without the flags that may come with it.
constexpr scmp_datum_t socket_type_bits =
    int_bits & ~static_cast<scmp_datum_t>(SOCK_NONBLOCK | SOCK_CLOEXEC);

// The requests of ioctl the libraries make: bytes waiting (OpenSSL,
// c-ares), blocking mode, close-on-exec, and whether a descriptor is a
// terminal (stdio), which a descriptor that is none answers with ENOTTY. No
// request that writes to a terminal, or reaches a device.
constexpr unsigned long allowed_ioctls[] = {FIONREAD, FIONBIO, FIOCLEX,
                                            FIONCLEX, TCGETS};

// The commands of fcntl: descriptor and status flags, duplicates. No owner
// or signal for a descriptor's events (F_SETOWN, F_SETSIG: a way to signal
// another process), no leases, no notifications, no locks.
constexpr int allowed_fcntls[] = {F_GETFD, F_SETFD, F_GETFL, F_SETFL,
                                  F_DUPFD, F_DUPFD_CLOEXEC};

// The options of prctl: questions about itself (the sanitizers ask some),
// and names for its own memory. Its name, its parent-death signal, its
// dumpable flag, its tracer and the rest stay as the confinement set them.
constexpr int allowed_prctls[] = {
    PR_GET_NAME,      PR_GET_DUMPABLE,   PR_GET_NO_NEW_PRIVS,
    PR_GET_SECCOMP,   PR_GET_PDEATHSIG,  PR_GET_TIMERSLACK,
    PR_GET_KEEPCAPS,  PR_CAPBSET_READ,   PR_GET_THP_DISABLE,
    PR_GET_TID_ADDRESS, PR_SET_VMA,
};

// Socket families and types the phase needs: its connections and DNS over
// TCP and UDP; netlink's routing protocol, by which getaddrinfo learns the
// addresses configured (AI_ADDRCONFIG).
struct AllowedSocket {
  int family;
  int type;
  int protocol;
};
constexpr AllowedSocket allowed_sockets[] = {
    {AF_INET, SOCK_STREAM, 0},      {AF_INET, SOCK_STREAM, IPPROTO_TCP},
    {AF_INET, SOCK_DGRAM, 0},       {AF_INET, SOCK_DGRAM, IPPROTO_UDP},
    {AF_INET6, SOCK_STREAM, 0},     {AF_INET6, SOCK_STREAM, IPPROTO_TCP},
    {AF_INET6, SOCK_DGRAM, 0},      {AF_INET6, SOCK_DGRAM, IPPROTO_UDP},
    {AF_NETLINK, SOCK_RAW, NETLINK_ROUTE},
    {AF_NETLINK, SOCK_DGRAM, NETLINK_ROUTE},
};

// The address length of netlink's: the one bind and sendto may carry. An
// inet socket refuses an address this short; a Unix socket of the child's
// is a connected stream pair, which refuses any address sent to.
constexpr scmp_datum_t netlink_address_bytes = sizeof(sockaddr_nl);

int add(scmp_filter_ctx filter, uint32_t action, int number,
        std::initializer_list<scmp_arg_cmp> arguments = {}) {
  return seccomp_rule_add_array(filter, action, number,
                                static_cast<unsigned>(arguments.size()),
                                arguments.begin());
}

int add_named(scmp_filter_ctx filter, uint32_t action, const char* name) {
  const int number = seccomp_syscall_resolve_name(name);
  if (number == __NR_SCMP_ERROR)
    return 0;
  return add(filter, action, number);
}

// Allows call `number` when argument `index`'s low 32 bits are one of
// `values`.
template <typename Values>
int allow_int_argument_in(scmp_filter_ctx filter, int number,
                          unsigned index, const Values& values) {
  for (auto value : values) {
    const scmp_arg_cmp check = {index, SCMP_CMP_MASKED_EQ, int_bits,
                                static_cast<scmp_datum_t>(value) & int_bits};
    if (int error = add(filter, SCMP_ACT_ALLOW, number, {check}))
      return error;
  }
  return 0;
}

// open and openat for reading only: no flag that writes, creates or
// truncates.
int allow_opening_for_reading(scmp_filter_ctx filter) {
  if (int error = add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat),
                      {SCMP_A2(SCMP_CMP_MASKED_EQ, write_open_flags, 0)}))
    return error;
  const int open_number = seccomp_syscall_resolve_name("open");
  if (open_number == __NR_SCMP_ERROR)
    return 0;
  return add(filter, SCMP_ACT_ALLOW, open_number,
             {SCMP_A1(SCMP_CMP_MASKED_EQ, write_open_flags, 0)});
}

// Signals and limits only for this process itself (raise, abort, its own
// threads; 0 names itself to prlimit64).
int allow_only_itself(scmp_filter_ctx filter) {
  const auto self = static_cast<scmp_datum_t>(::getpid());
  for (int number : {SCMP_SYS(kill), SCMP_SYS(tgkill),
                     SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo),
                     SCMP_SYS(prlimit64)}) {
    if (int error = add(filter, SCMP_ACT_ALLOW, number,
                        {SCMP_A0(SCMP_CMP_EQ, self)}))
      return error;
  }
  return add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64),
             {SCMP_A0(SCMP_CMP_EQ, 0)});
}

// clone for threads alone: no process, no namespace.
int allow_threads(scmp_filter_ctx filter) {
  return add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone),
             {SCMP_A0(SCMP_CMP_MASKED_EQ, checked_clone_flags, thread_flags)});
}

int allow_sockets(scmp_filter_ctx filter) {
  for (const AllowedSocket& allowed : allowed_sockets) {
    if (int error = add(
            filter, SCMP_ACT_ALLOW, SCMP_SYS(socket),
            {SCMP_A0(SCMP_CMP_MASKED_EQ, int_bits,
                     static_cast<scmp_datum_t>(allowed.family)),
             SCMP_A1(SCMP_CMP_MASKED_EQ, socket_type_bits,
                     static_cast<scmp_datum_t>(allowed.type)),
             SCMP_A2(SCMP_CMP_MASKED_EQ, int_bits,
                     static_cast<scmp_datum_t>(allowed.protocol))}))
      return error;
  }
  // The wake-up pair of libcurl's multi interface and of its threaded
  // resolver: a connected stream pair.
  if (int error = add(filter, SCMP_ACT_ALLOW, SCMP_SYS(socketpair),
                      {SCMP_A0(SCMP_CMP_MASKED_EQ, int_bits, AF_UNIX),
                       SCMP_A1(SCMP_CMP_MASKED_EQ, socket_type_bits,
                               SOCK_STREAM),
                       SCMP_A2(SCMP_CMP_MASKED_EQ, int_bits, 0)}))
    return error;
  // bind: netlink's address alone (an inet port is nobody's to take);
  // sendto: no address, or netlink's.
  if (int error = add(filter, SCMP_ACT_ALLOW, SCMP_SYS(bind),
                      {SCMP_A2(SCMP_CMP_MASKED_EQ, int_bits,
                               netlink_address_bytes)}))
    return error;
  for (scmp_datum_t bytes : {scmp_datum_t{0}, netlink_address_bytes}) {
    if (int error = add(filter, SCMP_ACT_ALLOW, SCMP_SYS(sendto),
                        {SCMP_A5(SCMP_CMP_MASKED_EQ, int_bits, bytes)}))
      return error;
  }
  return 0;
}

int add_checked_arguments(scmp_filter_ctx filter) {
  if (int error = allow_opening_for_reading(filter))
    return error;
  if (int error = allow_only_itself(filter))
    return error;
  if (int error = allow_threads(filter))
    return error;
  if (int error = allow_sockets(filter))
    return error;
  if (int error = allow_int_argument_in(filter, SCMP_SYS(ioctl), 1,
                                        allowed_ioctls))
    return error;
  for (const char* name : {"fcntl", "fcntl64"}) {
    const int number = seccomp_syscall_resolve_name(name);
    if (number == __NR_SCMP_ERROR)
      continue;
    if (int error = allow_int_argument_in(filter, number, 1, allowed_fcntls))
      return error;
  }
  return allow_int_argument_in(filter, SCMP_SYS(prctl), 0, allowed_prctls);
}

int add_rules(scmp_filter_ctx filter) {
  for (const char* name : allowed_calls) {
    if (int error = add_named(filter, SCMP_ACT_ALLOW, name))
      return error;
  }
  for (const char* name : unavailable_calls) {
    if (int error = add_named(filter, SCMP_ACT_ERRNO(ENOSYS), name))
      return error;
  }
  return add_checked_arguments(filter);
}

}  // namespace

int install_network_child_filter() {
  Filter filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!filter)
    return ENOMEM;
  // A call of another architecture's numbering (int 0x80, x32) is refused
  // too, rather than judged by numbers that mean other calls there.
  seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH,
                   SCMP_ACT_ERRNO(EPERM));
  if (int error = add_rules(filter.get()))
    return -error;
  if (int error = seccomp_load(filter.get()))
    return -error;
  return 0;
}

}  // namespace service
