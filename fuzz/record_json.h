// Writing an info record back as JSON text, by hand rather than through the
// JSON library, so that a round trip does not lean on the code under test.
#pragma once

#include <string>
#include <string_view>

#include "fuzz/record_fields.h"
#include "service/protocol/info_record.h"

namespace fuzz {

// `bytes` as a JSON string. Bytes from 0x80 up are copied as they are; the
// decoder only ever yields valid UTF-8, so the result is valid JSON.
inline void append_json_string(std::string& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
}

// A JSON object with all ten fields, in the record's order.
inline std::string record_as_json(const service::ApiRes& record) {
  std::string out = "{";
  for (const RecordField& field : record_fields) {
    if (out.size() > 1)
      out += ',';
    append_json_string(out, field.name);
    out += ':';
    append_json_string(out, record.*field.member);
  }
  out += '}';
  return out;
}

}  // namespace fuzz
