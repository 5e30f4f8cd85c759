// What header processing learns about one MIME entity, the code tables, and reading and parsing
// of one header block.
#pragma once
#include <array>
#include <cstdio>

namespace mailvex::mime {

class LineReader;

inline constexpr int CTYPE_UNSPECIFIED = -1;
inline constexpr int CTYPE_UNKNOWN = 0;
inline constexpr int CTYPE_MULTIPART = 100;
inline constexpr int CTYPE_MULTIPART_MIXED = 101;
inline constexpr int CTYPE_MULTIPART_APPLEDOUBLE = 102;
inline constexpr int CTYPE_MULTIPART_RELATED = 103;
inline constexpr int CTYPE_MULTIPART_ALTERNATIVE = 104;
inline constexpr int CTYPE_MULTIPART_REPORT = 105;
inline constexpr int CTYPE_MULTIPART_SIGNED = 106;
inline constexpr int CTYPE_TEXT = 200;
inline constexpr int CTYPE_TEXT_PLAIN = 201;
inline constexpr int CTYPE_TEXT_HTML = 203;
inline constexpr int CTYPE_IMAGE = 300;
inline constexpr int CTYPE_IMAGE_GIF = 301;
inline constexpr int CTYPE_IMAGE_JPEG = 302;
inline constexpr int CTYPE_AUDIO = 400;
inline constexpr int CTYPE_RFC822 = 500;
inline constexpr int CTYPE_TNEF = 600;
inline constexpr int CTYPE_APPLEFILE = 701;
inline constexpr int CTYPE_OCTET_STREAM = 800;

inline constexpr int ENCODING_UNSPECIFIED = -1;
inline constexpr int ENCODING_UNKNOWN = 0;
inline constexpr int ENCODING_BASE64 = 100;
inline constexpr int ENCODING_7BIT = 101;
inline constexpr int ENCODING_8BIT = 102;
inline constexpr int ENCODING_QP = 103;
inline constexpr int ENCODING_RAW = 104;
inline constexpr int ENCODING_BINARY = 105;
inline constexpr int ENCODING_UUENCODE = 106;

inline constexpr int DISPOSITION_UNSPECIFIED = -1;
inline constexpr int DISPOSITION_UNKNOWN = 0;
inline constexpr int DISPOSITION_INLINE = 100;
inline constexpr int DISPOSITION_ATTACHMENT = 200;
inline constexpr int DISPOSITION_FORMDATA = 300;

struct PartHeaders {
  std::array<char, 1024> filepath{};
  int content_type = CTYPE_UNSPECIFIED;
  std::array<char, 128> content_type_string{};
  std::array<char, 1024> boundary{};
  int boundary_located = 0;
  std::array<char, 128> subject{};
  std::array<char, 129> filename{};
  std::array<char, 1024> name{};
  int content_transfer_encoding = ENCODING_UNSPECIFIED;
  std::array<char, 256> content_transfer_encoding_string{};
  int content_disposition = DISPOSITION_UNSPECIFIED;
  std::array<char, 256> content_disposition_string{};
  std::array<char, 129> uudec_name{};
  int current_recursion_level = 0;
};

int headers_init() noexcept;
int set_header_debug(int level) noexcept;
int set_header_verbosity(int level) noexcept;
int set_header_verbose_contenttype(int level) noexcept;
int header_verbose_contenttype() noexcept;
int set_header_mailbox(int flag) noexcept;
int set_double_cr_dir(const char* dir) noexcept;
int set_double_cr_save(int flag) noexcept;
int double_cr_save() noexcept;
int double_cr_found() noexcept;
int set_double_cr_found(int value) noexcept;
char* double_cr_filename() noexcept;
int set_header_dump(std::FILE* stream) noexcept;
int clear_header_dump() noexcept;
int header_dump_on() noexcept;
int set_message_check(int value) noexcept;
int headers_cleanup() noexcept;
int content_type_in_group(int base, int code) noexcept;

int read_header_block(LineReader* f) noexcept;
int save_double_cr(LineReader* f) noexcept;
int count_message_markers(const char* headers) noexcept;

int read_and_parse_headers(LineReader* f, PartHeaders* hinfo) noexcept;
int parse_content_type(char* name, char* value, PartHeaders* hinfo) noexcept;
int parse_transfer_encoding(char* name, char* value, PartHeaders* hinfo) noexcept;
int parse_content_disposition(char* name, char* value, PartHeaders* hinfo) noexcept;
int parse_header_parameter(char* data, const char* searchname, char* output,
                           int output_size) noexcept;
int append_parameter_continuation(const char* searchname, char* data, char* output,
                                  int output_size) noexcept;

}  // namespace mailvex::mime
