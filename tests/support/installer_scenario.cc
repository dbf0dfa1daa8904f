#include "tests/support/installer_scenario.h"

#include <openssl/crypto.h>

#include "build_settings.h"
#include "local/trust/sha256.h"

namespace test_support {

std::string info_target() {
  return "/APIV5/getinfo?key=" + std::string(build_settings::product_key);
}

std::string download_target() {
  const std::string key(build_settings::product_key);
  return "/APIV5/elfGo/" + key + "/tallowickvrl?key=" + key;
}

std::string signature_target() {
  const std::string key(build_settings::product_key);
  return "/APIV5/elfGo/" + key + "/tallowickvrl.minisig?key=" + key;
}

Json answer(int status, const std::string& body) {
  return Json{{"status", status}, {"body", body}};
}

// The answer is taken by value, so the caller's own stays as it was; a field that already exists
// is replaced.
Json with(Json answer, const char* key, Json value) {
  answer[key] = std::move(value);
  return answer;
}

Json scenario(Json routes) {
  return Json{{"routes", std::move(routes)}};
}

Json info_route(Json answers) {
  return Json{{"target", info_target()},
              {"port", 443},
              {"answers", std::move(answers)}};
}

Json info_scenario(Json answers) {
  // Json::array fixes the type, where bare braces would let the library choose between array and
  // object.
  return scenario(Json::array({info_route(std::move(answers))}));
}

Json download_route(Json answers) {
  return Json{{"target", download_target()},
              {"port", 80},
              {"answers", std::move(answers)}};
}

Json accepted_record(const std::string& reseller_cmd) {
  // The record is dumped to text first, because a body is a string and not nested JSON.
  return answer(
      200, Json{{"Status", "success"}, {"Reseller_cmd", reseller_cmd}}.dump());
}

Json install_scenario(const std::string& reseller_cmd, Json download_answers) {
  return scenario(
      Json::array({info_route(Json::array({accepted_record(reseller_cmd)})),
                   download_route(std::move(download_answers))}));
}

std::string client_file(const std::string& name) {
  return std::string(TEST_CLIENTS_DIR) + "/" + name;
}

Json serve_file(const std::string& path) {
  return Json{{"status", 200}, {"body_file", path}};
}

Json serve_client(const std::string& name) {
  return serve_file(client_file(name));
}

std::string digest_of(const std::string& path) {
  // The harness's digests, as the installer's own, take no OpenSSL
  // configuration of the host's.
  static const bool settled =
      OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  (void)settled;
  return local::sha256_of_file(path).value_or("unreadable");
}

bool trusted_test_client(const std::string& name) {
  // Commas around both the list and the digest make only whole entries match: in ",ab,cd," the
  // search for ",cd," succeeds and that for ",c," does not.
  const std::string listed = "," + std::string(TEST_CLIENT_SHA256) + ",";
  return listed.find("," + digest_of(client_file(name)) + ",") !=
         std::string::npos;
}

}  // namespace test_support
