// The real installer, built with two signing keys and a floor on the signing
// time, in the sandbox against the local service, which serves signatures
// the minisign tool made at test time beside the client.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "local/trust/base64.h"
#include "tests/support/installer_run.h"
#include "tests/support/minisign_tool.h"

namespace {

namespace fs = std::filesystem;
using test_support::accepted_record;
using test_support::answer;
using test_support::demo_output;
using test_support::digest_of;
using test_support::download_route;
using test_support::download_target;
using test_support::Json;
using test_support::MinisignKeyPair;
using test_support::SandboxOptions;
using test_support::SandboxRun;
using test_support::serve_file;
using test_support::signature_target;
using test_support::SignOptions;
using test_support::unverified_line;

// Files of this process alone: ctest runs each test in a process of its
// own, side by side.
const std::string& state_dir() {
  // The directory is made on the first call and kept in a function-local static, so later calls in
  // this process get the same path.
  static const std::string dir = test_support::fresh_test_dir("signing");
  return dir;
}

// A pair that cannot be read becomes an empty MinisignKeyPair instead of an error here;
// SetUpTestSuite catches that by checking key_line.
MinisignKeyPair configured_key(const std::string& name) {
  return test_support::read_minisign_key_pair(SIGNING_KEY_DIR, name)
      .value_or(MinisignKeyPair{});
}

// `bytes` as a file named `name` in a directory of its own under `dir`, so
// that minisign's own trusted comment names it.
std::string file_named(const std::string& dir, const std::string& name,
                       const std::string& bytes) {
  // Several builds must carry the same file name, tallowickvrl, so each gets its own `dir`;
  // reusing one for the same name would overwrite the earlier file.
  fs::create_directories(state_dir() + "/" + dir);
  const std::string path = state_dir() + "/" + dir + "/" + name;
  test_support::write_whole_file(path, bytes);
  return path;
}

// Must stay above unlisted_bytes, which is built from it: namespace-scope variables of one file
// are initialised in the order they are written.
const std::string demo_bytes =
    test_support::read_whole_file(test_support::client_file("demo-client"));
// A client build in no digest list: what a signature alone vouches for.
const std::string unlisted_bytes =
    demo_bytes + "echo 'tallowick demo client: a signed build'\n";
// The echo appended to unlisted_bytes is the script's last command, so its line is expected after
// the whole of demo_output. That extra line tells a run of the signed build from a run of the
// listed one.
const std::string unlisted_output =
    demo_output + "tallowick demo client: a signed build\n";

// `at` must be below bytes.size(). The length stays the same and one bit changes: 'A' (0x41)
// becomes 'Q' (0x51).
std::string flip_bit(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
  return bytes;
}

// Splits text in which each line, the last one too, ends in '\n', and drops those ends. For
// "a\nb\n", `at` goes 0, 2, 4 and stops at the size, giving {"a", "b"}; empty text gives no lines.
// A '\r' would stay in its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The inverse of lines_of: it puts back the '\n' after each line, so a signature can be taken
// apart, changed in one line and rebuilt with the others byte for byte.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The signature with its (unsigned) untrusted comment grown until the whole
// file is `size` bytes.
std::string grown_to(const std::string& signature, std::size_t size) {
  std::vector<std::string> lines = lines_of(signature);
  // `size` must not be less than signature.size(), as the subtraction is unsigned. One 'x' adds
  // one byte and joined restores the line ends, so a signature of 300 bytes grown to 4096 gets
  // 3796 of them.
  lines[0] += std::string(size - signature.size(), 'x');
  return joined(lines);
}

// The signature with a bit of its Ed25519 signature of the file flipped.
std::string signature_bit_flipped(const std::string& signature) {
  std::vector<std::string> lines = lines_of(signature);
  std::string decoded = local::decode_base64(lines[1]).value_or("");
  // In minisign's format the decoded line holds 2 bytes of algorithm, 8 of key id and 64 of
  // signature, so byte 40 is inside the signature and the key id still names a trusted key. The
  // second signature, over these 64 bytes and the trusted comment, no longer fits either, which is
  // why the refusal expected is "altered" and not "does not match".
  lines[1] = local::encode_base64(flip_bit(decoded, 40));
  return joined(lines);
}

// The body travels as base64 because the scenario is JSON, whose strings cannot carry arbitrary
// bytes such as the random ones served in UntrustedClientsAreRefused.
Json signature_answer(const std::string& bytes) {
  return Json{{"status", 200}, {"body_base64", local::encode_base64(bytes)}};
}

// Takes one bare answer and wraps it in the list that a route needs. The port is the one the order
// check in TheSignatureComesFirstOverTheDownloadsConnection filters on.
Json signature_route(Json answer) {
  return Json{{"target", signature_target()},
              {"port", 80},
              {"answers", Json::array({std::move(answer)})}};
}

// Both parameters are single answers, not routes. The info record is accepted for "acme", which is
// why the tests look for the alias /usr/bin/acmevrl.
Json signing_scenario(Json download, Json signature) {
  return test_support::scenario(
      Json::array({test_support::info_route({accepted_record("acme")}),
                   signature_route(std::move(signature)),
                   download_route(Json::array({std::move(download)}))}));
}

// The signing installer in the sandbox; the client and alias paths are
// described afterwards.
SandboxRun run_signing_installer(Json scenario, std::string setup = "",
                                 std::vector<std::string> env = {}) {
  // Designated initialisers have to follow the order in which SandboxOptions declares its members.
  // Only `command` sets this run apart from one of the default installer.
  return test_support::run_installer(
      SandboxOptions{.scenario = scenario,
                     .command = {SIGNING_INSTALLER},
                     .env = std::move(env),
                     .setup = std::move(setup)});
}

// Holds the keys and client files that the tests share. They are made once before the first test
// of the process, and the tests only read them.
class Signing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Checked before any path is built: with an empty directory name the keys and clients would be
    // written to /keys, /listed and /unlisted at the root.
    ASSERT_FALSE(state_dir().empty());
    first_ = configured_key("first");
    second_ = configured_key("second");
    std::optional<MinisignKeyPair> unknown =
        test_support::make_minisign_key_pair(state_dir() + "/keys", "unknown");
    ASSERT_FALSE(first_.key_line.empty());
    ASSERT_FALSE(second_.key_line.empty());
    ASSERT_TRUE(unknown);
    // Reached only if the assertion above held, since a failed ASSERT_ returns from the function;
    // the optional is therefore never empty here.
    unknown_ = *unknown;
    // Both files bear the name tallowickvrl, which minisign writes into the trusted comment. With
    // another name a signature would be refused for the name alone, as the "another file name"
    // case shows.
    listed_ = file_named("listed", "tallowickvrl", demo_bytes);
    unlisted_ = file_named("unlisted", "tallowickvrl", unlisted_bytes);
    // listed_ has the demo client's bytes, and several cases expect it to install without a usable
    // signature. Without this check, a build that does not trust the demo client would fail in
    // those cases with a less direct message.
    ASSERT_TRUE(test_support::trusted_test_client("demo-client"));
  }

  static std::string sign(const MinisignKeyPair& key, const std::string& path,
                          const SignOptions& options = {}) {
    // An EXPECT_ is used because the ASSERT_ macros cannot stand in a function that returns a
    // value. After a failure the empty signature is still returned and the test goes on.
    std::string signature =
        test_support::minisign_signature(key, path, options);
    EXPECT_FALSE(signature.empty()) << path;
    return signature;
  }

  // Static because gtest makes a new fixture object for each test, while SetUpTestSuite runs once
  // and without an object.
  static inline MinisignKeyPair first_, second_, unknown_;
  static inline std::string listed_, unlisted_;
};

