// Keys and signatures made by the real minisign tool, for tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct MinisignKeyPair {
  std::string public_key_file;
  std::string secret_key_file;  // without a password
  std::string key_line;         // the public key file's base64 line
};

// A new key pair in `dir` (made if missing), files `name`.pub and
// `name`.key; nothing when minisign fails.
std::optional<MinisignKeyPair> make_minisign_key_pair(const std::string& dir,
                                                      const std::string& name);
// The key pair whose files are already there.
std::optional<MinisignKeyPair> read_minisign_key_pair(const std::string& dir,
                                                      const std::string& name);

struct SignOptions {
  std::string trusted_comment;  // empty: minisign's own
  bool legacy = false;          // the legacy form, over the whole file
};

// The text of the signature that `key` makes of the file at `path` (the
// file name counts: minisign's own trusted comment names it); empty when
// minisign fails.
std::string minisign_signature(const MinisignKeyPair& key,
                               const std::string& path,
                               const SignOptions& options = {});

// Runs `argv` with standard output and error going to /dev/null; its exit
// status, or -1.
int run_quietly(const std::vector<std::string>& argv);

std::string read_whole_file(const std::string& path);
bool write_whole_file(const std::string& path, const std::string& content);

}  // namespace test_support
