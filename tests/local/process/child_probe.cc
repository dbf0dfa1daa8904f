// A child for the process tests. It reports on the process it runs in:
//   child_probe descriptors   one line "FD TARGET" per open descriptor
//   child_probe arguments     each argument, argv[0] included, as "[TEXT]"
//   child_probe write-once N  N bytes of byte_pattern in a single write
//   child_probe ignored-signals  the number of each signal it was started
//                                with ignored, one a line
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/local/process/byte_pattern.h"

namespace {

std::string link_target(const std::string& path) {
  char target[4096];
  ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  return length < 0 ? std::string("?") : std::string(target, size_t(length));
}

// Lists /proc/self/fd, leaving out the descriptor of the listing itself.
int report_descriptors() {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr)
    return 2;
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

// Reads the kernel's SigIgn mask, which covers every signal: glibc's
// sigaction will not even report on its own two (32 and 33).
int report_ignored_signals() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr)
    return 2;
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
