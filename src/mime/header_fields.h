// The fields of one header block, parsed into the record of its entity.
#pragma once
#include <array>
#include <cstddef>

#include "mime/part_headers.h"

namespace mailvex::mime {

// The file name of an AppleDouble container, which names the applefile part inside it.
using AppleDoubleName = std::array<char, 1024>;

// Parses header fields into a PartHeaders. `trace` turns the DEBUG lines on. The AppleDouble
// name lives longer than one block: a container's disposition sets it, and a later applefile
// part without a file name of its own is named after it.
class HeaderFields {
 public:
  HeaderFields(bool trace, AppleDoubleName& appledouble_name) noexcept
      : trace_(trace), appledouble_name_(appledouble_name) {}

  // Cuts the block into name/value lines in place and fills the record from them.
  void parse_block(char* block, std::size_t length, PartHeaders& h) noexcept;
  // Each acts only on a (lower-cased) header name that contains its own; the value is
  // lower-cased in place.
  int parse_content_type(char* name, char* value, PartHeaders& h) noexcept;
  int parse_transfer_encoding(char* name, char* value, PartHeaders& h) noexcept;
  int parse_content_disposition(char* name, char* value, PartHeaders& h) noexcept;
  // The value of `searchname` (lower case) in the parameter `data`, quotes stripped, into
  // `output` of `output_size` bytes: 0 when found, 1 when not.
  int parse_header_parameter(char* data, const char* searchname, char* output,
                             int output_size) noexcept;

 private:
  bool trace_;
  AppleDoubleName& appledouble_name_;
};

// Appends the value of a continuation parameter (filename*0=, filename*1=, filename*=) found in
// `data` to what `output` (`output_size` bytes) holds already.
int append_parameter_continuation(const char* searchname, char* data, char* output,
                                  int output_size) noexcept;

}  // namespace mailvex::mime
