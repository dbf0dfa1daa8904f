// Scenario building blocks shared by the end-to-end tests of the installer.
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "build_settings.h"
#include "local/trust/sha256.h"

namespace e2e {

using Json = nlohmann::json;

inline std::string info_target() {
  return "/APIV5/getinfo?key=" + std::string(build_settings::product_key);
}

inline std::string download_target() {
  std::string key(build_settings::product_key);
  return "/APIV5/elfGo/" + key + "/tallowickvrl?key=" + key;
}

inline Json answer(int status, const std::string& body) {
  return Json{{"status", status}, {"body", body}};
}

inline Json info_route(Json answers) {
  return Json{{"target", info_target()}, {"port", 443}, {"answers", answers}};
}

inline Json scenario(Json routes) {
  return Json{{"routes", routes}};
}

inline Json info_scenario(Json answers) {
  return scenario(Json::array({info_route(std::move(answers))}));
}

inline std::string red(const std::string& text) {
  return "\x1b[91m" + text + "\x1b[0m\n";
}

inline const std::string unknown_answer_line =
    red("Something Went Wrong [Unknown Ip]");
// The line that ends a run whose client could not be verified, for why.
inline std::string unverified_line(const std::string& reason) {
  return red("The client executable could not be verified (" + reason +
             "); it was not installed or run.");
}
// Why, in the installer's words, for the reasons that several tests meet.
inline const std::string http_404 = "download failed: HTTP 404";
inline const std::string not_a_trusted_build =
    "its SHA-256 digest is not that of a trusted build";

// What the demo client prints when the installer runs it.
inline const std::string demo_output =
    "tallowick demo client: try-install\n"
    "tallowick demo client: installed as /usr/bin/tallowickvrl\n";

// A client under tests/clients.
inline std::string client_file(const std::string& name) {
  return std::string(TEST_CLIENTS_DIR) + "/" + name;
}

inline std::string digest_of(const std::string& path) {
  return local::sha256_of_file(path).value_or("unreadable");
}

inline bool is_trusted_client(const std::string& name) {
  const std::string digest = digest_of(client_file(name));
  const auto& trusted = build_settings::trusted_client_sha256;
  return std::find(trusted.begin(), trusted.end(), digest) != trusted.end();
}

#define SKIP_UNLESS_TRUSTED(name)                                  \
  if (!e2e::is_trusted_client(name))                               \
  GTEST_SKIP() << name                                             \
               << " is not trusted by this build; configure with " \
                  "-DCLIENT_SHA256=\"$(tests/clients/trusted-digests)\""

// A download answer that serves a file.
inline Json serve_file(const std::string& path) {
  return Json{{"status", 200}, {"body_file", path}};
}

inline Json download_route(Json answers) {
  return Json{
      {"target", download_target()}, {"port", 80}, {"answers", answers}};
}

}  // namespace e2e
