#include "tests/support/sandbox_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "build_settings.h"

extern char** environ;

namespace test_support {
namespace {

constexpr const char* kSupportDir = TEST_SUPPORT_SOURCE_DIR;
constexpr const char* kBuildDir = TEST_SUPPORT_BUILD_DIR;

std::string make_dir(const std::string& prefix) {
  // The error can be ignored because mkdtemp fails when the parent is missing, and the empty
  // result reports that.
  std::error_code ignored;
  const std::string parent = std::string(kBuildDir) + "/test-state";
  std::filesystem::create_directories(parent, ignored);
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
  // writable buffer.
  if (mkdtemp(pattern.data()) == nullptr)
    return "";
  return pattern;
}

bool write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

std::vector<nlohmann::json> read_log(const std::string& path) {
  std::vector<nlohmann::json> entries;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off, a malformed line such as a half-written last one yields a
    // discarded value and is skipped, and the rest of the log still counts.
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded())
      entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> sandbox_argv(const SandboxOptions& options,
                                      const std::string& state_dir,
                                      const std::string& scenario_path) {
  std::vector<std::string> argv = options.wrapper;
  argv.insert(argv.end(), {std::string(kSupportDir) + "/sandbox", "--state",
                           state_dir, "--host", service_host(), "--ca",
                           test_ca_dir()});
  if (!scenario_path.empty())
    argv.insert(argv.end(), {"--scenario", scenario_path});
  for (const std::string& assignment : options.env)
    argv.insert(argv.end(), {"--env", assignment});
  if (!options.setup.empty())
    argv.insert(argv.end(), {"--setup", options.setup});
  if (!options.inspect.empty())
    argv.insert(argv.end(), {"--inspect", options.inspect});
  if (!options.trust_test_ca)
    argv.push_back("--no-test-ca");
  if (!options.upper_size.empty())
    argv.insert(argv.end(), {"--upper-size", options.upper_size});
  if (!options.upper_mount.empty())
    argv.insert(argv.end(), {"--upper-mount", options.upper_mount});
  if (options.read_only_usr_bin)
    argv.push_back("--read-only-usr-bin");
  argv.push_back("--");
  if (options.command.empty())
    argv.push_back(installer_under_test());
  argv.insert(argv.end(), options.command.begin(), options.command.end());
  return argv;
}

// Owns the file actions of one spawn.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  // A copy would destroy the same file actions twice.
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  void open(int fd, const std::string& path, int flags) {
    // The mode matters only for opens with O_CREAT.
    posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, 0644);
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

int wait_for(pid_t pid) {
  int status = 0;
  // A signal that arrives in this process can interrupt the wait while the child still runs, so
  // the wait is repeated.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  // This is the shell's convention: a child killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

// Runs argv with stdin from /dev/null and stdout/stderr into files; returns
// its exit status, or -1 when it could not be started.
int run_to_files(const std::vector<std::string>& argv,
                 const std::string& stdout_path,
                 const std::string& stderr_path) {
  SpawnActions actions;
  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  actions.open(STDOUT_FILENO, stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
  actions.open(STDERR_FILENO, stderr_path, O_WRONLY | O_CREAT | O_TRUNC);
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Unlike posix_spawnp, this does not search PATH, so the first word, a wrapper's included, has
  // to be a path.
  if (posix_spawn(&pid, args[0], actions.get(), nullptr, args.data(),
                  environ) != 0)
    return -1;
  return wait_for(pid);
}

}  // namespace

std::vector<nlohmann::json> SandboxRun::requests(
    std::string_view target) const {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& entry : log) {
    if (entry.value("event", "") == "request" &&
        entry.value("target", "") == target)
      found.push_back(entry);
  }
  return found;
}

std::map<std::string, std::string> SandboxRun::inspected_by_key() const {
  return lines_by_key(inspect_output);
}

std::map<std::string, std::string> lines_by_key(const std::string& text) {
  std::map<std::string, std::string> result;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Only the first space divides: "/usr/bin/x file 755 ab" gives the key "/usr/bin/x" and the
    // value "file 755 ab". A line without a space is a key with an empty value, and a repeated key
    // keeps its last line.
    std::size_t space = line.find(' ');
    result[line.substr(0, space)] =
        space == std::string::npos ? std::string() : line.substr(space + 1);
  }
  return result;
}

int SandboxRun::connections(bool tls) const {
  int count = 0;
  for (const nlohmann::json& entry : log) {
    // The default is the opposite of what is asked for, so an entry without a "tls" field counts
    // for neither kind.
    if (entry.value("event", "") == "connection" &&
        entry.value("role", "") != "proxy" && entry.value("tls", !tls) == tls)
      ++count;
  }
  return count;
}

int SandboxRun::proxy_tunnels() const {
  int tunnels = 0;
  // The comparison binds tighter than +=, so each entry adds 1 or 0.
  for (const nlohmann::json& entry : log)
    tunnels += entry.value("event", "") == "proxy" &&
               entry.value("method", "") == "CONNECT";
  return tunnels;
}

SandboxRun run_in_sandbox(const SandboxOptions& options) {
  SandboxRun run;
  run.state_dir = make_dir("");
  // On this return and the next one nothing was started, and the run's other fields keep their
  // initial values.
  if (run.state_dir.empty())
    return run;
  std::string scenario_path;
  // A null scenario writes no file, and the empty path then leaves out the --scenario option.
  if (!options.scenario.is_null()) {
    scenario_path = run.state_dir + "/scenario.json";
    if (!write_file(scenario_path, options.scenario.dump(2)))
      return run;
  }
  const std::string stdout_path = run.state_dir + "/command.stdout";
  const std::string stderr_path = run.state_dir + "/command.stderr";
  run.exit_status =
      run_to_files(sandbox_argv(options, run.state_dir, scenario_path),
                   stdout_path, stderr_path);
  run.stdout_bytes = read_file(stdout_path);
  run.stderr_bytes = read_file(stderr_path);
  // A log or inspect file that was never written reads as empty, so it shows up here as no entries
  // or no text and not as an error.
  run.log = read_log(run.state_dir + "/service.log");
  run.inspect_output = read_file(run.state_dir + "/inspect.out");
  return run;
}

std::string installer_under_test() {
  // The environment variable overrides the installer fixed at build time; set but empty, it counts
  // as unset.
  if (const char* path = std::getenv("INSTALLER_UNDER_TEST");
      path != nullptr && *path != '\0')
    return path;
  return TEST_SUPPORT_INSTALLER;
}

std::string service_host() {
  return std::string(build_settings::service_host);
}

std::string fresh_test_dir(const std::string& prefix) {
  // The dash sets the prefix apart from the random part: "keys" gives a name like keys-Ab12Cd.
  return make_dir(prefix + "-");
}

std::string test_ca_dir() {
  return std::string(kBuildDir) + "/test-ca";
}

}  // namespace test_support