// The two answers go to signing_scenario as they are, so either can be a served body, an HTTP
// error or a dropped connection.
struct Case {
  const char* what;
  Json download;
  Json signature;
  std::string setup = "";  // run in the sandbox before the installer
};

// Covers two grounds for trust: a good signature by either configured key for a client in no
// digest list, and a listed digest when the signature is missing, broken or made by an unknown
// key.
TEST_F(Signing, TrustedClientsInstall) {
  const std::string good = sign(first_, unlisted_);
  const std::string floor = std::to_string(SIGNED_AFTER);
  std::string crlf;
  // lines_of has removed the '\n' of each line, so adding "\r\n" changes the line ends and nothing
  // else.
  for (const std::string& line : lines_of(good)) crlf += line + "\r\n";
  struct Accepted {
    Case run;
    std::string output;
    std::string client_digest;
  };
  const std::string unlisted_digest = digest_of(unlisted_);
  const std::string listed_digest = digest_of(listed_);
  // The edges here pair with UntrustedClientsAreRefused: a timestamp equal to SIGNED_AFTER and a
  // signature of 4096 bytes are accepted, while SIGNED_AFTER - 1 and 4097 bytes are refused. The
  // "download fails" case needs its setup, since the installed client can then come only from the
  // file already in place.
  const Accepted cases[] = {
      {{"good signature, client in no digest list", serve_file(unlisted_),
        signature_answer(good)},
       unlisted_output,
       unlisted_digest},
      {{"signature by the second key", serve_file(unlisted_),
        signature_answer(sign(second_, unlisted_))},
       unlisted_output,
       unlisted_digest},
      {{"signature with CRLF line ends", serve_file(unlisted_),
        signature_answer(crlf)},
       unlisted_output,
       unlisted_digest},
      {{"signed at the floor", serve_file(unlisted_),
        signature_answer(sign(first_, unlisted_,
                              {"timestamp:" + floor + "\tfile:tallowickvrl"}))},
       unlisted_output,
       unlisted_digest},
      {{"signature of 4096 bytes", serve_file(unlisted_),
        signature_answer(grown_to(good, 4096))},
       unlisted_output,
       unlisted_digest},
      {{"download fails, the earlier file is signed", answer(404, "gone"),
        signature_answer(good), test_support::place_file_unmarked(unlisted_)},
       unlisted_output,
       unlisted_digest},
      {{"listed client, signature missing", serve_file(listed_),
        answer(404, "none")},
       demo_output,
       listed_digest},
      {{"listed client, signature fails", serve_file(listed_),
        Json{{"drop", "mid_headers"}}},
       demo_output,
       listed_digest},
      {{"listed client, signature broken off mid-body", serve_file(listed_),
        Json{{"drop", "mid_body"},
             {"body_base64", local::encode_base64(sign(first_, listed_))}}},
       demo_output,
       listed_digest},
      {{"listed client, signature by another key", serve_file(listed_),
        signature_answer(sign(unknown_, listed_))},
       demo_output,
       listed_digest},
      // Approved, but for another build: the new file is read back for its
      // SHA-256, which the list trusts.
      {{"listed client, good signature of another build", serve_file(listed_),
        signature_answer(good)},
       demo_output,
       listed_digest},
  };
  for (const Accepted& c : cases) {
    SandboxRun result = run_signing_installer(
        signing_scenario(c.run.download, c.run.signature), c.run.setup);
    EXPECT_EQ(result.exit_status, 0) << c.run.what;
    EXPECT_EQ(result.stdout_bytes, "\n" + c.output) << c.run.what;
    auto entries = result.inspected_by_key();
    // Mode and digest are compared together: the file must be executable and be exactly the build
    // that the case expects, not merely one that prints the same text.
    EXPECT_EQ(entries["/usr/bin/tallowickvrl"], "file 755 " + c.client_digest)
        << c.run.what;
    EXPECT_EQ(entries["/usr/bin/acmevrl"], "link /usr/bin/tallowickvrl")
        << c.run.what;
  }
}

