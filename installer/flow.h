// The installer's run: the version option, the talk with the info endpoint,
// the decision on its answer and the alias name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/fixed_names.h"
#include "service/protocol/info_record.h"

namespace installer {

// The client's own command name.
inline constexpr std::string_view default_name = base::client_name;
inline constexpr std::string_view unknown_answer_message =
    "Something Went Wrong [Unknown Ip]";
inline constexpr std::string_view another_installation_message =
    "Another installation is in progress; try again later.";

// True when the first argument is exactly "-v" or "--version".
bool is_version_option(std::span<const std::string_view> arguments);

// Prints the version and ends the process with status 0 when the first
// argument is a version option; returns otherwise.
void print_version(std::span<const std::string_view> arguments);

struct InfoVerdict {
  enum class Kind {
    accepted,         // 200 with a record: install.
    refused,          // 403 with Status "error": show Msg.
    unreadable,       // 200 or 403 whose body does not decode.
    no_usable_answer  // Anything else.
  };
  Kind kind = Kind::no_usable_answer;
  service::ApiRes record;
};

// Decides on the probe's status and the fetched body, decoded: nothing when
// it did not decode.
InfoVerdict judge_info_record(int status,
                              std::optional<service::ApiRes> record);

// Reseller_cmd followed by "vrl", or the default name when it is empty.
std::string alias_name_for(const service::ApiRes& record);

// Asks the service and, when it accepts, hands over to the installation.
void run_installer();

}  // namespace installer
