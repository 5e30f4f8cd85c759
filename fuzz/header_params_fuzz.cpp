// The header parameter parser: Content-Type and Content-Disposition values with quoted-strings,
// RFC 2231 continuations, %XX and charset prefixes, and the ranking of the headers a file name
// comes from. Besides staying in bounds, it checks what the parse promises:
// - every field of the record is terminated inside it, and no name or charset holds CR or LF;
// - parsing is deterministic, and nothing after a NUL changes the result;
// - with one header of each kind, the file name does not depend on the order of the headers;
// - a value written as a quoted-string, or cut into RFC 2231 sections given in any order,
//   reads back as the bytes it was made from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mime/header_fields.h"
#include "mime/part_headers.h"

using namespace mailvex;

namespace {

template <std::size_t N>
std::string_view field(const std::array<char, N>& a) {
  const void* nul = std::memchr(a.data(), '\0', N);
  if (nul == nullptr) std::abort();  // a field that lost its terminator
  return {a.data(), static_cast<std::size_t>(static_cast<const char*>(nul) - a.data())};
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// Every text of the record, each checked for its terminator, and its numbers: what two parses
// that must agree are compared on.
std::string summary(const mime::PartHeaders& h) {
  std::string s;
  for (std::string_view f :
       {field(h.filepath), field(h.content_type_string), field(h.boundary), field(h.subject),
        field(h.filename), field(h.filename_charset), field(h.name), field(h.name_charset),
        field(h.content_transfer_encoding_string), field(h.content_disposition_string),
        field(h.uudec_name)}) {
    s.append(f);
    s.push_back('\0');
  }
  for (int n : {h.content_type, h.boundary_located, h.filename_source, h.content_transfer_encoding,
                h.content_disposition}) {
    s += std::to_string(n);
    s.push_back(',');
  }
  for (int i = 0; i < h.names.count(); ++i) {
    s += std::to_string(static_cast<int>(h.names.field(i)));
    s.append(h.names.text(i));
    s.push_back('\0');
  }
  return s;
}

void check_names(const mime::PartHeaders& h) {
  for (std::string_view f :
       {field(h.filename), field(h.name), field(h.filename_charset), field(h.name_charset)}) {
    if (has_line_break(f)) std::abort();
  }
  for (int i = 0; i < h.names.count(); ++i) {
    if (has_line_break(h.names.text(i))) std::abort();
  }
}

// The record parse_block makes of `text` (copied: the parse cuts it in place).
mime::PartHeaders parse(std::string_view text) {
  std::vector<char> block(text.begin(), text.end());
  block.push_back('\0');
  mime::AppleDoubleName appledouble{};
  mime::HeaderFields fields(false, appledouble);
  mime::PartHeaders h;
  fields.parse_block(block.data(), text.size(), h);
  return h;
}

// The non-empty lines of `text`, cut at every CR and LF as the parser cuts them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    if (end > pos) lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::string joined(const std::vector<std::string_view>& lines) {
  std::string s;
  for (auto l : lines) {
    s.append(l);
    s.push_back('\n');
  }
  return s;
}

// True when each header that can name the file appears at most once, and no header name
// contains two of theirs (names are matched as substrings): then only the ranking decides.
bool one_of_each(const std::vector<std::string_view>& lines) {
  int seen[3] = {0, 0, 0};
  for (auto line : lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
    int kinds = 0;
    const char* keys[3] = {"content-type", "content-disposition", "content-location"};
    for (int k = 0; k < 3; ++k) {
      if (name.find(keys[k]) != std::string::npos) {
        ++seen[k];
        ++kinds;
      }
    }
    if (kinds > 1) return false;
  }
  return seen[0] <= 1 && seen[1] <= 1 && seen[2] <= 1;
}

void check_block(std::string_view text) {
  const mime::PartHeaders h = parse(text);
  check_names(h);
  const std::string first = summary(h);
  if (summary(parse(text)) != first) std::abort();  // not deterministic

  std::vector<std::string_view> lines = lines_of(text);
  if (!one_of_each(lines)) return;
  const mime::PartHeaders forward = parse(joined(lines));
  if (forward.content_type == mime::CTYPE_APPLEFILE ||
      forward.content_type == mime::CTYPE_MULTIPART_APPLEDOUBLE) {
    return;  // these name the file from the type too, and the AppleDouble name from the order
  }
  std::reverse(lines.begin(), lines.end());
  const mime::PartHeaders backward = parse(joined(lines));
  if (field(forward.filename) != field(backward.filename) ||
      field(forward.filename_charset) != field(backward.filename_charset) ||
      forward.filename_source != backward.filename_source) {
    std::abort();  // the file name depends on the order of the headers
  }
}

// `value` as a quoted-string: \ before every " and \.
std::string quoted(std::string_view value) {
  std::string s = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') s.push_back('\\');
    s.push_back(c);
  }
  s.push_back('"');
  return s;
}

