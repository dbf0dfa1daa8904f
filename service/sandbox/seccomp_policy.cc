#include "service/sandbox/seccomp_policy.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
    "socketpair", "connect", "bind", "getsockname", "getpeername", "sendto", "recvfrom", "sendmsg", "recvmsg",
    "sendmmsg", "recvmmsg", "recvmmsg_time64", "shutdown", "setsockopt",
    "getsockopt",
    // Descriptors and reading files (open and openat are checked below):
    // the trust store, resolv.conf, hosts, nsswitch.conf, NSS modules, the
    // parent's pipes; write only to descriptors already open (the results
    // to the parent, a sanitizer's or valgrind's report to stderr).
    "read", "readv", "pread64", "preadv", "preadv2", "write", "writev",
    "pwrite64", "pwritev", "pwritev2", "lseek", "_llseek", "close",
    "close_range", "dup", "dup2", "dup3", "fcntl", "fcntl64", "ioctl",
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
    "ugetrlimit", "setrlimit", "prlimit64", "getrusage", "getpriority",
    "capget",
    // Signals within itself: handlers, masks, the sanitizer's alternate
    // stack, timeouts, abort.
    "rt_sigaction", "sigaction", "rt_sigprocmask", "sigprocmask",
    "rt_sigreturn", "sigreturn", "rt_sigpending", "rt_sigtimedwait",
    "rt_sigtimedwait_time64", "rt_sigsuspend", "sigaltstack", "pause",
    "alarm", "restart_syscall", "signalfd", "signalfd4",
    // Randomness for OpenSSL and c-ares's query ids; on a kernel without
    // getrandom (3.10) OpenSSL waits on /dev/random and marks that it did
    // with a one-byte shared-memory segment.
    "getrandom", "shmget", "shmat", "shmdt",
    // Ending, and reaping a thread or child of its own.
    "exit", "exit_group", "wait4", "waitid",
};

// Calls answered with ENOSYS: the C library then falls back to one whose
// arguments a filter can read.
constexpr const char* unavailable_calls[] = {"openat2", "clone3"};

// Any of these in the flags of open or openat writes, creates or truncates.
constexpr unsigned long long write_open_flags =
    O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | __O_TMPFILE;

constexpr unsigned long long namespace_flags =
    CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
    CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP;

// Socket families the phase needs: its connections and DNS, and netlink,
// by which getaddrinfo learns the addresses configured (AI_ADDRCONFIG).
constexpr int allowed_families[] = {AF_INET, AF_INET6, AF_NETLINK};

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

// Signals only to this process itself (raise, abort, its own threads).
int allow_signals_to_itself(scmp_filter_ctx filter) {
  const auto self = static_cast<scmp_datum_t>(::getpid());
  for (int number : {SCMP_SYS(kill), SCMP_SYS(tgkill),
                     SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)}) {
    if (int error = add(filter, SCMP_ACT_ALLOW, number,
                        {SCMP_A0(SCMP_CMP_EQ, self)}))
      return error;
  }
  return 0;
}

// clone for threads and plain children, never into a new namespace.
int allow_clone_without_namespaces(scmp_filter_ctx filter) {
  return add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone),
             {SCMP_A0(SCMP_CMP_MASKED_EQ, namespace_flags, 0)});
}

int allow_sockets(scmp_filter_ctx filter) {
  for (int family : allowed_families) {
    if (int error = add(filter, SCMP_ACT_ALLOW, SCMP_SYS(socket),
                        {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(
                                                  family))}))
      return error;
  }
  return 0;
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
  if (int error = allow_opening_for_reading(filter))
    return error;
  if (int error = allow_signals_to_itself(filter))
    return error;
  if (int error = allow_clone_without_namespaces(filter))
    return error;
  if (int error = allow_sockets(filter))
    return error;
  // prctl for names and the sanitizer's queries; keeping a core or a tracer
  // out stays as it was set.
  return add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prctl),
             {SCMP_A0(SCMP_CMP_NE, PR_SET_DUMPABLE)});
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
