// Rotating the signing key, as a vendor does it: a client has one
// signature, so an installer refuses a client signed by a key it does not
// know. The timeline that never breaks an installer in the field:
//   1. release installers that trust both keys, while clients are still
//      signed with the old one;
//   2. once no installer that knows the old key alone is in use, sign with
//      the new key;
//   3. release installers that trust the new key alone.
// Here the three installers (old key alone, both, new key alone; no digest
// list, so a signature alone vouches for the client) run in the sandbox
// against a client signed with either key.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/support/installer_run.h"
#include "tests/support/installer_scenario.h"
#include "tests/support/minisign_tool.h"

namespace {

namespace fs = std::filesystem;
using test_support::Json;
using test_support::MinisignKeyPair;

// A client build in no digest list, and what it prints when run.
const std::string client_bytes =
    test_support::read_whole_file(test_support::client_file("demo-client")) +
    "echo 'tallowick demo client: signed after the rotation'\n";
const std::string client_output =
    test_support::demo_output +
    "tallowick demo client: signed after the rotation\n";

Json rotation_scenario(const std::string& client,
                       const std::string& signature) {
  Json scenario = test_support::install_scenario(
      "acme", {test_support::serve_file(client)});
  scenario["routes"].push_back(
      Json{{"target", test_support::signature_target()},
           {"port", 80},
           {"answers", Json::array({test_support::serve_file(signature)})}});
  return scenario;
}

struct Row {
  const char* installer_trusts;
  const char* installer;
  const char* signed_with;  // "old" or "new"
  bool installs;
};

TEST(KeyRotation, EachInstallerAgainstEachSignature) {
  const std::string state = test_support::fresh_test_dir("rotation");
  ASSERT_FALSE(state.empty());
  const auto old_key =
      test_support::read_minisign_key_pair(SIGNING_KEY_DIR, "first");
  const auto new_key =
      test_support::read_minisign_key_pair(SIGNING_KEY_DIR, "second");
  ASSERT_TRUE(old_key && new_key);

  // The same client bytes, signed once with each key, each under the name
  // the installer downloads it as.
  std::map<std::string, std::pair<std::string, std::string>> signed_client;
  // Why an installer that does not know the key refuses the client.
  std::map<std::string, std::string> refusal;
  for (const auto& [name, key] :
       {std::pair{"old", *old_key}, std::pair{"new", *new_key}}) {
    const std::string dir = state + "/" + name;
    fs::create_directories(dir);
    const std::string client = dir + "/tallowickvrl";
    ASSERT_TRUE(test_support::write_whole_file(client, client_bytes));
    const std::string signature = test_support::minisign_signature(key, client);
    ASSERT_FALSE(signature.empty());
    ASSERT_TRUE(test_support::write_whole_file(client + ".minisig", signature));
    signed_client[name] = {client, client + ".minisig"};
    // The key id as minisign shows it, at the end of the public key's
    // comment line.
    const std::string public_key =
        test_support::read_whole_file(key.public_key_file);
    const std::string comment = public_key.substr(0, public_key.find('\n'));
    refusal[name] = "signed by key " + comment.substr(comment.rfind(' ') + 1) +
                    ", which this installer does not trust";
  }
  const std::string client_digest =
      test_support::digest_of(signed_client["old"].first);

  const Row rows[] = {
      {"old key alone", ROTATION_OLD_INSTALLER, "old", true},
      {"old key alone", ROTATION_OLD_INSTALLER, "new", false},
      {"both keys", ROTATION_BOTH_INSTALLER, "old", true},
      {"both keys", ROTATION_BOTH_INSTALLER, "new", true},
      {"new key alone", ROTATION_NEW_INSTALLER, "old", false},
      {"new key alone", ROTATION_NEW_INSTALLER, "new", true},
  };
  for (const Row& row : rows) {
    const auto& [client, signature] = signed_client[row.signed_with];
    test_support::SandboxOptions options;
    options.scenario = rotation_scenario(client, signature);
    options.command = {row.installer};
    const test_support::SandboxRun run = test_support::run_installer(options);
    const std::string what =
        std::string("installer trusting the ") + row.installer_trusts +
        ", client signed with the " + row.signed_with + " key";
    EXPECT_EQ(run.exit_status, 0) << what;
    EXPECT_EQ(run.stdout_bytes,
              "\n" + (row.installs ? client_output
                                   : test_support::unverified_line(
                                         refusal[row.signed_with])))
        << what;
    EXPECT_EQ(test_support::content_of(
                  run.inspected_by_key()[test_support::client_path]),
              row.installs ? client_digest : "absent")
        << what;
    EXPECT_EQ(run.requests(test_support::signature_target()).size(), 1u)
        << what;
  }
}

}  // namespace