std::string percent_encoded(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string s;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
      s.push_back(c);
    } else {
      s.push_back('%');
      s.push_back(hex[b >> 4]);
      s.push_back(hex[b & 0xF]);
    }
  }
  return s;
}

// `value` (no NUL, CR or LF) written as a quoted-string and as RFC 2231 sections, in an order
// and with index gaps taken from `shape`, must read back unchanged.
void check_round_trip(std::string_view value, std::string_view shape) {
  mime::ParameterValue got;
  const std::string plain = "other=x; name=" + quoted(value) + " ; more=\"a;b\"";
  if (!mime::find_parameter(plain, "name", mime::Repeated::first, nullptr, got) ||
      got.value != value || !got.charset.empty()) {
    std::abort();
  }

  if (value.empty()) return;
  const std::size_t count = std::min<std::size_t>(
      value.size(), 1 + (shape.empty() ? 0 : static_cast<unsigned char>(shape[0]) % 6));
  struct Section {
    unsigned index;
    std::string text;
  };
  std::vector<Section> sections;
  std::size_t at = 0;
  unsigned index = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t take = i + 1 == count ? value.size() - at : (value.size() - at) / (count - i);
    const std::string_view piece = value.substr(at, take);
    at += take;
    const bool extended = i == 0 || i >= shape.size() || (shape[i] & 1) != 0;
    std::string attribute = "name*" + std::to_string(index);
    std::string text = extended
                           ? attribute + "*=" + (i == 0 ? "UTF-8'en'" : "") + percent_encoded(piece)
                           : attribute + "=" + quoted(piece);
    sections.push_back({index, std::move(text)});
    index += 1 + (i < shape.size() ? static_cast<unsigned char>(shape[i]) % 3 : 0);
  }
  // a permutation of the sections from the shape bytes
  for (std::size_t i = sections.size(); i > 1; --i) {
    const std::size_t pick =
        i - 1 < shape.size() ? static_cast<unsigned char>(shape[i - 1]) % i : 0;
    std::swap(sections[i - 1], sections[pick]);
  }
  std::string params = "x=1";
  for (const auto& s : sections) params += "; " + s.text;
  params += "; name=\"plain loses\"";
  if (!mime::find_parameter(params, "name", mime::Repeated::last, nullptr, got) ||
      got.value != value || got.charset != "UTF-8") {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::string_view text = all.substr(0, all.find('\0'));  // up to the first NUL
  check_block(text);
  if (text.size() < all.size()) {
    // what follows a NUL is never read
    if (summary(parse(all)) != summary(parse(text))) std::abort();
  }

  for (const auto* search : {"name", "filename", "boundary"}) {
    for (auto repeated : {mime::Repeated::first, mime::Repeated::last}) {
      mime::ParameterValue got;
      mime::EncodedWordOptions words;
      if (mime::find_parameter(text, search, repeated, &words, got)) {
        if (got.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
            got.charset.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
          std::abort();
        }
      }
    }
  }

  // the first line's bytes as a value to write and read back; the rest shapes the sections
  const std::string_view value = text.substr(0, std::min(text.find_first_of("\r\n"), text.size()));
  const std::string_view shape = text.substr(value.size());
  check_round_trip(value.substr(0, 512), shape.substr(0, 16));
  return 0;
}
