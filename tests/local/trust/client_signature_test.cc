// What a signature the real minisign tool made is worth: the form, the key,
// both signatures, the trusted comment and the floor on its timestamp.
#include "local/trust/client_signature.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "local/trust/client_digests.h"
#include "local/trust/client_verification.h"
#include "local/trust/minisign_format.h"
#include "local/trust/sha256.h"
#include "tests/support/minisign_tool.h"

namespace local {

// So that a verdict that differs shows which.
void PrintTo(const ClientRejection& rejection, std::ostream* out) {
  *out << "fault " << static_cast<int>(rejection.fault) << ", errno "
       << rejection.error << ", refusal "
       << static_cast<int>(rejection.signature.refusal);
}

}  // namespace local

namespace {

namespace fs = std::filesystem;
using test_support::MinisignKeyPair;
using test_support::SignOptions;

// The current time in whole Unix seconds as decimal text, the form a timestamp: word of a trusted
// comment holds.
std::string now() { return std::to_string(std::time(nullptr)); }

// The directory, the three key pairs and the signed file are made once and shared by all tests of
// the suite through static members, so a test must leave them as it found them. Signatures are
// made per test with sign(); the rules to judge them by come from rules().
class ClientSignature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A named, writable string, because mkdtemp replaces the XXXXXX in place; afterwards it holds
    // the path of the directory that was made.
    std::string pattern =
        (fs::temp_directory_path() / "client-signature-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = new std::string(pattern);
    // All three are real key pairs, but "unknown" is left out of the configured keys below, so its
    // signatures are well formed and still come from a key the rules do not list.
    for (const char* name : {"first", "second", "unknown"}) {
      std::optional<MinisignKeyPair> key =
          test_support::make_minisign_key_pair(*dir_, name);
      ASSERT_TRUE(key) << name;
      keys_[name] = *key;
    }
    // The order matters: configured_ holds views into these strings, so key_lines_ is filled first
    // and must not be assigned to or resized while the views are in use.
    key_lines_ = {keys_["first"].key_line, keys_["second"].key_line};
    configured_ = {key_lines_[0], key_lines_[1]};
    ASSERT_TRUE(test_support::write_whole_file(client(), client_bytes));
    ASSERT_TRUE(test_support::write_whole_file(*dir_ + "/other", "other\n"));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  // The file name counts, not only the content: minisign writes it into its own trusted comment as
  // file:tallowickvrl, and the checks compare that word.
  static std::string client() { return *dir_ + "/tallowickvrl"; }

  // Signs the file on disk, by default the one holding client_bytes, with the key pair of that
  // name. The lookup uses operator[], so a misspelt name would add an empty pair instead of
  // failing here.
  static std::string sign(const std::string& key, const SignOptions& options = {},
                          const std::string& path = client()) {
    return test_support::minisign_signature(keys_[key], path, options);
  }

  // The two configured keys with an optional lowest timestamp; with no argument there is no floor,
  // and a comment without any timestamp can pass.
  static local::SigningRules rules(std::optional<std::uint64_t> floor = {}) {
    return {configured_, floor};
  }

  // The raw digest bytes, not hex, since signature_covers is given them in this form. Only
  // BLAKE2b-512 is asked for; the designated initializer leaves the other digest at its default.
  static std::string blake2b512(const std::string& bytes) {
    local::ClientDigests digests({.blake2b512 = true});
    digests.update(bytes);
    return digests.finish().blake2b512.value_or("");
  }

  // Goes through Sha256 directly rather than ClientDigests, so the digest lists in the tests do
  // not depend on the streaming class that the check itself uses.
  static std::string sha256_hex(const std::string& bytes) {
    local::Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
  }

  // Exactly what the good signatures cover. It is 22 bytes long, and tests append one space to get
  // content that no signature here covers.
  static inline const std::string client_bytes = "#!/bin/sh\necho signed\n";
  static inline std::string* dir_ = nullptr;
  static inline std::map<std::string, MinisignKeyPair> keys_;
  // The configured keys: "first" and "second".
  static inline std::vector<std::string> key_lines_;
  static inline std::vector<std::string_view> configured_;
};

TEST_F(ClientSignature, AGoodSignatureSignsTheClientAndNothingElse) {
  for (const char* key : {"first", "second"}) {
    // Approval looks at the signature alone, as no content is passed; whether it covers given
    // bytes is a second question, put to signature_covers with their BLAKE2b-512 digest.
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
  using local::SignatureRefusal;
  struct Case {
    std::string comment;
    std::optional<std::uint64_t> floor;
    std::optional<SignatureRefusal> refusal;  // nothing: approved
  };
  const auto approved = std::nullopt;
  const auto other_file = SignatureRefusal::other_file;
  const auto below_floor = SignatureRefusal::below_floor;
  // The words are separated by tabs or spaces and compared whole, so neither xfile: nor a .old
  // ending matches. The floor is inclusive: 1700000000 passes a floor of 1700000000, 1699999999
  // does not. With a floor set, a timestamp that is missing, repeated, followed by other
  // characters or too large for 64 bits (20 nines) counts as below it, even where both repeated
  // values would pass.
  const Case cases[] = {
      {"", std::nullopt, approved},  // minisign's own: timestamp, file, hashed
      {"", 1700000000, approved},
      {stamp + "\tfile:tallowickvrl\thashed", std::nullopt, approved},
      {"file:tallowickvrl", std::nullopt, approved},
      {"  file:tallowickvrl  x", std::nullopt, approved},
      {"file:other\thashed", std::nullopt, other_file},
      {stamp + "\thashed", std::nullopt, other_file},
      {"file:tallowickvrl.old", std::nullopt, other_file},
      {"xfile:tallowickvrl", std::nullopt, other_file},
      {"file:tallowickvrl", 1700000000, below_floor},  // no timestamp at all
      {"timestamp:1699999999 file:tallowickvrl", 1700000000, below_floor},
      {"timestamp:1700000000 file:tallowickvrl", 1700000000, approved},
      {"timestamp:1700000000 timestamp:1800000000 file:tallowickvrl",
       1700000000, below_floor},
      {"timestamp:17000000000x file:tallowickvrl", 1700000000, below_floor},
      {"timestamp:99999999999999999999 file:tallowickvrl", 1700000000,
       below_floor},
      // The file is checked before the floor.
      {"timestamp:1699999999 file:other", 1700000000, other_file},
  };
  for (const Case& c : cases) {
    const std::string signature = sign("first", {c.comment});
    ASSERT_FALSE(signature.empty()) << c.comment;
    local::SignatureVerdict verdict =
        local::judge_client_signature(signature, rules(c.floor));
    // The refusal is compared only for rows that expect one, since an approved verdict gives its
    // refusal field no meaning here.
    EXPECT_EQ(verdict.approved.has_value(), !c.refusal.has_value())
        << "'" << c.comment << "' floor " << c.floor.value_or(0);
    if (c.refusal) {
      EXPECT_EQ(verdict.refusal, *c.refusal)
          << "'" << c.comment << "' floor " << c.floor.value_or(0);
    }
    // The short form must agree with the full verdict on every row, so that callers can use
    // either.
    EXPECT_EQ(local::approve_client_signature(signature, rules(c.floor))
                  .has_value(),
              !c.refusal.has_value());
  }
}

TEST_F(ClientSignature, RefusedSignatures) {
  const std::string good = sign("first");
  // The search for "hashed" starts at the trusted comment, so an earlier match in the text cannot
  // be changed by mistake.
  const std::size_t comment_at = good.find("trusted comment: ");
  std::string comment_changed = good;
  // The replacement has the same length and leaves the line's form intact: only the global
  // signature, which covers the trusted comment, can give the change away.
  comment_changed.replace(good.find("hashed", comment_at), 6, "hashes");
  std::string global_flipped = good;
  // Ten characters from the end lies inside the base64 of the global signature, the last line,
  // well before its == padding and the newline. All six bits of that character count there, and
  // swapping A and B guarantees that the decoded signature really differs.
  global_flipped[good.size() - 10] =
      global_flipped[good.size() - 10] == 'A' ? 'B' : 'A';
  using local::SignatureRefusal;
  struct Case {
    const char* what;
    std::string signature;
    SignatureRefusal refusal;
  };
  // For "three lines", rfind starts at size() - 2 to step over the final newline and finds the one
  // that ends the third line; the + 1 keeps it, so just the global signature line is dropped. The
  // legacy row uses a configured key, so its form is the only ground for refusal.
  const Case cases[] = {
      {"unknown key", sign("unknown"), SignatureRefusal::unknown_key},
      {"legacy form", sign("first", {"", true}), SignatureRefusal::legacy_form},
      {"trusted comment changed", comment_changed,
       SignatureRefusal::comment_changed},
      {"global signature changed", global_flipped,
       SignatureRefusal::comment_changed},
      {"random bytes", std::string("\x9f\x01\xffminisign\n\n\n\n", 14),
       SignatureRefusal::not_minisign},
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1),
       SignatureRefusal::not_minisign},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.signature.empty()) << c.what;
    local::SignatureVerdict verdict =
        local::judge_client_signature(c.signature, rules());
    EXPECT_FALSE(verdict.approved) << c.what;
    EXPECT_EQ(verdict.refusal, c.refusal) << c.what;
    EXPECT_FALSE(local::approve_client_signature(c.signature, rules()))
        << c.what;
  }
  // The unknown key is named by the id that the signature carries: the one
  // in its key's own public key line (after the two algorithm bytes).
  std::optional<local::MinisignKey> unknown =
      local::read_minisign_key(keys_["unknown"].key_line);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(local::judge_client_signature(sign("unknown"), rules()).key_id,
            unknown->key_id);
  // The unchanged signature is still approved, so the refusals above come from the changes made to
  // it and not from the signature they started from.
  ASSERT_TRUE(local::approve_client_signature(good, rules()));
}

