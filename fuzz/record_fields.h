// The info record's fields as the fuzz targets see them, kept apart from the
// decoder's own table so that a slip in one shows up against the other.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "service/protocol/info_record.h"

namespace fuzz {

struct RecordField {
  std::string_view name;
  std::string service::ApiRes::*member;
};

inline constexpr std::array<RecordField, 10> record_fields = {{
    {"Expire_date", &service::ApiRes::Expire_date},
    {"Domain_name", &service::ApiRes::Domain_name},
    {"Brand_name", &service::ApiRes::Brand_name},
    {"Key_cmd", &service::ApiRes::Key_cmd},
    {"Today_date", &service::ApiRes::Today_date},
    {"Action", &service::ApiRes::Action},
    {"Reseller_cmd", &service::ApiRes::Reseller_cmd},
    {"Server_ip", &service::ApiRes::Server_ip},
    {"Status", &service::ApiRes::Status},
    {"Msg", &service::ApiRes::Msg},
}};

// ASCII letters only: no other byte has a case here.
inline std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// The field a member name sets, or nullptr.
inline std::string service::ApiRes::*field_named(std::string_view name) {
  const std::string wanted = folded(name);
  for (const RecordField& field : record_fields) {
    if (folded(field.name) == wanted)
      return field.member;
  }
  return nullptr;
}

// Every field set to a text of its own, so that a field left as it was can be
// told from one that was emptied or overwritten.
inline service::ApiRes prefilled_record() {
  service::ApiRes record;
  for (const RecordField& field : record_fields)
    record.*field.member = "earlier " + std::string(field.name);
  return record;
}

}  // namespace fuzz
