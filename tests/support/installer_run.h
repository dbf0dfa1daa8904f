// One run of the installer in the sandbox, and what it left in /usr/bin.
#pragma once

#include <string>
#include <vector>

#include "tests/support/installer_scenario.h"
#include "tests/support/sandbox_run.h"

namespace test_support {

// Where the installer puts the client, and the alias link for an alias name
// (the info record's Reseller_cmd).
inline const std::string client_path = "/usr/bin/tallowickvrl";
std::string alias_path(const std::string& reseller_cmd);

// Shell that prints one line a path: "PATH file MODE DIGEST", "PATH link
// TARGET", "PATH dir ENTRIES " or "PATH absent"; then "temporary-files N",
// how many of the download's temporary files lie beside the client path.
// Read it back with `lines_by_key` (or `SandboxRun::inspected_by_key`).
std::string describe_paths(const std::vector<std::string>& paths);

// How `describe_paths` shows the client NAME of tests/clients at a path
// with MODE; "absent" when NAME is "".
std::string client_entry(const std::string& name, const std::string& mode);
// The bytes an entry stands for: the digest of a "file MODE DIGEST", else
// the entry itself ("absent", "link TARGET", ...).
std::string content_of(const std::string& entry);
// The content of the client NAME ("" for none): its digest, or "absent".
std::string client_content(const std::string& name);

// The installer under test with these arguments, as a sandbox command.
std::vector<std::string> installer_command(
    const std::vector<std::string>& arguments = {});

// Runs `options` in the sandbox. Without a command it runs the installer
// under test; without an inspect step it describes the client path and
// /usr/bin/acmevrl afterwards (see `SandboxRun::inspected_by_key`).
SandboxRun run_installer(SandboxOptions options);
SandboxRun run_installer(Json scenario, std::string setup = "",
                         std::vector<std::string> env = {});

// Shell for a setup step: the client NAME of tests/clients at the client
// path as `cp` leaves it (its mode follows the source); nothing for "".
std::string place_client(const std::string& name);
// The same with mode 644: in place, but not (yet) made executable.
std::string place_file_unmarked(const std::string& path);

// How many requests the service got for `target`.
int request_count(const SandboxRun& run, const std::string& target);

}  // namespace test_support
