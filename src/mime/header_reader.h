// What header processing learns about one MIME entity, the code tables, and reading and parsing
// of one header block.
#pragma once
#include <array>
#include <cstdio>

struct FFGET_FILE;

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

struct MIMEH_header_info {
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

int MIMEH_init() noexcept;
int MIMEH_set_debug(int level) noexcept;
int MIMEH_set_verbosity(int level) noexcept;
int MIMEH_set_verbose_contenttype(int level) noexcept;
int MIMEH_get_verbose_contenttype() noexcept;
int MIMEH_set_mailbox(int flag) noexcept;
int MIMEH_set_outputdir(const char* dir) noexcept;
int MIMEH_set_doubleCR_save(int flag) noexcept;
int MIMEH_get_doubleCR_save() noexcept;
int MIMEH_get_doubleCR() noexcept;
int MIMEH_set_doubleCR(int value) noexcept;
char* MIMEH_get_doubleCR_filename() noexcept;
int MIMEH_set_headers_save(std::FILE* stream) noexcept;
int MIMEH_set_headers_nosave() noexcept;
int MIMEH_get_headers_save() noexcept;
int MIMEH_set_header_rfc822check(int value) noexcept;
int MIMEH_headers_cleanup() noexcept;
int MIMEH_contenttype_in_group(int base, int code) noexcept;

int MIMEH_read_headers(FFGET_FILE* f) noexcept;
int MIMEH_save_doubleCR(FFGET_FILE* f) noexcept;
int MIMEH_are_headers_RFC822(const char* headers) noexcept;

int MIMEH_parse_headers(FFGET_FILE* f, MIMEH_header_info* hinfo) noexcept;
int MIMEH_parse_contenttype(char* name, char* value, MIMEH_header_info* hinfo) noexcept;
int MIMEH_parse_contenttransferencoding(char* name, char* value,
                                        MIMEH_header_info* hinfo) noexcept;
int MIMEH_parse_contentdisposition(char* name, char* value, MIMEH_header_info* hinfo) noexcept;
int MIMEH_parse_header_parameter(char* data, const char* searchname, char* output,
                                 int output_size) noexcept;
int MIMEH_append_parameter_continuation(const char* searchname, char* data, char* output,
                                        int output_size) noexcept;
