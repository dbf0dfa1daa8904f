// What a signature the real minisign tool made is worth: the form, the key,
// both signatures, the trusted comment and the floor on its timestamp.
#include "local/trust/client_signature.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "local/trust/client_digests.h"
#include "tests/support/minisign_tool.h"

namespace {

namespace fs = std::filesystem;
using test_support::MinisignKeyPair;
using test_support::SignOptions;

std::string now() { return std::to_string(std::time(nullptr)); }

class ClientSignature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern =
        (fs::temp_directory_path() / "client-signature-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = new std::string(pattern);
    for (const char* name : {"first", "second", "unknown"}) {
      std::optional<MinisignKeyPair> key =
          test_support::make_minisign_key_pair(*dir_, name);
      ASSERT_TRUE(key) << name;
      keys_[name] = *key;
    }
    key_lines_ = {keys_["first"].key_line, keys_["second"].key_line};
    configured_ = {key_lines_[0], key_lines_[1]};
    ASSERT_TRUE(test_support::write_whole_file(client(), client_bytes));
    ASSERT_TRUE(test_support::write_whole_file(*dir_ + "/other", "other\n"));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  static std::string client() { return *dir_ + "/tallowickvrl"; }

  static std::string sign(const std::string& key, const SignOptions& options = {},
                          const std::string& path = client()) {
    return test_support::minisign_signature(keys_[key], path, options);
  }

  static local::SigningRules rules(std::optional<std::uint64_t> floor = {}) {
    return {configured_, floor};
  }

  static std::string blake2b512(const std::string& bytes) {
    local::ClientDigests digests(true);
    digests.update(bytes);
    return digests.finish().blake2b512.value_or("");
  }

  static inline const std::string client_bytes = "#!/bin/sh\necho signed\n";
  static inline std::string* dir_ = nullptr;
  static inline std::map<std::string, MinisignKeyPair> keys_;
  // The configured keys: "first" and "second".
  static inline std::vector<std::string> key_lines_;
  static inline std::vector<std::string_view> configured_;
};

TEST_F(ClientSignature, AGoodSignatureSignsTheClientAndNothingElse) {
  for (const char* key : {"first", "second"}) {
    std::optional<local::ApprovedSignature> approved =
        local::approve_client_signature(sign(key), rules());
    ASSERT_TRUE(approved) << key;
    EXPECT_TRUE(local::signature_covers(*approved, blake2b512(client_bytes)))
        << key;
    EXPECT_FALSE(
        local::signature_covers(*approved, blake2b512(client_bytes + " ")))
        << key;
  }
}

TEST_F(ClientSignature, WhatTheTrustedCommentMustHold) {
  const std::string stamp = "timestamp:" + now();
  struct Case {
    std::string comment;
    std::optional<std::uint64_t> floor;
    bool approved;
  };
  const Case cases[] = {
      {"", std::nullopt, true},  // minisign's own: timestamp, file, hashed
      {"", 1700000000, true},
      {stamp + "\tfile:tallowickvrl\thashed", std::nullopt, true},
      {"file:tallowickvrl", std::nullopt, true},
      {"  file:tallowickvrl  x", std::nullopt, true},
      {"file:other\thashed", std::nullopt, false},
      {stamp + "\thashed", std::nullopt, false},
      {"file:tallowickvrl.old", std::nullopt, false},
      {"xfile:tallowickvrl", std::nullopt, false},
      {"file:tallowickvrl", 1700000000, false},  // no timestamp at all
      {"timestamp:1699999999 file:tallowickvrl", 1700000000, false},
      {"timestamp:1700000000 file:tallowickvrl", 1700000000, true},
      {"timestamp:1700000000 timestamp:1800000000 file:tallowickvrl",
       1700000000, false},
      {"timestamp:17000000000x file:tallowickvrl", 1700000000, false},
      {"timestamp:99999999999999999999 file:tallowickvrl", 1700000000, false},
  };
  for (const Case& c : cases) {
    const std::string signature = sign("first", {c.comment});
    ASSERT_FALSE(signature.empty()) << c.comment;
    EXPECT_EQ(local::approve_client_signature(signature, rules(c.floor))
                  .has_value(),
              c.approved)
        << "'" << c.comment << "' floor " << c.floor.value_or(0);
  }
}

TEST_F(ClientSignature, RefusedSignatures) {
  const std::string good = sign("first");
  const std::size_t comment_at = good.find("trusted comment: ");
  std::string comment_changed = good;
  comment_changed.replace(good.find("hashed", comment_at), 6, "hashes");
  std::string global_flipped = good;
  global_flipped[good.size() - 10] =
      global_flipped[good.size() - 10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string signature;
  };
  const Case cases[] = {
      {"unknown key", sign("unknown")},
      {"legacy form", sign("first", {"", true})},
      {"trusted comment changed", comment_changed},
      {"global signature changed", global_flipped},
      {"random bytes", std::string("\x9f\x01\xffminisign\n\n\n\n", 14)},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.signature.empty()) << c.what;
    EXPECT_FALSE(local::approve_client_signature(c.signature, rules()))
        << c.what;
  }
  ASSERT_TRUE(local::approve_client_signature(good, rules()));
}

}  // namespace