// Puts a foreign file in place first, then checks that a refusal gives its exact reason and leaves
// that file and the alias path untouched. The installer exits with 0 even when it refuses.
TEST_F(Signing, UntrustedClientsAreRefused) {
  // A current time keeps the "no file name" case clear of the floor, so that the missing name is
  // what gets it refused.
  const std::string now = std::to_string(std::time(nullptr));
  const std::string good = sign(first_, unlisted_);
  std::string comment_changed = good;
  // minisign adds "hashed" to the trusted comment of its prehashed signatures. The tab and six
  // letters make the 7 characters replaced, so the length stays the same. If the word were
  // missing, find would return npos and replace would throw.
  comment_changed.replace(comment_changed.find("\thashed"), 7, "\thashes");
  // The same bytes as unlisted_, so the signature fits the served file and only the name in its
  // trusted comment differs.
  const std::string other_name =
      file_named("other-name", "tallowickvrl-beta", unlisted_bytes);
  // The fixed seed gives the same 300 bytes in each run, so a failure can be repeated.
  std::mt19937 random(13);
  std::string random_bytes(300, '\0');
  for (char& byte : random_bytes) byte = static_cast<char>(random());
  const std::string flipped_client =
      file_named("flipped", "tallowickvrl", flip_bit(unlisted_bytes, 30));
  const std::string below_floor =
      "timestamp:" + std::to_string(SIGNED_AFTER - 1) + "\tfile:tallowickvrl";
  // Also the reason expected for the 4097-byte answer: a signature over the size limit counts as
  // one that never came.
  const std::string no_signature = "no signature came for it";
  const std::string altered = "its signature was altered after signing";
  const std::string mismatch = "the file does not match its signature";
  const std::string other_file = "signature made for another file name";
  const std::string too_old = "signature older than the oldest accepted";
  // The key id as minisign itself shows it, in the public key's comment.
  const std::string public_key_comment =
      lines_of(test_support::read_whole_file(unknown_.public_key_file))[0];
  // The id is the last word of the comment line: rfind finds the last space and the text after it
  // is taken, so "minisign public key 0123ABCD" would give "0123ABCD".
  const std::string unknown_key =
      "signed by key " +
      public_key_comment.substr(public_key_comment.rfind(' ') + 1) +
      ", which this installer does not trust";
  struct Refused {
    Case run;
    std::string reason;
  };
  // For "signature of other content" listed_ is signed, which has the right name, a trusted key
  // and a current timestamp, so only the content differs. In the "legacy form" entry, the empty
  // comment leaves minisign's own in place and `true` selects the old signature form.
  const Refused cases[] = {
      {{"no signature", serve_file(unlisted_), answer(404, "none")},
       no_signature},
      {{"unknown key", serve_file(unlisted_),
       signature_answer(sign(unknown_, unlisted_))},
       unknown_key},
      {{"legacy form", serve_file(unlisted_),
       signature_answer(sign(first_, unlisted_, {"", true}))},
       "its signature is in minisign's legacy form"},
      {{"a bit flipped in the client", serve_file(flipped_client),
       signature_answer(good)},
       mismatch},
      {{"a bit flipped in the signature", serve_file(unlisted_),
       signature_answer(signature_bit_flipped(good))},
       altered},
      {{"trusted comment changed after signing", serve_file(unlisted_),
       signature_answer(comment_changed)},
       altered},
      {{"another file name", serve_file(unlisted_),
       signature_answer(sign(first_, other_name))},
       other_file},
      {{"no file name", serve_file(unlisted_),
       signature_answer(sign(first_, unlisted_, {"timestamp:" + now}))},
       other_file},
      {{"timestamp below the floor", serve_file(unlisted_),
       signature_answer(sign(first_, unlisted_, {below_floor}))},
       too_old},
      {{"no timestamp", serve_file(unlisted_),
       signature_answer(sign(first_, unlisted_, {"file:tallowickvrl"}))},
       too_old},
      {{"signature of other content", serve_file(unlisted_),
       signature_answer(sign(first_, listed_))},
       mismatch},
      {{"random bytes", serve_file(unlisted_), signature_answer(random_bytes)},
       "its signature is not a minisign signature"},
      {{"signature of 4097 bytes", serve_file(unlisted_),
       signature_answer(grown_to(good, 4097))},
       no_signature},
  };
  // This script is neither listed nor signed. If the installer ran it, its "not ours" line would
  // appear in the output, which is compared in full.
  const std::string earlier =
      file_named("earlier", "tallowickvrl", "#!/bin/sh\necho not ours\n");
  for (const Refused& refused : cases) {
    const Case& c = refused.run;
    SandboxRun result =
        run_signing_installer(signing_scenario(c.download, c.signature),
                              test_support::place_file_unmarked(earlier));
    EXPECT_EQ(result.exit_status, 0) << c.what;
    EXPECT_EQ(result.stdout_bytes, "\n" + unverified_line(refused.reason))
        << c.what;
    auto entries = result.inspected_by_key();
    // Mode 644 with the earlier digest shows that the file was neither replaced by the refused
    // download nor made executable.
    EXPECT_EQ(entries["/usr/bin/tallowickvrl"],
              "file 644 " + digest_of(earlier))
        << c.what;
    EXPECT_EQ(entries["/usr/bin/acmevrl"], "absent") << c.what;
  }
}

