// Running a command (by default the installer under test) inside the test
// sandbox, with the local service answering from a scenario, and collecting
// what happened: exit status, both output streams, the service's log.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct SandboxOptions {
  nlohmann::json scenario = nullptr;   // null: no service
  std::vector<std::string> command{};  // argv; empty: the installer under test
  std::vector<std::string> env{};      // "NAME=VALUE", set for the command
  std::string setup{};                 // shell run inside before the command
  std::string inspect{};      // shell run inside after; see inspect_output
  bool trust_test_ca = true;  // the system bundle trusts the test CA
  std::string upper_size{};   // "": /usr/bin changes on disk; else tmpfs size
  // The upper layer on what `mount UPPER_MOUNT DIR` mounts ("-t ramfs
  // ramfs", "-o loop IMAGE"); "": as upper_size says.
  std::string upper_mount{};
  bool read_only_usr_bin = false;
  // A command the sandbox itself runs under (its argv first), e.g. unshare
  // --user --map-root-user: a sandbox in a user namespace that maps root
  // alone.
  std::vector<std::string> wrapper{};
};

struct SandboxRun {
  int exit_status = -1;      // 128+signal when killed; -1: sandbox not run
  std::string stdout_bytes;  // exactly what the command wrote to stdout
  std::string stderr_bytes;
  std::vector<nlohmann::json> log;  // service.log entries, in order
  std::string inspect_output;
  std::string state_dir;  // kept after the run, for debugging

  // The request events whose target is exactly `target`.
  std::vector<nlohmann::json> requests(std::string_view target) const;
  // The number of connections accepted on the TLS (true) or plain HTTP
  // (false) port; proxy connections are not counted.
  int connections(bool tls) const;
  // The number of CONNECT tunnels the local proxy was asked for.
  int proxy_tunnels() const;
  // The lines of `inspect_output`, each "KEY REST", as KEY -> REST.
  std::map<std::string, std::string> inspected_by_key() const;
};

SandboxRun run_in_sandbox(const SandboxOptions& options);

// The lines of `text`, each "KEY REST", as KEY -> REST.
std::map<std::string, std::string> lines_by_key(const std::string& text);

// $INSTALLER_UNDER_TEST if set, else the installer this build tree makes
// for the tests: it trusts every client under tests/clients.
std::string installer_under_test();
// The service host compiled into the installer.
std::string service_host();
// A fresh directory PREFIX-XXXXXX under the build tree's test state, for
// files a test makes before a run (the sandbox reads them where they are);
// "" when it cannot be made.
std::string fresh_test_dir(const std::string& prefix);
// The directory holding the test CA (ca.pem, other-ca.pem, server.pem...).
std::string test_ca_dir();

}  // namespace test_support
