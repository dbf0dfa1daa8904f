// What the end-to-end tests say to the installer and expect back: the
// service's routes and answers, the clients under tests/clients, and the
// lines the installer prints.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace test_support {

using Json = nlohmann::json;

// Request targets of the installer's product key.
std::string info_target();
std::string download_target();
std::string signature_target();

// An answer with this status and text body.
Json answer(int status, const std::string& body);
// `answer` with one more field, e.g. with(answer(200, "{}"), "hang", ...).
Json with(Json answer, const char* key, Json value);

Json scenario(Json routes);
Json info_route(Json answers);
Json info_scenario(Json answers);
Json download_route(Json answers);

// A 200 info record that accepts the installation, with this alias name.
Json accepted_record(const std::string& reseller_cmd);
// The service accepts (alias `reseller_cmd`) and the download gives
// `download_answers` in turn.
Json install_scenario(const std::string& reseller_cmd, Json download_answers);

// A client under tests/clients, and a download answer that serves a file.
std::string client_file(const std::string& name);
Json serve_file(const std::string& path);
Json serve_client(const std::string& name);
// The SHA-256 digest (hex) of a file; "unreadable" when it cannot be read.
std::string digest_of(const std::string& path);
// Whether the client NAME of tests/clients is one that the installers of
// the tests trust by its digest.
bool trusted_test_client(const std::string& name);

// The installer's output lines. Inline, so that a test's own constants
// made from them are made after them.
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

}  // namespace test_support