// Where no new file can be made, a signed client already in place is still
// checked against a signature fetched for it, and run; with nothing in place
// there is nothing to check, and nothing is fetched.
TEST_F(Signing, AReadOnlyUsrBinRunsTheSignedClientInPlace) {
  struct ReadOnlyCase {
    const char* what;
    std::string setup;
    std::string output;
    std::size_t signature_requests;
  };
  // The setup installs the client, its mode and the alias itself, because the installer cannot
  // write them in this run. The second entry expects no signature request, as there is no file to
  // check.
  const ReadOnlyCase cases[] = {
      {"the signed client in place",
       "cp '" + unlisted_ + "' /usr/bin/tallowickvrl && "
       "chmod 755 /usr/bin/tallowickvrl && "
       "ln -s /usr/bin/tallowickvrl /usr/bin/acmevrl",
       unlisted_output, 1},
      {"nothing in place", "",
       unverified_line("cannot write /usr/bin: Read-only file system"), 0},
  };
  for (const ReadOnlyCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The options are filled in here because run_signing_installer has no parameter for
    // read_only_usr_bin.
    SandboxOptions options;
    options.scenario = signing_scenario(
        serve_file(unlisted_), signature_answer(sign(first_, unlisted_)));
    options.command = {SIGNING_INSTALLER};
    options.setup = c.setup;
    options.read_only_usr_bin = true;
    SandboxRun result = run_in_sandbox(options);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.stdout_bytes, "\n" + c.output);
    EXPECT_EQ(result.requests(signature_target()).size(), c.signature_requests);
    // The scenario does offer a client, so a count of 0 means that the installer did not ask for
    // one.
    EXPECT_EQ(result.requests(test_support::download_target()).size(), 0u);
  }
}

