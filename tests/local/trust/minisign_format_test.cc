// The minisign reader on signatures the real minisign tool made, and on
// every way a signature file can be malformed; key ids as minisign shows
// them.
#include "local/trust/minisign_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "local/trust/base64.h"
#include "local/trust/minisign_key_id.h"
#include "tests/support/minisign_tool.h"

namespace {

namespace fs = std::filesystem;
using test_support::MinisignKeyPair;

using local::encode_base64;

// Checks the readers of base64, minisign key lines and signature files, mostly through tables of
// inputs where each failing row is reported by name or text. The MinisignFormat fixture has the
// minisign tool make a key pair and sign a small file in a new directory for each test. Its tests
// compare the readers' results with what the tool wrote, or split the signature with lines() and
// put altered parts together again. The tests outside the fixture build their input from fixed
// bytes and do not need the tool.
TEST(Base64, DecodesOnlyCanonicalPaddedText) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // Two bytes fill 16 of the 18 bits in three characters, so the last character has two spare
  // bits. In "RWQ=" they are 00; in "RWR=" they are 01, which a lax decoder would drop and read as
  // the same "Ed". Refusing it leaves one text for each byte string. Empty text is refused too,
  // not decoded to no bytes.
  const Case cases[] = {
      {"RWQ=", std::string("Ed")},
      {"RWQA", std::string("Ed\0", 3)},
      {"RQ==", std::string("E")},
      {"", std::nullopt},
      {"RWQ", std::nullopt},         // length not a multiple of four
      {"RWR=", std::nullopt},        // unused bits set
      {"RR==", std::nullopt},        // unused bits set
      {"R===", std::nullopt},        // three padding characters
      {"R=Q=", std::nullopt},        // padding inside
      {" RWQ=", std::nullopt},       // white space EVP_DecodeBlock would skip
      {"RWQ= ", std::nullopt},
      {"RW\nQ=", std::nullopt},
      {"RW-_", std::nullopt},        // the URL alphabet
      {"RWQ=RWQ=", std::nullopt},    // padding before the end
  };
  for (const Case& c : cases)
    EXPECT_EQ(local::decode_base64(c.text), c.bytes) << "'" << c.text << "'";
}

class MinisignFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a buffer it may change. dir_ is set
    // only after it succeeds, so TearDown, which runs even when SetUp fails, never acts on the
    // bare pattern.
    std::string pattern = (fs::temp_directory_path() / "minisign-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::optional<MinisignKeyPair> key =
        test_support::make_minisign_key_pair(dir_, "key");
    ASSERT_TRUE(key);
    key_ = *key;
    file_ = dir_ + "/tallowickvrl";
    ASSERT_TRUE(test_support::write_whole_file(file_, "#!/bin/sh\necho hi\n"));
    signature_ = test_support::minisign_signature(key_, file_);
    // A fatal failure here keeps the test body from running, so no test indexes into the lines of
    // an empty signature.
    ASSERT_FALSE(signature_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The signature file's lines, without their line feeds.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::size_t at = 0;
    // A final line feed adds no empty line: after it, at equals the size and the loop ends.
    // "a\nb\n" gives "a" and "b".
    while (at < signature_.size()) {
      std::size_t end = signature_.find('\n', at);
      result.push_back(signature_.substr(at, end - at));
      at = end + 1;
    }
    return result;
  }

  std::string dir_;
  MinisignKeyPair key_;
  std::string file_;
  std::string signature_;
};

TEST_F(MinisignFormat, ReadsWhatMinisignWrote) {
  std::optional<local::MinisignKey> key = local::read_minisign_key(key_.key_line);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key_id.size(), 8u);
  EXPECT_EQ(key->public_key.size(), 32u);
  std::optional<local::MinisignSignature> read =
      local::read_minisign_signature(signature_);
  ASSERT_TRUE(read);
  // The capital D matters: signatures here carry "ED", while key lines start with "Ed".
  EXPECT_EQ(read->algorithm, "ED");
  EXPECT_EQ(read->key_id, key->key_id);
  EXPECT_EQ(read->signature.size(), 64u);
  EXPECT_EQ(read->global_signature.size(), 64u);
  // The reader drops the prefix from the comment, so it is put back before comparing with the
  // third line.
  EXPECT_EQ("trusted comment: " + read->trusted_comment, lines()[2]);
}

TEST_F(MinisignFormat, KeyIdsAreTheOnesMinisignShows) {
  const std::string comment =
      test_support::read_whole_file(key_.public_key_file);
  const std::string id = std::string(local::key_line_id(key_.key_line).view());
  // The tool writes the id into the first line of its public key file, which gives an expected
  // value that does not come from the code under test.
  EXPECT_EQ(comment.substr(0, comment.find('\n')),
            "untrusted comment: minisign public key " + id);
  std::optional<local::MinisignKey> key = local::read_minisign_key(key_.key_line);
  ASSERT_TRUE(key);
  EXPECT_EQ(local::key_id_text(key->key_id).view(), id);
}

