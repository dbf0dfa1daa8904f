// differential CASES_FILE RANDOM_TRIALS: Ed25519 verdicts of libsodium's
// crypto_sign_verify_detached (what minisign uses), of libcrypto's
// EVP_DigestVerify alone, and of the installer's local::ed25519_verifies,
// over
//   - the cases of CASES_FILE (edge_cases.py's lines, and minisign's own
//     signatures), each also with every single bit of its signature and of
//     its key flipped;
//   - RANDOM_TRIALS random key pairs and messages, each signature checked
//     as made, with S + L, with random R, key or signature, and with random
//     bit flips.
// Prints each case where two verdicts differ (named by label), then the
// counts. Exits 1 when the installer's verdict differs from libsodium's
// anywhere.
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "local/trust/ed25519.h"

namespace {

const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// libsodium takes no length for the key or the signature and reads 32 and 64 bytes, so both sizes
// are checked before the call.
bool sodium_verifies(const std::string& key, const std::string& message,
                     const std::string& signature) {
  return key.size() == 32 && signature.size() == 64 &&
         crypto_sign_verify_detached(bytes_of(signature), bytes_of(message),
                                     message.size(), bytes_of(key)) == 0;
}

bool libcrypto_alone_verifies(const std::string& key,
                              const std::string& message,
                              const std::string& signature) {
  // A key of the wrong length gives a null pkey here, which the chain below turns into a
  // rejection.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(key),
                                  key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Only 1 means verified; 0 and the negative error codes all count as a rejection. The digest
  // stays null because Ed25519 does its own hashing and takes the message in one call.
  return pkey && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr,
                              pkey.get()) == 1 &&
         EVP_DigestVerify(context.get(), bytes_of(signature), signature.size(),
                          bytes_of(message), message.size()) == 1;
}

std::string from_hex(const std::string& hex) {
  // The fields are split at white space, so an empty one could not be seen in the line; "-" stands
  // for it.
  if (hex == "-")
    return "";
  std::string bytes;
  // Two digits make one byte, so "0aff" gives 0x0a and 0xff; an odd last digit is left out.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

struct Tally {
  long checked = 0;
  long sodium_accepts = 0;
  long libcrypto_alone_differs = 0;
  long installer_differs = 0;
  long equation_differs = 0;  // the edge cases' VALID column vs libcrypto alone
};

// An entry starts at zero when its group is first used, and the table prints in the map's sorted
// order.
std::map<std::string, Tally> tallies;

// Checks one input; `label` names it where the installer parts from
// libsodium, and with `print_parting` where libcrypto alone does.
void check(const std::string& group, const std::string& label,
           const std::string& key, const std::string& message,
           const std::string& signature, bool print_parting = false) {
  const bool sodium = sodium_verifies(key, message, signature);
  const bool alone = libcrypto_alone_verifies(key, message, signature);
  const bool installer = local::ed25519_verifies(key, message, signature);
  Tally& tally = tallies[group];
  ++tally.checked;
  tally.sodium_accepts += sodium;
  // Each bool adds 0 or 1. libsodium is the reference in both comparisons; the other two verdicts
  // are not compared with each other.
  tally.libcrypto_alone_differs += sodium != alone;
  tally.installer_differs += sodium != installer;
  if ((print_parting && sodium != alone) || sodium != installer)
    std::printf("  %-44s libsodium %-6s libcrypto alone %-6s installer %s\n",
                label.c_str(), sodium ? "accept" : "reject",
                alone ? "accept" : "reject", installer ? "accept" : "reject");
}

// Bits count from the lowest of each byte: bit 10 is byte 1, mask 4. `bit` must be below 8 times
// the size. The string is taken by value, so the caller's copy stays as it was.
std::string flipped(std::string bytes, std::size_t bit) {
  bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
  return bytes;
}

void check_case_file(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::printf("cases of %s where verdicts part:\n", path);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string label, key_hex, message_hex, signature_hex;
    int valid = 0;
    // A line without all five fields, such as a blank one, or whose last field is no number, is
    // skipped.
    if (!(fields >> label >> key_hex >> message_hex >> signature_hex >> valid))
      continue;
    const std::string key = from_hex(key_hex), message = from_hex(message_hex),
                      signature = from_hex(signature_hex);
    check("cases", label, key, message, signature, true);
    // The last column is compared with libcrypto alone, not with libsodium, and its count stays
    // out of the exit status.
    if ((valid != 0) != libcrypto_alone_verifies(key, message, signature)) {
      ++tallies["cases"].equation_differs;
      std::printf("  (the bare equation %s %s, libcrypto alone does not)\n",
                  valid ? "holds for" : "fails for", label.c_str());
    }
    // 512 bits are the 64 bytes of a signature and 256 below the 32 of a key, so each case must
    // bring both at full length.
    for (std::size_t bit = 0; bit < 512; ++bit)
      check("cases, one signature bit flipped",
            label + " sig bit " + std::to_string(bit), key, message,
            flipped(signature, bit));
    for (std::size_t bit = 0; bit < 256; ++bit)
      check("cases, one key bit flipped",
            label + " key bit " + std::to_string(bit), flipped(key, bit),
            message, signature);
  }
}