// The service withholds both the client and its signature: a signed
// earlier client in place (trusted by its signature alone, not by a
// digest) cannot be checked, so it is left as it was (still 0755) and not
// run, and the red line names the failed download; a digest-trusted one is run,
// as on a build without keys. No signature is kept between runs.
TEST_F(Signing, WithheldFilesRunOnlyAnEarlierClientThatADigestTrusts) {
  struct StaleCase {
    const char* what;
    std::string earlier;
    std::string output;
  };
  const StaleCase cases[] = {
      {"signed earlier client", unlisted_,
       "\n" + unverified_line(test_support::http_404)},
      {"digest-trusted earlier client", listed_, "\n" + demo_output},
  };
  for (const StaleCase& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxRun result = run_signing_installer(
        signing_scenario(answer(404, "none"), answer(404, "none")),
        "cp '" + c.earlier +
            "' /usr/bin/tallowickvrl && "
            "chmod 755 /usr/bin/tallowickvrl");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.stdout_bytes, c.output);
    auto entries = result.inspected_by_key();
    EXPECT_EQ(entries["/usr/bin/tallowickvrl"],
              "file 755 " + digest_of(c.earlier));
    EXPECT_EQ(result.requests(signature_target()).size(), 1u);
  }
}

// Each logged header is an array with the name first. Order and repeats are kept, so comparing two
// results checks the sequence of names but not the values.
std::vector<std::string> header_names(const Json& request) {
  std::vector<std::string> names;
  for (const Json& header : request["headers"])
    names.push_back(header[0].get<std::string>());
  return names;
}