// A key line's id, at compile time, for ids whose high bytes are zero too.
TEST(MinisignKeyId, ReadsTheIdBytesOfAKeyLineAsALittleEndianNumber) {
  struct Case {
    std::string id_bytes;
    std::string text;
  };
  // The last byte is the most significant, so the id is read from the end: 0F 0E and six zeros
  // make 0E0F, shown as "E0F". Leading zeros are dropped digit by digit, but zero itself keeps one
  // "0". The explicit length of 8 is needed because a plain literal would end at its first zero
  // byte.
  const Case cases[] = {
      {std::string("\x3d\x93\xf4\xef\xe9\x9e\x0d\xe5", 8), "E50D9EE9EFF4933D"},
      {std::string("\x01\0\0\0\0\0\0\0", 8), "1"},
      {std::string("\0\0\0\0\0\0\0\x80", 8), "8000000000000000"},
      {std::string("\x0f\x0e\0\0\0\0\0\0", 8), "E0F"},
      {std::string(8, '\0'), "0"},
      {std::string(8, '\xff'), "FFFFFFFFFFFFFFFF"},
  };
  for (const Case& c : cases) {
    // A key line holds 2 + 8 + 32 = 42 bytes, which encode to 56 characters without padding. The
    // id starts at the third byte, inside the first group of four characters.
    const std::string line =
        encode_base64("Ed" + c.id_bytes + std::string(32, '\x5a'));
    EXPECT_EQ(local::key_line_id(line).view(), c.text) << line;
    EXPECT_EQ(local::key_id_text(c.id_bytes).view(), c.text);
  }
  // Fails the build, not the test run, if key_line_id can no longer be evaluated at compile time.
  static_assert(local::key_line_id("RWQ9k/Tv6Z4N5egz8vPNC5541X4RZ54vbQEaQcoLpCPRi3dUE6v+OMDN")
                    .view() == "E50D9EE9EFF4933D");
}

TEST_F(MinisignFormat, LineEndsAreLineFeedsOrCarriageReturnLineFeeds) {
  const std::vector<std::string> l = lines();
  const std::optional<local::MinisignSignature> expected =
      local::read_minisign_signature(signature_);
  ASSERT_TRUE(expected);
  // The second text also leaves out the last line feed. Equal comments show that no carriage
  // return stayed behind in the value.
  for (const std::string& text :
       {l[0] + "\r\n" + l[1] + "\r\n" + l[2] + "\r\n" + l[3] + "\r\n",
        l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3]}) {
    std::optional<local::MinisignSignature> read =
        local::read_minisign_signature(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->trusted_comment, expected->trusted_comment);
    EXPECT_EQ(read->signature, expected->signature);
    EXPECT_EQ(read->global_signature, expected->global_signature);
  }
}

TEST_F(MinisignFormat, RefusesMalformedSignatureFiles) {
  const std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 4u);
  const std::string decoded_line = local::decode_base64(l[1]).value_or("");
  const std::string decoded_global = local::decode_base64(l[3]).value_or("");
  // 2 bytes of algorithm, 8 of key id and 64 of signature. The rows that are a byte short or long
  // rely on this size.
  ASSERT_EQ(decoded_line.size(), 74u);
  auto with = [](std::string a, std::string b, std::string c,
                   std::string d) { return a + "\n" + b + "\n" + c + "\n" + d + "\n"; };
  struct Case {
    const char* what;
    std::string text;
  };
  // Signature lines of 73, 74 and 75 bytes all encode to 100 characters, so only the decoded
  // length tells them apart. With "\r\r\n", one carriage return belongs to the line end and the
  // other is left in the comment, which must be refused.
  const Case cases[] = {
      {"empty", ""},
      {"signature line only", l[1] + "\n"},
      {"no global signature", l[0] + "\n" + l[1] + "\n" + l[2] + "\n"},
      {"no untrusted comment", l[1] + "\n" + l[2] + "\n" + l[3] + "\n"},
      {"a fifth line", signature_ + "extra\n"},
      {"an empty fifth line", signature_ + "\n"},
      {"untrusted comment without its prefix",
       with("comment: x", l[1], l[2], l[3])},
      {"trusted comment without its prefix",
       with(l[0], l[1], l[2].substr(9), l[3])},
      {"lines swapped", with(l[0], l[3], l[2], l[1])},
      {"bad base64 character", with(l[0], "*" + l[1].substr(1), l[2], l[3])},
      {"signature line without padding",
       with(l[0], l[1].substr(0, l[1].size() - 1), l[2], l[3])},
      {"space after the signature line", with(l[0], l[1] + " ", l[2], l[3])},
      {"signature line a byte short",
       with(l[0], encode_base64(decoded_line.substr(0, 73)), l[2], l[3])},
      {"signature line a byte long",
       with(l[0], encode_base64(decoded_line + "x"), l[2], l[3])},
      {"global signature a byte short",
       with(l[0], l[1], l[2], encode_base64(decoded_global.substr(0, 63)))},
      {"global signature a byte long",
       with(l[0], l[1], l[2], encode_base64(decoded_global + "x"))},
      {"carriage returns alone as line ends",
       l[0] + "\r" + l[1] + "\r" + l[2] + "\r" + l[3] + "\r"},
      {"trusted comment ending in a carriage return",
       l[0] + "\n" + l[1] + "\n" + l[2] + "\r\r\n" + l[3] + "\n"},
      {"carriage return inside a line", with(l[0] + "\rx", l[1], l[2], l[3])},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(local::read_minisign_signature(c.text)) << c.what;
}

TEST(MinisignKey, RefusesAnythingButAKeyLine) {
  struct Case {
    const char* what;
    std::string line;
  };
  const std::string key_bytes = "Ed" + std::string(40, '\x07');
  // The unchanged line has to be accepted first; otherwise the refusals below could have a cause
  // other than the change in each row.
  ASSERT_TRUE(local::read_minisign_key(encode_base64(key_bytes)));
  // "ED" differs from a key's "Ed" only in case. The line feed is refused because this reader
  // takes the bare line, while the signature reader handles line ends itself.
  const Case cases[] = {
      {"empty", ""},
      {"a byte short", encode_base64(key_bytes.substr(0, 41))},
      {"a byte long", encode_base64(key_bytes + "x")},
      {"signature algorithm", encode_base64("ED" + key_bytes.substr(2))},
      {"trailing line feed", encode_base64(key_bytes) + "\n"},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(local::read_minisign_key(c.line)) << c.what;
}

}  // namespace
