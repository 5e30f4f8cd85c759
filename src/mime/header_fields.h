// The fields of one header block, parsed into the record of its entity.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "mime/encoded_words.h"
#include "mime/part_headers.h"

namespace mailvex::base {
class Utf8Names;
}  // namespace mailvex::base

namespace mailvex::mime {

// The file name of an AppleDouble container, which names the applefile part inside it.
using AppleDoubleName = std::array<char, 1024>;

// One parameter found in a header value: RFC 2231 forms joined and %XX-decoded, quoted-strings
// unquoted, encoded words decoded; `charset` is what an RFC 2231 value declared (empty: none).
struct ParameterValue {
  std::string value;
  std::string charset;
};

// A value of a parameter given more than once that differs from the one taken.
struct DifferingValue {
  bool found = false;
  std::string value;
};

// Which plain value of a parameter that is given more than once is taken.
enum class Repeated { first, last };

// Looks for the parameter `searchname` (lower case; an attribute that ends with it counts, in
// any case) in `params`, the text after the first ";" of a header value. The extended or
// continued form (name*, name*0, name*0*, name*1*...) wins over the plain one. Encoded words are
// decoded only in plain values and only when `words` is given. With `utf8` (and `words`), the
// value is converted to UTF-8: an RFC 2231 value from the charset it declares, each encoded word
// from its own, and text that declares none as base::Utf8Names reads it. True when found.
bool find_parameter(std::string_view params, std::string_view searchname, Repeated repeated,
                    const EncodedWordOptions* words, ParameterValue& out,
                    base::Utf8Names* utf8 = nullptr) noexcept;

// True when a line of the header block (NUL-terminated, lines not yet cut) is a header field: a
// name of printable characters without blanks, then ":".
bool holds_field_line(const char* block) noexcept;

// The first values of the fields of one block that say what its entity is, to compare later
// ones with: one anomaly per field given again with another value.
class FirstValues {
 public:
  enum class Kind { type, encoding, disposition };
  // `value` as written, before the field's parser changes it.
  void check(Kind kind, const char* value, PartHeaders& h) noexcept;

 private:
  // Nearly every value fits in place, so that a block costs no allocation.
  static constexpr std::size_t inline_chars = 120;
  struct First {
    bool seen = false;
    bool reported = false;
    std::size_t size = 0;
    std::array<char, inline_chars> text;  // the value when it fits
    std::string longer;                   // else the value
    std::string_view view() const noexcept {
      return size <= inline_chars ? std::string_view(text.data(), size) : std::string_view(longer);
    }
  };
  std::array<First, 3> first_;
};

// Parses header fields into a PartHeaders; one object per block, since it compares the block's
// fields with each other. `trace` turns the DEBUG lines on. The AppleDouble
// name lives longer than one block: a container's disposition sets it, and a later applefile
// part without a file name of its own is named after it. Encoded words are decoded in each
// value after the block is cut into fields and parameters, so they never change its structure.
// With `utf8`, every file name (Content-Type and Content-Disposition parameters, Content-Location)
// is converted to UTF-8 through it, as find_parameter says.
class HeaderFields {
 public:
  HeaderFields(bool trace, AppleDoubleName& appledouble_name, EncodedWordOptions words = {},
               base::Utf8Names* utf8 = nullptr) noexcept
      : trace_(trace), appledouble_name_(appledouble_name), words_(words), utf8_(utf8) {}

  // Cuts the block into name/value lines in place and fills the record from them.
  void parse_block(char* block, std::size_t length, PartHeaders& h) noexcept;
  // Each acts only on a (lower-cased) header name that contains its own; the value gets its
  // encoded words decoded and is lower-cased in place.
  int parse_content_type(char* name, char* value, PartHeaders& h) noexcept;
  int parse_transfer_encoding(char* name, char* value, PartHeaders& h) noexcept;
  int parse_content_disposition(char* name, char* value, PartHeaders& h) noexcept;
  // The plain value of `searchname` (lower case) in the one parameter `data`, unquoted, into
  // `output` of `output_size` bytes: 0 when found, 1 when not.
  int parse_header_parameter(const char* data, const char* searchname, char* output,
                             int output_size) noexcept;

 private:
  // find_parameter with the DEBUG lines of a parameter search.
  // `first`, when given, gets the first of the plain values given more than once; `other`, when
  // given, a value given beside the one taken that differs from it.
  bool find_traced(std::string_view params, const char* searchname, bool decode_words,
                   ParameterValue& out, std::string* first,
                   DifferingValue* other = nullptr) noexcept;
  void trace_parameters(const char* tag, std::string_view params) noexcept;

  bool trace_;
  AppleDoubleName& appledouble_name_;
  EncodedWordOptions words_;
  base::Utf8Names* utf8_;
  FirstValues first_values_;
};

}  // namespace mailvex::mime
