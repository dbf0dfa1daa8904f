// Info bodies built from the fuzzer's bytes, each with the record it must
// decode to worked out while it is written: member names in any mix of case
// and escapes, near misses of the field names, strings of any code points
// written raw or escaped, nulls, values of the wrong kind, numbers of any
// size (far beyond a double's range too), nested extras,
// repeated members, white space between every token and, now and then,
// something after the value. The decoder must give exactly that record, or
// fail exactly when the body must fail and leave the record untouched.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/record_fields.h"
#include "service/protocol/info_record.h"

namespace {

using service::ApiRes;

void require(bool condition) {
  if (!condition)
    __builtin_trap();
}

constexpr int max_nesting = 3;

void append_utf8(std::string& out, char32_t code_point) {
  auto byte = [&out](char32_t value) { out += static_cast<char>(value); };
  if (code_point < 0x80) {
    byte(code_point);
  } else if (code_point < 0x800) {
    byte(0xC0 | (code_point >> 6));
    byte(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    byte(0xE0 | (code_point >> 12));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  } else {
    byte(0xF0 | (code_point >> 18));
    byte(0x80 | ((code_point >> 12) & 0x3F));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  }
}

class BodyWriter {
 public:
  explicit BodyWriter(FuzzedDataProvider& input) : input_(input) {}

  const std::string& body() const { return body_; }

  // Writes a whole body; returns the record it must decode to from `start`,
  // or nothing when it must fail.
  std::optional<ApiRes> write_body(const ApiRes& start) {
    write_space();
    std::optional<ApiRes> expected;
    switch (input_.ConsumeIntegralInRange(0, 7)) {
      case 0:
        body_ += "null";
        expected = start;
        break;
      case 1:
        write_top_level_non_record();
        expected = std::nullopt;
        break;
      default:
        expected = write_record(start);
        break;
    }
    write_space();
    if (input_.ConsumeIntegralInRange(0, 9) == 0) {
      write_value(1);  // A second value after the first.
      expected = std::nullopt;
    }
    return expected;
  }

 private:
  void write_space() {
    static constexpr char spaces[] = {' ', '\t', '\n', '\r'};
    const int count = input_.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < count; ++i)
      body_ += spaces[input_.ConsumeIntegralInRange(0, 3)];
  }

  char32_t pick_code_point() {
    switch (input_.ConsumeIntegralInRange(0, 5)) {
      case 0:
        return input_.ConsumeIntegralInRange<char32_t>(0x00, 0x1F);
      case 1: {
        static constexpr char specials[] = {'"', '\\', '/', 'v', 'L', '_'};
        return static_cast<char32_t>(
            specials[input_.ConsumeIntegralInRange(0, 5)]);
      }
      case 2:
        return input_.ConsumeIntegralInRange<char32_t>(0x80, 0x7FF);
      case 3: {
        const char32_t value =
            input_.ConsumeIntegralInRange<char32_t>(0x800, 0xFFFF);
        return (value >= 0xD800 && value <= 0xDFFF) ? 0xFFFD : value;
      }
      case 4:
        return input_.ConsumeIntegralInRange<char32_t>(0x10000, 0x10FFFF);
      default:
        return input_.ConsumeIntegralInRange<char32_t>(0x20, 0x7E);
    }
  }

  void write_hex_escape(char32_t unit) {
    static constexpr char lower[] = "0123456789abcdef";
    static constexpr char upper[] = "0123456789ABCDEF";
    const char* digits = input_.ConsumeBool() ? upper : lower;
    body_ += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
      body_ += digits[(unit >> shift) & 0xF];
  }

  void write_escaped(char32_t code_point) {
    if (code_point >= 0x10000) {
      const char32_t offset = code_point - 0x10000;
      write_hex_escape(0xD800 + (offset >> 10));
      write_hex_escape(0xDC00 + (offset & 0x3FF));
      return;
    }
    write_hex_escape(code_point);
  }

  // A short escape for the code point, or '\0' when it has none.
  static char short_escape(char32_t code_point) {
    switch (code_point) {
      case '"':
        return '"';
      case '\\':
        return '\\';
      case '/':
        return '/';
      case '\b':
        return 'b';
      case '\f':
        return 'f';
      case '\n':
        return 'n';
      case '\r':
        return 'r';
      case '\t':
        return 't';
      default:
        return '\0';
    }
  }

  void write_code_point(char32_t code_point) {
    const char escape = short_escape(code_point);
    const bool must_escape =
        code_point < 0x20 || code_point == '"' || code_point == '\\';
    const int form = input_.ConsumeIntegralInRange(0, 2);
    if (escape != '\0' && (form == 0 || (must_escape && form == 1))) {
      body_ += '\\';
      body_ += escape;
    } else if (must_escape || form == 1) {
      write_escaped(code_point);
    } else {
      append_utf8(body_, code_point);
    }
  }

  // Writes `text` (valid UTF-8) as a JSON string, each code point raw or
  // escaped at random.
  void write_text(std::string_view text) {
    body_ += '"';
    for (std::size_t at = 0; at < text.size();) {
      const auto lead = static_cast<unsigned char>(text[at]);
      const std::size_t length = lead < 0x80   ? 1
                                 : lead < 0xE0 ? 2
                                 : lead < 0xF0 ? 3
                                               : 4;
      char32_t code_point = length == 1 ? lead : lead & (0x3F >> (length - 1));
      for (std::size_t i = 1; i < length; ++i)
        code_point = (code_point << 6) |
                     (static_cast<unsigned char>(text[at + i]) & 0x3F);
      write_code_point(code_point);
      at += length;
    }
    body_ += '"';
  }

  std::string random_text() {
    std::string text;
    const int count = input_.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < count; ++i) append_utf8(text, pick_code_point());
    return text;
  }