// The signature and the client come over one connection, the signature
// first, with the same headers.
TEST_F(Signing, TheSignatureComesFirstOverTheDownloadsConnection) {
  SandboxRun result = run_signing_installer(signing_scenario(
      serve_file(unlisted_), signature_answer(sign(first_, unlisted_))));
  EXPECT_EQ(result.stdout_bytes, "\n" + unlisted_output);
  std::vector<Json> signatures = result.requests(signature_target());
  std::vector<Json> downloads =
      result.requests(test_support::download_target());
  // Fatal assertions, because the lines below index element 0 of both lists.
  ASSERT_EQ(signatures.size(), 1u);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(signatures[0]["conn"], downloads[0]["conn"]);
  EXPECT_EQ(result.connections(false), 1);
  EXPECT_EQ(header_names(signatures[0]), header_names(downloads[0]));
  std::vector<std::string> order;
  // The port test leaves out the info requests, which go to 443. value() supplies a default for
  // log entries that lack a member, so entries of other kinds are passed over.
  for (const Json& entry : result.log)
    if (entry.value("event", "") == "request" && entry.value("port", 0) == 80)
      order.push_back(entry["target"]);
  EXPECT_EQ(order, (std::vector<std::string>{signature_target(),
                                             test_support::download_target()}));
}

// Redirects are followed and the http proxy is taken, as for the download.
TEST_F(Signing, TheSignatureRequestFollowsTheDownloadsRules) {
  // Written out because signing_scenario has no place for a fourth route, the one that answers at
  // the redirect's new location.
  Json scenario = test_support::scenario(Json::array(
      {test_support::info_route({accepted_record("acme")}),
       signature_route(Json{{"redirect", "/moved/tallowickvrl.minisig"}}),
       Json{{"target", "/moved/tallowickvrl.minisig"},
            {"answers",
             Json::array({signature_answer(sign(first_, unlisted_))})}},
       download_route(Json::array({serve_file(unlisted_)}))}));
  SandboxRun result =
      run_signing_installer(scenario, "", {"http_proxy=http://127.0.0.1:3128"});
  EXPECT_EQ(result.stdout_bytes, "\n" + unlisted_output);
  const std::string origin = "http://" + test_support::service_host();
  // A proxied http request names the full URL, hence the origin before each target. The list must
  // match exactly: the signature, its redirected location, then the client, all through the proxy.
  std::vector<std::string> proxied;
  for (const Json& entry : result.log)
    if (entry.value("event", "") == "proxy")
      proxied.push_back(entry["target"]);
  EXPECT_EQ(proxied, (std::vector<std::string>{
                         origin + signature_target(),
                         origin + "/moved/tallowickvrl.minisig",
                         origin + test_support::download_target()}));
}

// Without signing keys (the installer under test has none) nothing is asked
// for beside the client.
TEST_F(Signing, WithoutKeysNoSignatureIsRequested) {
  // Runs the default installer, not SIGNING_INSTALLER. The client has to be the listed one, as
  // only its digest can vouch for it here. A good signature is on offer, so the count of 0 below
  // shows that it was not asked for.
  SandboxRun result = test_support::run_installer(signing_scenario(
      serve_file(listed_), signature_answer(sign(first_, listed_))));
  EXPECT_EQ(result.stdout_bytes, "\n" + demo_output);
  EXPECT_EQ(result.requests(signature_target()).size(), 0u);
  EXPECT_EQ(result.requests(test_support::download_target()).size(), 1u);
}

}  // namespace
