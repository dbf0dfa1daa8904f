// Arbitrary bytes as an info body. Whatever the body, decoding ends in
// success or failure; the checks below trap when an outcome breaks the
// decoding rules.
//
// Besides the properties that need no second decoder (a failed decode leaves
// the record alone, decoding is deterministic, a decoded record survives a
// round trip, white space around the value is ignored and anything after it
// is refused), each body is also decoded a second way: the JSON library's
// tree parser, with a callback that lists the top-level members in document
// order, and the field rules applied to that list here. That parser refuses
// a number whose value a double cannot hold (1e400), which the decoder
// skips like any other, so each such number is first rewritten to one it
// holds, found by the library's own lexer.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/record_fields.h"
#include "fuzz/record_json.h"
#include "service/protocol/info_record.h"

namespace {

using service::ApiRes;
using Json = nlohmann::json;

void require(bool condition) {
  if (!condition)
    __builtin_trap();
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Only an object or null can succeed, so the first byte after the leading
// white space must open one of them. The tree parser forgives a few bytes
// here that are not white space (a byte-order mark), so this is checked by
// hand.
bool opens_object_or_null(std::string_view body) {
  std::size_t at = 0;
  while (at < body.size() && is_json_space(body[at])) ++at;
  return at < body.size() && (body[at] == '{' || body[at] == 'n');
}

enum class ValueKind { string, null, other };

struct Member {
  std::string name;
  ValueKind kind = ValueKind::other;
  std::string text;
};

struct Document {
  bool parsed = false;
  Json::value_t top = Json::value_t::discarded;
  std::vector<Member> members;  // Top-level members, in document order.
};

ValueKind kind_of(const Json& value) {
  if (value.is_string())
    return ValueKind::string;
  if (value.is_null())
    return ValueKind::null;
  return ValueKind::other;
}

Document read_document(std::string_view body) {
  Document document;
  std::string pending_name;
  auto listen = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth != 1)
      return true;
    switch (event) {
      case Json::parse_event_t::key:
        pending_name = parsed.get<std::string>();
        break;
      case Json::parse_event_t::value:
        document.members.push_back(
            {pending_name, kind_of(parsed),
             parsed.is_string() ? parsed.get<std::string>() : ""});
        break;
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        document.members.push_back({pending_name, ValueKind::other, ""});
        break;
      default:
        break;
    }
    return true;
  };
  const Json value = Json::parse(body, listen, /*allow_exceptions=*/false);
  document.parsed = !value.is_discarded();
  document.top = value.type();
  return document;
}

// Accepts every event and keeps the first error.
class ErrorFinder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) override {
    error_id = error.id;
    token_end = position;
    token_size = token.size();
    return false;
  }

  int error_id = 0;
  std::size_t token_end = 0;  // In bytes: the error's token ends here.
  std::size_t token_size = 0;
};

constexpr int number_overflow_error = 406;

// `body` with every number that the parser finds too large for a double
// written as 0e0. Such a number ends in digits, so the byte after it is no
// digit; 0e0 ends in exponent digits, which only a digit continues, so that
// byte ends 0e0 too and the rest of the body reads the same.
std::string with_numbers_that_fit(std::string_view body) {
  std::string text(body);
  for (;;) {
    ErrorFinder finder;
    Json::sax_parse(std::string_view(text), &finder);
    if (finder.error_id != number_overflow_error)
      return text;
    text.replace(finder.token_end - finder.token_size, finder.token_size,
                 "0e0");
  }
}

// The decode rules applied to the tree parser's view of `body`, starting
// from `start`; nothing when the decode must fail.
std::optional<ApiRes> reference_decode(std::string_view body,
                                       const ApiRes& start) {
  if (body.find('\0') != std::string_view::npos)
    return std::nullopt;  // Never valid JSON; the parser stops at it.
  if (!opens_object_or_null(body))
    return std::nullopt;
  const Document document = read_document(with_numbers_that_fit(body));
  if (!document.parsed)
    return std::nullopt;
  if (document.top == Json::value_t::null)
    return start;
  if (document.top != Json::value_t::object)
    return std::nullopt;
  ApiRes record = start;
  for (const Member& member : document.members) {
    std::string ApiRes::*field = fuzz::field_named(member.name);
    if (field == nullptr)
      continue;
    if (member.kind == ValueKind::other)
      return std::nullopt;
    if (member.kind == ValueKind::string)
      record.*field = member.text;
  }
  return record;
}

// Decodes into a copy of `start`; the copy is returned through `record`.
bool decode_from(std::string_view body, const ApiRes& start, ApiRes& record) {
  record = start;
  return service::decode_api_res(body, record);
}

void check_surroundings(std::string_view body, const ApiRes& start,
                        const ApiRes& decoded) {
  ApiRes record;
  const std::string padded = " \t\r\n" + std::string(body) + "\n\r\t ";
  require(decode_from(padded, start, record) && record == decoded);

  for (std::string_view tail : {"x", " 0", "{}", "null", "\"\"", ","}) {
    const std::string trailing = std::string(body) + std::string(tail);
    require(!decode_from(trailing, start, record) && record == start);
  }
}

void check_round_trip(std::string_view body) {
  ApiRes fresh;
  require(service::decode_api_res(body, fresh));
  const std::string text = fuzz::record_as_json(fresh);
  ApiRes again;
  require(decode_from(text, fuzz::prefilled_record(), again) && again == fresh);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const ApiRes start = fuzz::prefilled_record();

  ApiRes first;
  const bool decoded = decode_from(body, start, first);
  if (!decoded)
    require(first == start);

  ApiRes second;
  require(decode_from(body, start, second) == decoded && second == first);

  const std::optional<ApiRes> expected = reference_decode(body, start);
  require(expected.has_value() == decoded);
  if (!decoded)
    return 0;
  require(*expected == first);

  check_surroundings(body, start, first);
  check_round_trip(body);
  return 0;
}