std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  randombytes_buf(bytes.data(), size);
  return bytes;
}

// S + L, in place: S is below L < 2^253, so the sum fits.
std::string with_s_plus_order(std::string signature) {
  // Lowest byte first, like S in the second half of the signature, so the carry runs upwards from
  // index 0.
  static const unsigned char order[32] = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // With a byte of 0xf0, 0xed and no carry the sum is 0x1dd: 0xdd is stored and 1 carried.
    // Without the cast a char of 0x80 or more could count as negative.
    const unsigned sum =
        static_cast<unsigned char>(signature[32 + i]) + order[i] + carry;
    signature[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return signature;
}

void check_random(long trials) {
  std::printf("random inputs where verdicts part:\n");
  for (long trial = 0; trial < trials; ++trial) {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(public_key, secret_key);
    const std::string key(reinterpret_cast<char*>(public_key), 32);
    // The length is 0 to 199, so empty messages come up too.
    const std::string message = random_bytes(randombytes_uniform(200));
    unsigned char raw[crypto_sign_BYTES];
    crypto_sign_detached(raw, nullptr, bytes_of(message), message.size(),
                         secret_key);
    const std::string signature(reinterpret_cast<char*>(raw), 64);
    const std::string n = " #" + std::to_string(trial);
    check("random: as made", "good" + n, key, message, signature);
    // Adding the group order to S leaves S times the base point unchanged, so only a range check
    // on S can tell this signature from the good one.
    check("random: S + L", "S+L" + n, key, message,
          with_s_plus_order(signature));
    check("random: another R", "R" + n, key, message,
          random_bytes(32) + signature.substr(32));
    // Many random 32-byte strings encode no curve point, so this also exercises keys that fail to
    // decode.
    check("random: another key", "key" + n, random_bytes(32), message,
          signature);
    check("random: random signature", "sig" + n, key, message,
          random_bytes(64));
    // Bits 0 to 255 fall in R and 256 to 511 in S.
    check("random: one bit flipped", "flip" + n, key, message,
          flipped(signature, randombytes_uniform(512)));
    // An empty message has no bit to flip: the bound would be 0, and flipped() would write to a
    // byte that does not exist.
    if (!message.empty())
      check("random: message bit flipped", "message" + n, key,
            flipped(message, randombytes_uniform(8 * message.size())),
            signature);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // sodium_init must come before the other libsodium calls. It gives 1 when already initialised,
  // so only a negative result is a failure.
  if (argc < 3 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: differential CASES_FILE RANDOM_TRIALS\n");
    return 2;
  }
  check_case_file(argv[1]);
  // atol gives 0 for text that is no number, and then no random trial runs.
  check_random(std::atol(argv[2]));
  std::printf("\n%-36s %9s %9s %16s %10s\n", "group", "checked", "accepted",
              "libcrypto alone", "installer");
  std::printf("%-36s %9s %9s %16s %10s\n", "", "", "(sodium)", "differs",
              "differs");
  bool installer_agrees = true;
  for (const auto& [group, tally] : tallies) {
    std::printf("%-36s %9ld %9ld %16ld %10ld\n", group.c_str(), tally.checked,
                tally.sodium_accepts, tally.libcrypto_alone_differs,
                tally.installer_differs);
    installer_agrees = installer_agrees && tally.installer_differs == 0;
  }
  // This lookup creates the "cases" entry when no case was read; coming after the loop, it adds no
  // row to the table.
  std::printf(
      "edge cases whose VALID column (the bare equation) differs from "
      "libcrypto alone: %ld\n",
      tallies["cases"].equation_differs);
  return installer_agrees ? 0 : 1;
}