  std::string mixed_case(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
      if (input_.ConsumeBool() && c >= 'a' && c <= 'z')
        c = static_cast<char>(c - ('a' - 'A'));
      else if (input_.ConsumeBool() && c >= 'A' && c <= 'Z')
        c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }

  std::string member_name() {
    const auto& field =
        fuzz::record_fields[input_.ConsumeIntegralInRange<std::size_t>(0, 9)];
    std::string name = mixed_case(field.name);
    switch (input_.ConsumeIntegralInRange(0, 6)) {
      case 0:
        return random_text();
      case 1:
        name.pop_back();  // A near miss: one letter short ...
        return name;
      case 2:
        append_utf8(name, pick_code_point());  // ... or one too many,
        return name;
      case 3:
        name.insert(0, " ");  // ... or with white space inside the quotes.
        return name;
      default:
        return name;
    }
  }

  // One to `most` decimal digits.
  std::string digits(int most) {
    std::string out(input_.ConsumeIntegralInRange(1, most), '0');
    for (char& c : out)
      c = static_cast<char>('0' + input_.ConsumeIntegralInRange(0, 9));
    return out;
  }

  // Up to this many digits in each part of a number: most numbers are
  // short, some have exponents like 400 or whole parts far too long for a
  // double.
  std::string number_part() { return digits(input_.ConsumeBool() ? 3 : 400); }

  void write_number() {
    if (input_.ConsumeBool())
      body_ += '-';
    std::string whole = number_part();
    if (whole.size() > 1 && whole[0] == '0')
      whole[0] = '1';  // No leading zero.
    body_ += whole;
    if (input_.ConsumeBool())
      body_ += '.' + number_part();
    if (input_.ConsumeBool()) {
      body_ += input_.ConsumeBool() ? 'e' : 'E';
      static constexpr const char* signs[] = {"", "+", "-"};
      body_ += signs[input_.ConsumeIntegralInRange(0, 2)];
      body_ += number_part();
    }
  }

  // A number, a boolean, an object or an array: no string and no null.
  void write_non_text_value(int depth) {
    switch (input_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        write_number();
        return;
      case 1:
        body_ += input_.ConsumeBool() ? "true" : "false";
        return;
      default:
        write_container(depth, /*object=*/input_.ConsumeBool());
        return;
    }
  }

  // Any JSON value, nested at most `depth` levels.
  void write_value(int depth) {
    const int kind = input_.ConsumeIntegralInRange(0, 3);
    if (kind == 0)
      write_text(random_text());
    else if (kind == 1)
      body_ += "null";
    else if (depth > 0)
      write_non_text_value(depth - 1);
    else
      write_number();
  }

  // What a body may hold that is JSON but no record: a string, a number, a
  // boolean or an array.
  void write_top_level_non_record() {
    switch (input_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        write_text(random_text());
        return;
      case 1:
        write_number();
        return;
      case 2:
        body_ += input_.ConsumeBool() ? "true" : "false";
        return;
      default:
        write_container(max_nesting, /*object=*/false);
        return;
    }
  }

  void write_container(int depth, bool object) {
    body_ += object ? '{' : '[';
    const int count = input_.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < count; ++i) {
      if (i > 0)
        body_ += ',';
      write_space();
      if (object) {
        write_text(member_name());  // Names of fields mean nothing down here.
        write_space();
        body_ += ':';
        write_space();
      }
      write_value(depth);
      write_space();
    }
    body_ += object ? '}' : ']';
  }

  // A top-level object; returns the record it must decode to, or nothing.
  std::optional<ApiRes> write_record(const ApiRes& start) {
    std::optional<ApiRes> expected = start;
    body_ += '{';
    const int count = input_.ConsumeIntegralInRange(0, 12);
    for (int i = 0; i < count; ++i) {
      if (i > 0)
        body_ += ',';
      write_space();
      const std::string name = member_name();
      write_text(name);
      write_space();
      body_ += ':';
      write_space();
      std::string ApiRes::*field = fuzz::field_named(name);
      const int kind = input_.ConsumeIntegralInRange(0, 5);
      if (kind <= 2) {
        const std::string text = random_text();
        write_text(text);
        if (field != nullptr && expected)
          expected.value().*field = text;
      } else if (kind == 3) {
        body_ += "null";
      } else {
        write_non_text_value(max_nesting);
        if (field != nullptr)
          expected = std::nullopt;  // A field of the wrong kind.
      }
      write_space();
    }
    body_ += '}';
    return expected;
  }

  FuzzedDataProvider& input_;
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider input(data, size);
  const ApiRes start = fuzz::prefilled_record();
  BodyWriter writer(input);
  const std::optional<ApiRes> expected = writer.write_body(start);

  ApiRes record = start;
  const bool decoded = service::decode_api_res(writer.body(), record);
  require(decoded == expected.has_value());
  require(record == (decoded ? *expected : start));
  return 0;
}
