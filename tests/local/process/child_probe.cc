// A child for the process tests. It reports on the process it runs in:
//   child_probe descriptors   one line "FD TARGET" per open descriptor
//   child_probe arguments     each argument, argv[0] included, as "[TEXT]"
//   child_probe write-once N  N bytes of byte_pattern in a single write
//   child_probe ignored-signals  the number of each signal it was started
//                                with ignored, one a line
// Where /proc is not mounted, it asks each descriptor and each signal
// itself, and names what it finds as /proc would.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "local/process/kernel_signal_action.h"
#include "tests/local/process/byte_pattern.h"

namespace {

std::string link_target(const std::string& path) {
  char target[4096];
  ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  return length < 0 ? std::string("?") : std::string(target, size_t(length));
}

// What /proc/self/fd would show for `fd`, from fstat: pipes, sockets and
// the null device, which are all the process tests hand over.
std::string described_by_fstat(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0)
    return "?";
  const std::string inode = "[" + std::to_string(status.st_ino) + "]";
  if (S_ISFIFO(status.st_mode))
    return "pipe:" + inode;
  if (S_ISSOCK(status.st_mode))
    return "socket:" + inode;
  if (S_ISCHR(status.st_mode) && status.st_rdev == ::makedev(1, 3))
    return "/dev/null";
  return "?";
}

// Without /proc: every descriptor below the limit that fstat finds.
int report_descriptors_by_fstat() {
  long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 0; fd < limit; ++fd) {
    struct stat status;
    if (::fstat(fd, &status) == 0)
      std::printf("%d %s\n", fd, described_by_fstat(fd).c_str());
  }
  return 0;
}

// Lists /proc/self/fd, leaving out the descriptor of the listing itself.
int report_descriptors() {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr)
    return report_descriptors_by_fstat();
  std::vector<int> descriptors;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(listing))
      descriptors.push_back(fd);
  }
  ::closedir(listing);
  std::sort(descriptors.begin(), descriptors.end());
  for (int fd : descriptors)
    std::printf("%d %s\n", fd,
                link_target("/proc/self/fd/" + std::to_string(fd)).c_str());
  return 0;
}

int report_arguments(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) std::printf("[%s]", argv[i]);
  return 0;
}

int write_once(const char* count_text) {
  std::string bytes =
      tests::byte_pattern(std::strtoul(count_text, nullptr, 10));
  ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
  return written == ssize_t(bytes.size()) ? 0 : 1;
}

// Without /proc: each signal's disposition from rt_sigaction itself, since
// glibc's sigaction will not report on its own two (32 and 33).
int report_ignored_signals_by_asking() {
  local::KernelSigaction action{};
  for (int signal = 1; signal <= 64; ++signal)
    if (::syscall(SYS_rt_sigaction, signal, nullptr, &action,
                  sizeof action.mask) == 0 &&
        action.handler == SIG_IGN)
      std::printf("%d\n", signal);
  return 0;
}

// Reads the kernel's SigIgn mask, which covers every signal: glibc's
// sigaction will not even report on its own two (32 and 33).
int report_ignored_signals() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr)
    return report_ignored_signals_by_asking();
  unsigned long long mask = 0;
  bool found = false;
  char line[256];
  while (!found && std::fgets(line, sizeof line, status) != nullptr)
    found = std::sscanf(line, "SigIgn: %llx", &mask) == 1;
  std::fclose(status);
  if (!found)
    return 2;
  for (int signal = 1; signal <= 64; ++signal)
    if (mask & (1ULL << (signal - 1)))
      std::printf("%d\n", signal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "descriptors")
    return report_descriptors();
  if (mode == "arguments")
    return report_arguments(argc, argv);
  if (mode == "write-once" && argc > 2)
    return write_once(argv[2]);
  if (mode == "ignored-signals")
    return report_ignored_signals();
  return 2;
}
