// The info record that the info endpoint answers with, and its decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace service {

struct ApiRes {
  std::string Expire_date;
  std::string Domain_name;
  std::string Brand_name;
  std::string Key_cmd;
  std::string Today_date;
  std::string Action;
  std::string Reseller_cmd;
  std::string Server_ip;
  std::string Status;
  std::string Msg;

  bool operator==(const ApiRes&) const = default;
};

// Why a body did not decode into a record.
enum class DecodeFailure {
  stray_bytes,     // A raw NUL byte or a leading byte-order mark.
  not_json,        // Not exactly one JSON value amid white space.
  not_an_object,   // A top-level string, number, boolean or array.
  field_not_text,  // A field holds a number, boolean, object or array.
};

// Decodes `body` into `record` as `decode_api_res` does, and says why it
// failed: nothing when it succeeded.
std::optional<DecodeFailure> decode_info_record(std::string_view body,
                                                ApiRes& record);

// Decodes `body` (exactly one JSON value, surrounded by nothing but JSON
// white space) into `record`. A top-level null leaves the record as it is; an
// object sets the fields its members name, matched without regard to case,
// in document order. Returns false on any failure, and `record` is then left
// untouched, so a half-decoded record is never seen.
bool decode_api_res(std::string_view body, ApiRes& record);

}  // namespace service
