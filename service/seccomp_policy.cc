#include "service/seccomp_policy.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <memory>

namespace service {
namespace {

struct FilterDeleter {
  void operator()(void* filter) const { seccomp_release(filter); }
};
using Filter = std::unique_ptr<void, FilterDeleter>;

// Calls refused whatever their arguments. A name this architecture lacks is
// skipped.
constexpr const char* refused_calls[] = {
    // Running another program.
    "execve",
    "execveat",
    // Other processes: tracing, their memory, their descriptors.
    "ptrace",
    "process_vm_readv",
    "process_vm_writev",
    "kcmp",
    "pidfd_getfd",
    "pidfd_send_signal",
    "tkill",
    // Files by name: made, removed, renamed, linked, changed.
    "creat",
    "open_by_handle_at",
    "name_to_handle_at",
    "truncate",
    "mknod",
    "mknodat",
    "link",
    "linkat",
    "symlink",
    "symlinkat",
    "unlink",
    "unlinkat",
    "rename",
    "renameat",
    "renameat2",
    "mkdir",
    "mkdirat",
    "rmdir",
    "chmod",
    "fchmodat",
    "chown",
    "lchown",
    "fchownat",
    "setxattr",
    "lsetxattr",
    "removexattr",
    "lremovexattr",
    "utime",
    "utimes",
    "utimensat",
    "futimesat",
    // Mounts and the root.
    "mount",
    "umount2",
    "pivot_root",
    "chroot",
    "fsopen",
    "fsconfig",
    "fsmount",
    "fspick",
    "move_mount",
    "open_tree",
    "mount_setattr",
    // The kernel itself.
    "init_module",
    "finit_module",
    "delete_module",
    "kexec_load",
    "kexec_file_load",
    "reboot",
    "swapon",
    "swapoff",
    "bpf",
    "perf_event_open",
    "userfaultfd",
    "io_uring_setup",
    "io_uring_enter",
    "io_uring_register",
    "keyctl",
    "add_key",
    "request_key",
    "acct",
    "quotactl",
    "unshare",
    "setns",
};

// Calls answered with ENOSYS: the C library then falls back to one whose
// arguments a filter can read.
constexpr const char* unavailable_calls[] = {"openat2", "clone3"};

constexpr unsigned long long write_open_flags[] = {
    O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND, __O_TMPFILE};

constexpr unsigned long long namespace_flags[] = {
    CLONE_NEWNS,  CLONE_NEWUTS, CLONE_NEWIPC,   CLONE_NEWUSER,
    CLONE_NEWPID, CLONE_NEWNET, CLONE_NEWCGROUP};

int refuse(scmp_filter_ctx filter, int number, int error,
           std::initializer_list<scmp_arg_cmp> arguments = {}) {
  return seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(error), number,
                                static_cast<unsigned>(arguments.size()),
                                arguments.begin());
}

int refuse_named(scmp_filter_ctx filter, const char* name, int error) {
  const int number = seccomp_syscall_resolve_name(name);
  if (number == __NR_SCMP_ERROR)
    return 0;
  return refuse(filter, number, error);
}

// open and openat with any flag that writes, creates or truncates.
int refuse_opening_for_writing(scmp_filter_ctx filter) {
  for (unsigned long long flag : write_open_flags) {
    if (int error = refuse(filter, SCMP_SYS(open), EPERM,
                           {SCMP_A1(SCMP_CMP_MASKED_EQ, flag, flag)}))
      return error;
    if (int error = refuse(filter, SCMP_SYS(openat), EPERM,
                           {SCMP_A2(SCMP_CMP_MASKED_EQ, flag, flag)}))
      return error;
  }
  return 0;
}

// Signals only to this process itself (raise, abort, its own threads).
int refuse_signals_to_others(scmp_filter_ctx filter) {
  const auto self = static_cast<scmp_datum_t>(::getpid());
  for (int number : {SCMP_SYS(kill), SCMP_SYS(tgkill),
                     SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)}) {
    if (int error = refuse(filter, number, EPERM, {SCMP_A0(SCMP_CMP_NE, self)}))
      return error;
  }
  return 0;
}

// clone for threads and plain children, never into a new namespace.
int refuse_new_namespaces(scmp_filter_ctx filter) {
  for (unsigned long long flag : namespace_flags) {
    if (int error = refuse(filter, SCMP_SYS(clone), EPERM,
                           {SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)}))
      return error;
  }
  return 0;
}

int add_rules(scmp_filter_ctx filter) {
  for (const char* name : refused_calls) {
    if (int error = refuse_named(filter, name, EPERM))
      return error;
  }
  for (const char* name : unavailable_calls) {
    if (int error = refuse_named(filter, name, ENOSYS))
      return error;
  }
  if (int error = refuse_opening_for_writing(filter))
    return error;
  if (int error = refuse_signals_to_others(filter))
    return error;
  if (int error = refuse_new_namespaces(filter))
    return error;
  // Keeping a core or a tracer out stays as it was set.
  if (int error = refuse(filter, SCMP_SYS(prctl), EPERM,
                         {SCMP_A0(SCMP_CMP_EQ, PR_SET_DUMPABLE)}))
    return error;
  return refuse(filter, SCMP_SYS(socket), EPERM,
                {SCMP_A0(SCMP_CMP_EQ, AF_UNIX)});
}

}  // namespace

int install_network_child_filter() {
  Filter filter(seccomp_init(SCMP_ACT_ALLOW));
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
