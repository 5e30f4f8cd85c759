// What header processing learns about one MIME entity, and the codes of its content type,
// transfer encoding and disposition.
#pragma once
#include <array>
#include <cstddef>
#include <vector>

#include "base/anomaly.h"
#include "mime/header_names.h"

namespace mailvex::mime {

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

// Where the file name of an entity came from; a stronger source replaces a weaker one whatever
// the order of the headers.
inline constexpr int NAME_SOURCE_NONE = 0;
inline constexpr int NAME_SOURCE_LOCATION = 1;
inline constexpr int NAME_SOURCE_CONTENT_TYPE = 2;  // its name, or the applefile default
inline constexpr int NAME_SOURCE_DISPOSITION = 3;

// Size of the charset a name declared (RFC 2231); registered charset names are at most 40.
inline constexpr std::size_t charset_field_size = 64;

struct PartHeaders {
  std::array<char, 1024> filepath{};
  int content_type = CTYPE_UNSPECIFIED;
  std::array<char, 128> content_type_string{};
  std::array<char, 1024> boundary{};
  int boundary_located = 0;
  std::array<char, 128> subject{};
  std::array<char, 129> filename{};
  int filename_source = NAME_SOURCE_NONE;
  std::array<char, charset_field_size> filename_charset{};  // empty: none declared
  std::array<char, 1024> name{};
  std::array<char, charset_field_size> name_charset{};
  int content_transfer_encoding = ENCODING_UNSPECIFIED;
  std::array<char, 256> content_transfer_encoding_string{};
  int content_disposition = DISPOSITION_UNSPECIFIED;
  std::array<char, 256> content_disposition_string{};
  std::array<char, 129> uudec_name{};
  int current_recursion_level = 0;
  HeaderNames names;  // every name the block's fields gave, for the manifest
  // What the block showed that parsers may read in different ways (repeated fields or
  // parameters with different values, a name that disagrees with the file name, a block cut
  // short, a message/partial type); empty for nearly every block.
  std::vector<base::Anomaly> anomalies;
};

// 1 when `code` lies in the group of `base`: above it by 1 to 98 (the multipart types above
// CTYPE_MULTIPART, say); 0 otherwise.
constexpr int content_type_in_group(int base, int code) noexcept {
  // Written as differences so that no base near INT_MAX can overflow.
  const long long diff = static_cast<long long>(code) - base;
  return (diff > 0 && diff <= 98) ? 1 : 0;
}

}  // namespace mailvex::mime
