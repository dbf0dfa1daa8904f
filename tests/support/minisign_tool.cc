/*
 * Drives the minisign program as a child process and hands its results back as strings read from
 * the files it wrote. Making a key pair runs the tool and then reads the pair as if it had been
 * there before; signing leaves the signature beside the signed file and returns its text. Failures
 * come back as an empty optional or string, since the tool's own messages are discarded.
 */
#include "tests/support/minisign_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace test_support {

int run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which outlives the spawn; the null pointer after them
  // ends the list.
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The actions run in the order they were added, so output must already point to /dev/null when
  // error is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  int status = 0;
  // A child ended by a signal has no exit status and gives -1, the same as one that never started.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

std::string read_whole_file(const std::string& path) {
  // A file that cannot be opened reads as empty, so callers cannot tell it from an empty one.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

bool write_whole_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::optional<MinisignKeyPair> read_minisign_key_pair(const std::string& dir,
                                                      const std::string& name) {
  MinisignKeyPair pair{dir + "/" + name + ".pub", dir + "/" + name + ".key",
                       ""};
  std::istringstream lines(read_whole_file(pair.public_key_file));
  std::string comment;
  // The first line is a comment and the second the key. A missing public key file fails here as
  // well, because its empty text has no first line.
  if (!std::getline(lines, comment) || !std::getline(lines, pair.key_line) ||
      !std::filesystem::exists(pair.secret_key_file))
    return std::nullopt;
  return pair;
}

std::optional<MinisignKeyPair> make_minisign_key_pair(const std::string& dir,
                                                      const std::string& name) {
  std::filesystem::create_directories(dir);
  // -f overwrites an earlier pair of that name, and -W makes a key without a password, so nothing
  // prompts.
  if (run_quietly({"minisign", "-G", "-f", "-W", "-p", dir + "/" + name + ".pub",
                   "-s", dir + "/" + name + ".key"}) != 0)
    return std::nullopt;
  return read_minisign_key_pair(dir, name);
}

std::string minisign_signature(const MinisignKeyPair& key,
                               const std::string& path,
                               const SignOptions& options) {
  const std::string signature_file = path + ".minisig";
  // An earlier signature goes first, so that it does not stay beside the file when this signing
  // fails.
  std::filesystem::remove(signature_file);
  std::vector<std::string> argv = {"minisign", "-S", "-s", key.secret_key_file,
                                   "-m", path, "-x", signature_file};
  if (!options.trusted_comment.empty()) {
    argv.push_back("-t");
    argv.push_back(options.trusted_comment);
  }
  if (options.legacy)
    argv.push_back("-l");
  if (run_quietly(argv) != 0)
    return "";
  return read_whole_file(signature_file);
}

}  // namespace test_support
