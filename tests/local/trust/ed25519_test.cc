// Ed25519 verdicts on the cases where verifiers part: keys and R of small
// order in every encoding, keys of mixed order, S beyond the group's order.
// The rows are bench/ed25519-differential/edge_cases.py's (each signature
// made to satisfy the verification equation [S]B = R + [k]A unless its row
// says otherwise), and each verdict is the one libsodium's
// crypto_sign_verify_detached, which minisign uses, gives for it; libcrypto's
// EVP_DigestVerify alone accepts every row of small order.
#include "local/trust/ed25519.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Turns each pair of hex digits into one byte, so "913f" gives 0x91 and 0x3f. The result may hold
// zero bytes, which std::string keeps because it carries its own length. A pair that does not
// start with a hex digit makes std::stoi throw, which fails the test.
std::string from_hex(std::string_view hex) {
  std::string bytes;
  // Comparing i + 1 with the size, and not i with the size less one, keeps an empty string from
  // wrapping around to a huge bound. An odd last digit would be dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

// One case, with its byte strings in hex. The two halves of the signature are kept apart so that a
// row shows which of them is unusual; the test joins them again as R then S, 64 bytes in all.
struct Row {
  const char* what;
  // The 32-byte encoded point A. In the small-order rows the label gives the key's first two bytes
  // and its last: "c7177a.." begins c7 17 and ends 7a. The top bit of the last byte is the sign of
  // x, so those fourteen keys form seven pairs that differ in that bit alone, such as 7a and fa.
  const char* key;
  const char* message;
  // The encoded point R. In the rows where R is the identity or of small order, the equation holds
  // and S is in range, so only a check of R itself can refuse them. The rows for torsion points 0
  // to 7 share one key, which leaves R as the reason for the verdict.
  const char* r;
  // The scalar S, least significant byte first. The first three rows differ only here: adding a
  // multiple of L, the order of B, leaves [S]B unchanged, so only a range check can refuse the
  // sum. L's top byte is 0x10, so the last byte goes from 0c to 1c for S + L and to fc for S + 15
  // L. Since 1c still has its top three bits clear, testing those bits alone would let S + L
  // through; S has to be compared with L in full.
  const char* s;
  // True in three rows: the signature as made and the two of mixed order whose equation holds.
  // Refusing every key of mixed order would therefore fail the test. The last row is the opposite
  // case: its equation holds only once both sides are multiplied by the cofactor 8, so a verifier
  // that does so would wrongly accept it.
  bool verifies;
};

// The first row has to remain a signature that verifies, because the bit-flipping test below takes
// rows[0] as its good one. Other rows may stand in any order.
const Row rows[] = {
    {"a signature as made",
     "f2b45882b02f1fac241da240eff2b340bcb31dd9f42c085dbba7024e72ec8fac",
     "6e6f6e2d63616e6f6e6963616c2053",
     "913f9896aba292d795f39a9af9351c5c7e858ca40845526c3bbf5d381f031786",
     "fcd9e7de60f8b65265a000543c704028d309a7f5000f6a87a0656a8a0f20e70c", true},
    {"S + L",
     "f2b45882b02f1fac241da240eff2b340bcb31dd9f42c085dbba7024e72ec8fac",
     "6e6f6e2d63616e6f6e6963616c2053",
     "913f9896aba292d795f39a9af9351c5c7e858ca40845526c3bbf5d381f031786",
     "e9addd3b7b5bc9aa3b3df8f61a6a1f3dd309a7f5000f6a87a0656a8a0f20e71c", false},
    {"S + 15 L",
     "f2b45882b02f1fac241da240eff2b340bcb31dd9f42c085dbba7024e72ec8fac",
     "6e6f6e2d63616e6f6e6963616c2053",
     "913f9896aba292d795f39a9af9351c5c7e858ca40845526c3bbf5d381f031786",
     "df444f51ecc6ca7bf4d082e047145161d409a7f5000f6a87a0656a8a0f20e7fc", false},
    {"key of small order, 010000..",
     "0100000000000000000000000000000000000000000000000000000000000000",
     "736d616c6c2d6f72646572206b657920302f3133",
     "9d6de62850cbe584378d8333d83c250e337f0b0c63c3cfc1e382746f959d8b79",
     "6bad39f4c2aaed1a8a27e534ce4aa7426078fe43c27a88b4ada9dd74d20a2104", false},
    {"key of small order, 010080..",
     "0100000000000000000000000000000000000000000000000000000000000080",
     "736d616c6c2d6f72646572206b657920302f3137",
     "3e9b09d8f84dfcc9f8301d23e79ca9718542ad08e01a954e232d31ed8bd4347f",
     "ec25294a0102016c9e45bf9fcd7bc5036e3c2e972bed6264cf29988e0b4f8a0e", false},
    {"key of small order, eeff7f..",
     "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     "736d616c6c2d6f72646572206b657920302f30",
     "54d048b1d1b4960a731891df3b0dede41b098aaad5f6d90c6d2d46ee582de1f4",
     "a676e65e34328987dd93539a31e9c2b5dd66a5bd642f743cd11c6f643ae8e20a", false},
    {"key of small order, eeffff..",
     "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "736d616c6c2d6f72646572206b657920302f32",
     "6a4f841a4764ef92110f945390ccc2047da88988f78deeceddec77874bd01a69",
     "5a1862d24b77fe0050ade3f673512d0695ee17f8fd13d8972f0392c057c1070a", false},
    {"key of small order, c7177a..",
     "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
     "736d616c6c2d6f72646572206b657920312f3136",
     "7143ba3e73165adfe3f09acfd6b287e71ea3adc05a03ef25a5a1fdeca162a4a5",
     "20e9f4bdc1163d4b27a96135dcca2e6a1ab405cc295e1e9e307c739dd06c4904", false},
    {"key of small order, 000080..",
     "0000000000000000000000000000000000000000000000000000000000000080",
     "736d616c6c2d6f72646572206b657920322f32",
     "29b41a1f5f682203bc357296a440ee0f9a1ddb3629b034feb96f92346f28cd01",
     "43baf0046e802c3aeaf24a0e5cee014c74e4f2421a05779b2f7b9b77ff365802", false},
    {"key of small order, edffff..",
     "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "736d616c6c2d6f72646572206b657920322f32",
     "0eb35913b037c7de59a3eef159e0c367c960e09aed39378f8c5fd3baabf60b7a",
     "5e9df5b1c0a2dbd0a3775bdf7ac22e5bc2d7ad131a63268dcc463ae8b7715d00", false},
    {"key of small order, 26e805..",
     "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
     "736d616c6c2d6f72646572206b657920332f37",
     "01c1ca21ab0bc0d77811315d0a3215b159db3c0b537e7d5670146f4008647b5d",
     "77b90928a9b1aa00ec0533e2f010397cba97449634c0f457ccac62fa6e094a01", false},
    {"key of small order, ecff7f..",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     "736d616c6c2d6f72646572206b657920342f3130",
     "f820881a04ca0a88d69804eec0f7854d5b6e59be8ddf223b7211faf5570c860c",
     "99e85d39fb4f828000d2767981c89ae4ae3d3111eb500376915c51d1c6f7b30b", false},
    {"key of small order, ecffff..",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "736d616c6c2d6f72646572206b657920342f30",
     "ceb5ccd29e6133cb4b94c41c4b12ef315c5ccfba8329e00694c5dcde3ec26b9e",
     "1138f595013df0a171d9140bf6c8a0b68be4cdc14e012ad1de42ff10a1106d04", false},
    {"key of small order, 26e885..",
     "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
     "736d616c6c2d6f72646572206b657920352f34",
     "45e01ecda413ea1168aebdb38d689d17bce102497db317526773467ea967fc8a",
     "ab2202d2721ff973b9ee20a0226c3e9b8dd9585257c295b5a899c33de8452007", false},
    {"key of small order, 000000..",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "736d616c6c2d6f72646572206b657920362f38",
     "75646a5fe0455420c8b06cfaabb43ae29750564a7494031bd5b9ff3252e67e70",
     "4f745a0693a7266ce869ced1f4cab8635bff219399ae9fd33f26b3fa1198bc04", false},
    {"key of small order, edff7f..",
     "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     "736d616c6c2d6f72646572206b657920362f36",
     "c7352591c57d49da7e6da0e2be8ea070ffdd0aeeeec9e40b5d9ba81e96da8ce6",
     "af233a9ba15cfce4cda0d35435f190f788ebf7fc94e8044df03287ef233a2d02", false},
    {"key of small order, c717fa..",
     "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
     "736d616c6c2d6f72646572206b657920372f3138",
     "d60d595705625ee1cce71aaf209f0dd4164b53ca5e2b25da4c40c5a920b5e651",
     "3ffb215b4ec0ec4aa197ded9e2d52645bf1dc65dc409da51c216a98be4512100", false},
    {"R the identity, key of prime order",
     "f2b45882b02f1fac241da240eff2b340bcb31dd9f42c085dbba7024e72ec8fac",
     "6964656e746974792052",
     "0100000000000000000000000000000000000000000000000000000000000000",
     "6b51d6a93f18ffa1dc51544d7ca98403ecdcc4c5696b3631957239a57a52970a", false},
    {"R of small order (torsion point 0), key of mixed order",
     "5749108ce99c054b9045f2f52b13180db75fe95f5a40f1ebc50f5b33943266c0",
     "746f7273696f6e205220302f34",
     "0100000000000000000000000000000000000000000000000000000000000000",
     "af166bbd742ce6ef7d9fd1e2d29aea76e9c2e16139eb0ae405294189f3a1400c", false},
    {"R of small order (torsion point 1), key of mixed order",
     "5749108ce99c054b9045f2f52b13180db75fe95f5a40f1ebc50f5b33943266c0",
     "746f7273696f6e205220312f3130",
     "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
     "3bfa49f7be34e69c73c8d009d40ff72b707a8312b952d9ad7799b82027e3b30b", false},
    {"R of small order (torsion point 2), key of mixed order",
     "5749108ce99c054b9045f2f52b13180db75fe95f5a40f1ebc50f5b33943266c0",
     "746f7273696f6e205220322f3132",
     "0000000000000000000000000000000000000000000000000000000000000080",
     "5a72fdd1faebf0bbe41a63b541af07d1c277d570e18fa2c9f981240ce3512f06", false},
    {"R of small order (torsion point 3), key of mixed order",
     "5749108ce99c054b9045f2f52b13180db75fe95f5a40f1ebc50f5b33943266c0",
     "746f7273696f6e205220332f3138",
     "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
     "a38d65cd994528924de3bb2e796d2186b990953c567aa1fa027da5ebca7bb201", false},
    {"R of small order (torsion point 4), key of mixed order",
     "5749108ce99c054b9045f2f52b13180db75fe95f5a40f1ebc50f5b33943266c0",
     "746f7273696f6e205220342f3139",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     "efc9fab794c9e5e5c5b56390a1b38b63aa73d876e1fe734991c172d0a101dc0f", false},
    {"R of small order (torsion point 5), key of mixed order",
     "5749108ce99c054b9045f2f52b13180db75fe95f5a40f1ebc50f5b33943266c0",
     "746f7273696f6e205220352f35",
     "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
     "e26ed8b4daf3afe7c275eaa2a56e5f93e1c1a7b59a256ad2970c2c1c70be2b05", false},
    {"R of small order (torsion point 6), key of mixed order",
     "5749108ce99c054b9045f2f52b13180db75fe95f5a40f1ebc50f5b33943266c0",
     "746f7273696f6e205220362f31",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "494c9efe791f2feb36487a28cc83902072a580d3fee0c868fab2eace79ab170c", false},
    {"R of small order (torsion point 7), key of mixed order",
     "5749108ce99c054b9045f2f52b13180db75fe95f5a40f1ebc50f5b33943266c0",
     "746f7273696f6e205220372f33",
     "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
     "09b4daada66f07d217b41b1e0416a99269b7e2962bf7a4efa91d52e75fcc220c", false},
    {"key and R of mixed order, equation holds",
     "5749108ce99c054b9045f2f52b13180db75fe95f5a40f1ebc50f5b33943266c0",
     "6d6978656420312f35",
     "e9dac3ee10236a20f457670dd2178cb1d7a737c1e3c1bb3d89175cf20e4b348c",
     "c3069d2ac5508c8a824e8e4736aa4f7dad9abe6df5e17040b3116b1a8f705e02", true},
    {"key and R of mixed order (another torsion part)",
     "d220971cbd7c47fea59e5d40675fd1e1b3a39277de692a97b305f6a8a63f7ecd",
     "6d6978656420332f36",
     "b28689636d18624d93386e59ece9d249a13eed22e51ac4a0d732e3ebdea14bd2",
     "90514fea431744dacd13ee8f75c048f5a7c24367a59422c89caadfd4447cb20d", true},
    {"key of mixed order, equation holds only cofactored",
     "5749108ce99c054b9045f2f52b13180db75fe95f5a40f1ebc50f5b33943266c0",
     "6d6978656420312c207072696d652d6f726465722052",
     "e9dac3ee10236a20f457670dd2178cb1d7a737c1e3c1bb3d89175cf20e4b348c",
     "13f65e9bed4636afefef5476e0a9f0d5e32d681ce32b6ee281ccd5e10acb1c0f", false},
};

// Puts every row through the verifier in a single test. EXPECT lets the loop go on after a wrong
// verdict, so one run shows all the rows that differ, each named by its label and key.
TEST(Ed25519, GivesMinisignsVerdictWhereVerifiersPart) {
  for (const Row& row : rows)
    EXPECT_EQ(local::ed25519_verifies(from_hex(row.key), from_hex(row.message),
                                      from_hex(row.r) + from_hex(row.s)),
              row.verifies)
        << row.what << ", key " << row.key;
}

// Starts from one good signature and changes one thing at a time: 512 signature bits, 256 key bits
// and the 120 bits of the 15-byte message, then four wrong lengths.
TEST(Ed25519, RefusesEveryBitFlippedAndEveryWrongLength) {
  const Row& good = rows[0];
  const std::string key = from_hex(good.key), message = from_hex(good.message),
                    signature = from_hex(good.r) + from_hex(good.s);
  // Has to hold before the rest means anything: a verifier that refused everything would pass each
  // check below. ASSERT ends the test here if it fails.
  ASSERT_TRUE(local::ed25519_verifies(key, message, signature));
  // Takes the bytes by value, so the caller's string stays intact and each try is exactly one bit
  // away from the good input.
  const auto flipped = [](std::string bytes, std::size_t bit) {
    // Bits count from the lowest of each byte: bit 13 is in byte 13 / 8 = 1, under the mask 1 << 5
    // = 0x20.
    bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
    return bytes;
  };
  // Bits 0 to 255 fall in R and 256 to 511 in S, so both halves are covered.
  for (std::size_t bit = 0; bit < 8 * signature.size(); ++bit)
    EXPECT_FALSE(local::ed25519_verifies(key, message, flipped(signature, bit)))
        << "signature bit " << bit;
  // A changed key may no longer decode to a point, or may decode to a different one; both must be
  // refused. Bit 255 flips only the sign of x, which turns A into its negative.
  for (std::size_t bit = 0; bit < 8 * key.size(); ++bit)
    EXPECT_FALSE(local::ed25519_verifies(flipped(key, bit), message, signature))
        << "key bit " << bit;
  // The message enters the equation only through k, the hash of R, A and the message, so a flip
  // here tests that the whole message is hashed.
  for (std::size_t bit = 0; bit < 8 * message.size(); ++bit)
    EXPECT_FALSE(local::ed25519_verifies(key, flipped(message, bit), signature))
        << "message bit " << bit;
  // Leaves 31 bytes, one fewer than a point's encoding takes.
  EXPECT_FALSE(local::ed25519_verifies(key.substr(1), message, signature));
  // The first 32 of these 33 bytes are still the good key, so only a check of the length can
  // refuse it. Adding the character '\0' does append a byte to a std::string.
  EXPECT_FALSE(local::ed25519_verifies(key + '\0', message, signature));
  EXPECT_FALSE(local::ed25519_verifies(key, message, signature.substr(1)));
  // As with the longer key, the first 64 bytes are the good signature and the extra one must not
  // be ignored.
  EXPECT_FALSE(local::ed25519_verifies(key, message, signature + '\0'));
}

}  // namespace
