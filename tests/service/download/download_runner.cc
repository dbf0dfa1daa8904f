// Downloads one URL to one path through downloadFile, for bench/download.
//
//   download_runner URL PATH [SHA256_HEX]
//
// With a digest, the download must match it (computed as the bytes stream
// in). Prints "ok" or "failed", the wall time of the call and the peak
// resident memory of the process; exits 0 only when the download succeeded.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "local/trust/sha256.h"
#include "service/download/download.h"

namespace {

// Every request of these tests is made in this process.
service::InProcessRequests in_process;

std::string peak_resident_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:"))
      return line.substr(line.find_first_not_of(" \t", 6));
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4)
    return 2;
  const std::string url = argv[1];
  const std::string path = argv[2];
  std::optional<std::string> expected;
  if (argc == 4)
    expected = argv[3];

  local::Sha256 digest;
  service::ContentCheck check{
      [&digest](std::string_view piece) { digest.update(piece); },
      [&digest, &expected](const service::ContentReader&) {
        return digest.hex_digest() == *expected;
      }};

  auto start = std::chrono::steady_clock::now();
  bool done =
      service::download_file(in_process, url, path, expected ? &check : nullptr).ok();
  std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  std::printf("%s %.1f ms, peak resident: %s\n", done ? "ok" : "failed",
              elapsed.count(), peak_resident_memory().c_str());
  return done ? 0 : 1;
}