// Only the digests `trust` can decide by, as the check computes them.
local::ClientDigestValues digests_of(const local::ClientTrust& trust,
                                     const std::string& bytes) {
  // A digest that is not asked for stays empty in the result, so these values fit only a check
  // made with the same `trust`.
  local::ClientDigests digests(local::digests_wanted(trust));
  digests.update(bytes);
  return digests.finish();
}

// What the check of a client makes of the signature: it vouches for the
// content it signs and nothing else; a refused one passes its reason on;
// without signing keys only the digest list counts; a listed digest is
// trusted whatever the signature says.
TEST_F(ClientSignature, TheClientCheckSaysWhyTheSignatureDidNotVouch) {
  using local::ClientFault;
  using local::SignatureRefusal;
  const local::SigningRules no_keys{};
  const std::string listed_digest =
      local::sha256_of_file(client()).value_or("");
  // Guards the value_or above: without it, a failed read would put an empty entry on the list and
  // the rows would test something else.
  ASSERT_FALSE(listed_digest.empty());
  // A view of listed_digest, which therefore has to outlive the cases and the loop.
  const std::string_view listed[] = {listed_digest};
  struct Case {
    const char* what;
    local::ClientTrust trust;
    std::string content;
    std::optional<ClientFault> fault;  // nothing: trusted
    // Compared only where the fault is signature_refused; the {} in the other rows is not looked
    // at.
    SignatureRefusal refusal;
  };
  // Each trust is the digest list, the signing rules and the verdict on the signature. A default
  // verdict stands for a signature that never came: with keys configured it is refused as
  // not_fetched, without keys the fault is the unlisted digest.
  const Case cases[] = {
      {"the signed content",
       {{}, rules(), local::judge_client_signature(sign("first"), rules())},
       client_bytes, std::nullopt, {}},
      {"other content",
       {{}, rules(), local::judge_client_signature(sign("first"), rules())},
       client_bytes + " ", ClientFault::signature_refused,
       SignatureRefusal::other_content},
      {"a signature by an unknown key",
       {{}, rules(), local::judge_client_signature(sign("unknown"), rules())},
       client_bytes, ClientFault::signature_refused,
       SignatureRefusal::unknown_key},
      {"no signature", {{}, rules(), {}}, client_bytes,
       ClientFault::signature_refused, SignatureRefusal::not_fetched},
      {"no signing keys", {{}, no_keys, {}}, client_bytes,
       ClientFault::digest_not_listed, {}},
      {"listed, with a signature by an unknown key",
       {listed, rules(),
        local::judge_client_signature(sign("unknown"), rules())},
       client_bytes, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<local::ClientRejection> rejection =
        local::rejection_of(c.trust, digests_of(c.trust, c.content));
    // Fatal, because the lines below dereference c.fault, which is set only when a rejection is
    // expected.
    ASSERT_EQ(rejection.has_value(), c.fault.has_value());
    if (!rejection)
      continue;
    EXPECT_EQ(rejection->fault, *c.fault);
    if (*c.fault == ClientFault::signature_refused) {
      EXPECT_EQ(rejection->signature.refusal, c.refusal);
      // Holds for "other content" too, where the verdict passed in was approved: the rejection
      // must not carry that approval on.
      EXPECT_FALSE(rejection->signature.approved);
    }
  }
}

// A digest that could not be finished (its library failed, as ClientDigests
// then gives it) is the installer's failure, not the file's: the trusted
// build is refused as unchecked, never as unlisted or unsigned, unless the
// other digest vouches for it.
TEST_F(ClientSignature, ADigestThatCouldNotBeFinishedBlamesTheInstaller) {
  using local::ClientFault;
  const std::string listed_digest =
      local::sha256_of_file(client()).value_or("");
  ASSERT_FALSE(listed_digest.empty());
  const std::string_view listed[] = {listed_digest};
  const local::SignatureVerdict good =
      local::judge_client_signature(sign("first"), rules());
  struct Case {
    const char* what;
    local::ClientTrust trust;
    bool sha256_lost;
    bool blake2b512_lost;
    std::optional<ClientFault> fault;  // nothing: trusted
  };
  // One vouching digest is enough, so losing the other changes nothing in the last two rows. Where
  // the lost digest was the one that could have vouched, the fault is check_unfinished, even in
  // the row without a signature, which would otherwise be signature_refused.
  const Case cases[] = {
      {"listed, no signing keys, SHA-256 lost", {listed, {}, {}}, true, false,
       ClientFault::check_unfinished},
      {"listed, no signature, SHA-256 lost", {listed, rules(), {}}, true,
       false, ClientFault::check_unfinished},
      {"signed, no list, BLAKE2b-512 lost", {{}, rules(), good}, false, true,
       ClientFault::check_unfinished},
      {"listed and signed, both lost", {listed, rules(), good}, true, true,
       ClientFault::check_unfinished},
      {"listed and signed, BLAKE2b-512 lost", {listed, rules(), good}, false,
       true, std::nullopt},
      {"listed and signed, SHA-256 lost", {listed, rules(), good}, true, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The real digests are computed first and then taken away, leaving the values as a failure in
    // the library would.
    local::ClientDigestValues values = digests_of(c.trust, client_bytes);
    if (c.sha256_lost)
      values.sha256_hex.clear();
    if (c.blake2b512_lost)
      values.blake2b512.reset();
    // This flag is what tells a lost digest from one that was never asked for; both leave the same
    // empty field.
    values.unfinished = c.sha256_lost || c.blake2b512_lost;
    std::optional<local::ClientRejection> rejection =
        local::rejection_of(c.trust, values);
    ASSERT_EQ(rejection.has_value(), c.fault.has_value());
    if (rejection) {
      EXPECT_EQ(rejection->fault, *c.fault);
    }
  }
}

// The download check decides as the full check of both digests would, and
// reads the new file back (for SHA-256) only when an approved signature does
// not cover the body and the digest list may still trust it.
TEST_F(ClientSignature, TheDownloadCheckReadsBackOnlyWhereTheListCanDecide) {
  const std::string other = client_bytes + " ";
  // The digest of some other text, so that a list can have an entry and still not match the
  // content.
  const std::string unlisted_digest = sha256_hex("not a client");
  const local::SignatureVerdict approved =
      local::judge_client_signature(sign("first"), rules());
  ASSERT_TRUE(approved.approved);
  // What the digest list holds relative to the row's own content: its digest, only a different
  // one, or nothing.
  enum class List { with_content, without_content, empty };
  struct Case {
    const char* what;
    List list;
    local::SignatureVerdict signature;
    std::string content;  // `client_bytes` is what the signature covers
    bool trusted;
    bool read_back;
  };
  // With an approved signature, the list is consulted only after the signature fails to cover the
  // body, and that takes a second read. Without one, "listed, no signature" is trusted with no
  // read back, so SHA-256 must have been computed as the body came in. An empty list can trust
  // nothing, so the last row is refused without reading.
  const Case cases[] = {
      {"listed, covered", List::with_content, approved, client_bytes, true,
       false},
      {"listed, not covered", List::with_content, approved, other, true, true},
      {"not listed, covered", List::without_content, approved, client_bytes,
       true, false},
      {"not listed, not covered", List::without_content, approved, other,
       false, true},
      {"listed, no signature", List::with_content, {}, other, true, false},
      {"not listed, no signature", List::without_content, {}, other, false,
       false},
      {"empty list, covered", List::empty, approved, client_bytes, true, false},
      {"empty list, not covered", List::empty, approved, other, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken from this row's content, so "listed" is true of `other` as well. The list holds only a
    // view of it, and the string lives until the end of the iteration.
    const std::string content_digest = sha256_hex(c.content);
    std::vector<std::string_view> list;
    if (c.list == List::with_content)
      list.push_back(content_digest);
    if (c.list == List::without_content)
      list.push_back(unlisted_digest);
    // The check reports through this object: after passes(), the reason for a refusal is in
    // state.rejection, so it must outlive the check.
    local::DownloadTrust state;
    state.trust = {list, rules(), c.signature};

    // The verdict of both digests over the whole content.
    local::ClientDigests both({.sha256 = true, .blake2b512 = true});
    both.update(c.content);
    const std::optional<local::ClientRejection> expected =
        local::rejection_of(state.trust, both.finish());
    // Ties the table to rejection_of before the download check runs; a wrong `trusted` entry fails
    // here and not further down.
    ASSERT_EQ(!expected.has_value(), c.trusted);

    service::ContentCheck check = local::trusted_content_check(state);
    // Two pieces, so the digest has to carry over from one call to the next.
    check.consume(std::string_view(c.content).substr(0, 5));
    check.consume(std::string_view(c.content).substr(5));
    std::size_t read_back = 0;
    // Plays the new file being read back: it hands out the content in pieces of four bytes, the
    // last one shorter (22 bytes make five pieces of four and one of two), and returns true for a
    // complete read.
    const bool passed =
        check.passes([&](const std::function<void(std::string_view)>& sink) {
          for (std::size_t at = 0; at < c.content.size(); at += 4)
            sink(std::string_view(c.content).substr(at, 4));
          // Adds up rather than sets a flag, so a second read of the file would give twice the
          // size and fail the comparison below.
          read_back += c.content.size();
          return true;
        });
    EXPECT_EQ(passed, c.trusted);
    // Compares the whole rejection, not just its presence; for trusted content both sides are
    // empty.
    EXPECT_EQ(state.rejection, expected);
    EXPECT_EQ(read_back, c.read_back ? c.content.size() : 0);
  }
}

// Where the new file cannot be read back, the body is refused as unreadable.
TEST_F(ClientSignature, ABodyThatCannotBeReadBackIsUnreadable) {
  // The list needs an entry, though not a matching one: with an empty list the body would be
  // refused without the read that this test makes fail.
  const std::string unlisted_digest = sha256_hex("not a client");
  const std::string_view list[] = {unlisted_digest};
  local::DownloadTrust state;
  state.trust = {list, rules(),
                 local::judge_client_signature(sign("first"), rules())};
  service::ContentCheck check = local::trusted_content_check(state);
  // The extra space takes the body out of the approved signature's cover, which leaves the
  // decision to the list and so to the read back.
  check.consume(client_bytes + " ");
  EXPECT_FALSE(check.passes([](const std::function<void(std::string_view)>&) {
    // The reader reports failure by returning false with the reason in errno, and the check is
    // expected to copy that error into the rejection.
    errno = EIO;
    return false;
  }));
  // The signature part is expected to be empty although an approved verdict was passed in. The
  // extra parentheses keep the macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ(state.rejection, (local::ClientRejection{
                                 local::ClientFault::unreadable, EIO, {}, {}}));
}

}  // namespace
