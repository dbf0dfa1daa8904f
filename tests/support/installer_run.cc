/*
 * Builds shell text that places a client before a sandboxed run and describes paths after it, and
 * starts that run. The description script prints a regular file in the same form that client_entry
 * computes from a file on the host, so expected and actual state compare as plain strings. Both
 * forms of run_installer end in run_in_sandbox, after an empty command or inspect step has been
 * given its default.
 */
#include "tests/support/installer_run.h"

#include <utility>

namespace test_support {
namespace {

// The link test comes first because -d and -f follow links: a link to a file would otherwise show
// as the file. A dangling link fails -e too, and would show as absent.
const char* const describe_each_path = R"sh(
for p in "$@"; do
  if [ -L "$p" ]; then echo "$p link $(readlink "$p")"
  elif [ -d "$p" ]; then echo "$p dir $(ls -A "$p" | tr '\n' ' ')"
  elif [ -f "$p" ]; then echo "$p file $(stat -c %a "$p") $(sha256sum < "$p" | cut -c1-64)"
  elif [ -e "$p" ]; then echo "$p other"
  else echo "$p absent"; fi
done
echo "temporary-files $(ls -A /usr/bin | grep -c '^\.tallowickvrl\.part-')"
)sh";

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds \'
// and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& word) {
  std::string text = "'";
  for (char c : word)
    text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

}  // namespace

std::string alias_path(const std::string& reseller_cmd) {
  return "/usr/bin/" + reseller_cmd + "vrl";
}

std::string describe_paths(const std::vector<std::string>& paths) {
  // The paths become the script's positional parameters, which its loop reads as "$@".
  std::string script = "set --";
  for (const std::string& path : paths) script += " " + quoted(path);
  return script + "\n" + describe_each_path;
}

std::string client_entry(const std::string& name, const std::string& mode) {
  if (name.empty())
    return "absent";
  return "file " + mode + " " + digest_of(client_file(name));
}

std::string content_of(const std::string& entry) {
  if (entry.starts_with("file ")) {
    // The search starts after "file ", so it finds the space behind the mode: "file 755 ab12"
    // gives position 8 and the digest "ab12".
    const std::size_t digest = entry.find(' ', 5);
    return digest == std::string::npos ? entry : entry.substr(digest + 1);
  }
  return entry;
}

std::string client_content(const std::string& name) {
  return name.empty() ? "absent" : digest_of(client_file(name));
}

std::vector<std::string> installer_command(
    const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {installer_under_test()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

SandboxRun run_installer(SandboxOptions options) {
  if (options.command.empty())
    options.command = installer_command();
  if (options.inspect.empty())
    options.inspect = describe_paths({client_path, alias_path("acme")});
  return run_in_sandbox(options);
}

SandboxRun run_installer(Json scenario, std::string setup,
                         std::vector<std::string> env) {
  SandboxOptions options;
  options.scenario = std::move(scenario);
  options.setup = std::move(setup);
  options.env = std::move(env);
  return run_installer(std::move(options));
}

std::string place_client(const std::string& name) {
  if (name.empty())
    return "";
  return "cp " + quoted(client_file(name)) + " " + client_path + "\n";
}

std::string place_file_unmarked(const std::string& path) {
  return "cp " + quoted(path) + " " + client_path + " && chmod 644 " +
         client_path + "\n";
}

int request_count(const SandboxRun& run, const std::string& target) {
  return static_cast<int>(run.requests(target).size());
}

}  // namespace test_support
