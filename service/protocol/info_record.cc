#include "service/protocol/info_record.h"

#include <array>
#include <cstddef>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/ascii_text.h"
#include "service/protocol/zeroed_numbers.h"

namespace service {
namespace {

using Json = nlohmann::json;

struct FieldName {
  std::string_view name;
  std::string ApiRes::*field;
};

constexpr std::array<FieldName, 10> field_names = {{
    {"Expire_date", &ApiRes::Expire_date},
    {"Domain_name", &ApiRes::Domain_name},
    {"Brand_name", &ApiRes::Brand_name},
    {"Key_cmd", &ApiRes::Key_cmd},
    {"Today_date", &ApiRes::Today_date},
    {"Action", &ApiRes::Action},
    {"Reseller_cmd", &ApiRes::Reseller_cmd},
    {"Server_ip", &ApiRes::Server_ip},
    {"Status", &ApiRes::Status},
    {"Msg", &ApiRes::Msg},
}};

// The field a member name sets, or nullptr. The field names differ from each
// other in more than case, so at most one can match.
std::string ApiRes::*field_for(std::string_view member) {
  for (const FieldName& entry : field_names) {
    if (base::equal_ignoring_case(entry.name, member))
      return entry.field;
  }
  return nullptr;
}

// Walks the parser's events. Only members of the top-level object matter;
// everything nested inside another member is skipped by depth counting, so
// the decoder keeps no state per nesting level.
class RecordReader : public nlohmann::json_sax<Json> {
 public:
  explicit RecordReader(ApiRes& record) : record_(record) {}

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return other_value(); }
  bool number_integer(number_integer_t) override { return other_value(); }
  bool number_unsigned(number_unsigned_t) override { return other_value(); }
  bool number_float(number_float_t, const string_t&) override {
    return other_value();
  }
  bool binary(binary_t&) override { return other_value(); }
  bool string(string_t& value) override { return scalar(&value); }

  bool start_object(std::size_t) override { return open(/*is_object=*/true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(/*is_object=*/false); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ == 1)
      field_ = field_for(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) override {
    return refuse(DecodeFailure::not_json);
  }

  // Why the reader stopped the parse, if it did.
  const std::optional<DecodeFailure>& failure() const { return failure_; }

 private:
  // A member value at depth 1, or the whole document at depth 0.
  bool at_member() const { return depth_ == 1 && field_ != nullptr; }

  bool refuse(DecodeFailure failure) {
    failure_ = failure;
    return false;
  }

  bool scalar(string_t* text) {
    if (depth_ == 0)  // Top-level null succeeds, a string fails.
      return text == nullptr || refuse(DecodeFailure::not_an_object);
    if (!at_member())
      return true;
    if (text != nullptr)
      record_.*field_ = std::move(*text);
    return true;
  }

  bool other_value() {
    if (depth_ == 0)
      return refuse(DecodeFailure::not_an_object);
    return !at_member() || refuse(DecodeFailure::field_not_text);
  }

  bool open(bool is_object) {
    if (depth_ == 0 && !is_object)
      return refuse(DecodeFailure::not_an_object);  // Top-level array.
    if (at_member())  // A field holding an object or an array.
      return refuse(DecodeFailure::field_not_text);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  ApiRes& record_;
  std::size_t depth_ = 0;
  std::string ApiRes::*field_ = nullptr;
  std::optional<DecodeFailure> failure_;
};

// Two things the parser lets pass that are not JSON white space: a raw NUL
// byte, which it takes for the end of the input (ignoring whatever follows),
// and a leading UTF-8 byte-order mark, which it skips.
bool has_bytes_the_parser_forgives(std::string_view body) {
  return body.find('\0') != std::string_view::npos ||
         body.starts_with("\xEF\xBB\xBF");
}

}  // namespace

std::optional<DecodeFailure> decode_info_record(std::string_view body,
                                                ApiRes& record) {
  if (has_bytes_the_parser_forgives(body))
    return DecodeFailure::stray_bytes;
  ApiRes decoded = record;
  RecordReader reader(decoded);
  // No value of a number is ever used, and the parser refuses a number whose
  // value a double cannot hold (1e400), so it reads each number as 0 and
  // checks only the syntax.
  const ZeroedNumbers text(body);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &reader,
                         Json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false))
      return reader.failure().value_or(DecodeFailure::not_json);
  } catch (const std::bad_alloc&) {
    throw;  // Out of memory is this host's fault, not the body's.
  } catch (const std::exception&) {
    return DecodeFailure::not_json;
  }
  record = std::move(decoded);
  return std::nullopt;
}

bool decode_api_res(std::string_view body, ApiRes& record) {
  return !decode_info_record(body, record).has_value();
}

}  // namespace service
