// The conversion of names to UTF-8. The first byte picks a charset from a table (or, above the
// table, takes the bytes up to the first LF as the charset name); the rest is the name. What
// comes out is valid UTF-8 without NUL, CR or LF, the same from a second call and a second
// object, the same for an unknown charset as for none, the input itself for valid UTF-8 declared
// UTF-8 or undeclared, and a Windows-1252 reading (by the table below) for other undeclared text.
// A name converted in place fits its field and is cut between characters; a cut UTF-8 character
// and a UTF-16 text of odd length end in "_"; stateful charsets (ISO-2022-JP, UTF-7) end and
// stay valid. Many objects over many charsets leave no descriptor open.
#include <dirent.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/utf8_names.h"
#include "fuzz_support.h"

using namespace mailvex;

namespace {

constexpr const char* charsets[] = {
    "",           "utf-8",          "UTF-8",       "us-ascii",
    "iso-8859-1", "windows-1252",   "iso-8859-15", "koi8-r",
    "shift_jis",  "euc-jp",         "iso-2022-jp", "utf-7",
    "utf-16",     "utf-16le",       "utf-16be",    "utf-32",
    "gb18030",    "big5",           "euc-kr",      "utf-8*en",
    "x-unknown",  "utf-8/translit", "utf 8",       "cp1251",
};
constexpr std::size_t charset_count = sizeof(charsets) / sizeof(charsets[0]);

// Windows-1252 0x80..0x9F as code points; 0 where the code page defines no character (the
// conversion writes "_" for those bytes).
constexpr std::array<unsigned, 32> cp1252_high = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The Windows-1252 reading of `text`, with NUL, CR and LF as "_" (they would end the name or
// its line).
std::string windows_1252(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || c == '\r' || c == '\n') {
      out.push_back('_');
    } else if (c >= 0x80 && c <= 0x9F) {
      const unsigned cp = cp1252_high[c - 0x80];
      if (cp == 0) {
        out.push_back('_');
      } else {
        fuzz_support::put_utf8(cp, out);
      }
    } else {
      fuzz_support::put_utf8(c, out);
    }
  }
  return out;
}

bool has_breaks(std::string_view s) {
  return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos;
}

int open_descriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned pick = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string charset;
  if (pick < charset_count * 8) {
    charset = charsets[pick % charset_count];
  } else {
    const std::size_t lf = rest.find('\n');
    charset.assign(rest.substr(0, lf == rest.npos ? 0 : lf));
    rest.remove_prefix(lf == rest.npos ? 0 : lf + 1);
  }
  const std::string text(rest);
  const int fds_before = open_descriptors();

  base::Utf8Names names;
  const std::string out = names.convert(charset, text);
  if (!base::is_valid_utf8(out) || has_breaks(out)) std::abort();
  if (names.convert(charset, text) != out) std::abort();  // the descriptor's state is reset
  {
    base::Utf8Names other;
    if (other.convert(charset, text) != out) std::abort();
  }
  if (!names.knows(charset) && names.convert("", text) != out) std::abort();
  if (base::is_valid_utf8(text) && !has_breaks(text)) {
    if (names.convert("utf-8", text) != text || names.convert("", text) != text) std::abort();
  } else if (!base::is_valid_utf8(text)) {
    if (names.convert("", text) != windows_1252(text)) std::abort();
  }
  // A cut multibyte character, or a UTF-16 text of odd length, ends in "_".
  if (!text.empty()) {
    // UTF-16LE of the text's bytes as Latin-1 characters, with one byte more: the Latin-1
    // reading and a "_"
    std::string u16;
    std::string latin1;
    for (const char c : text.substr(1)) {
      u16.push_back(c);
      u16.push_back('\0');
      fuzz_support::put_utf8(static_cast<unsigned char>(c), latin1);
    }
    u16.push_back(text[0]);
    for (char& c : latin1) {
      if (c == '\0' || c == '\r' || c == '\n') c = '_';
    }
    if (names.convert("utf-16le", u16) != latin1 + "_") std::abort();
    // the text read as valid UTF-8, with the last byte of its last multibyte character dropped
    std::string cut = names.convert("", text);
    std::size_t lead = cut.size();
    while (lead > 0 && static_cast<unsigned char>(cut[lead - 1]) < 0xC0) --lead;
    if (lead > 0) {
      std::size_t end = lead;
      while (end < cut.size() && is_continuation(cut[end])) ++end;
      cut.resize(end - 1);
      const std::string read = names.convert("utf-8", cut);
      if (read.empty() || read.back() != '_' || !base::is_valid_utf8(read)) std::abort();
    }
  }
  // Stateful charsets over the same bytes: valid, and they end (a hang shows as a timeout).
  for (const char* stateful : {"iso-2022-jp", "utf-7", "utf-16"}) {
    const std::string s = names.convert(stateful, text);
    if (!base::is_valid_utf8(s) || has_breaks(s)) std::abort();
  }

  // In place: the NUL-terminated name in fields of a few sizes.
  const std::string name = text.substr(0, text.find('\0'));
  const std::string whole = names.convert(charset, name);
  for (const std::size_t field : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{32},
                                  std::size_t{256}, name.size() + 1}) {
    std::string buffer(std::max(field, name.size() + 1), '\0');
    std::memcpy(buffer.data(), name.c_str(), name.size() + 1);
    names.convert_in_place(charset, buffer.data(), field);
    const std::size_t len = std::strlen(buffer.c_str());
    if (len >= field || !base::is_valid_utf8(std::string_view(buffer.c_str(), len)) ||
        has_breaks(std::string_view(buffer.c_str(), len)))
      std::abort();
    if (whole.size() < field && std::string_view(buffer.c_str(), len) != whole) std::abort();
  }

  // Objects meeting more charsets than they keep open at once (for one input in eight: opening
  // a descriptor is slow).
  for (int round = 0; round < ((pick & 7) == 0 ? 2 : 0); ++round) {
    base::Utf8Names many;
    for (std::size_t i = 0; i < charset_count; ++i) {
      if (!base::is_valid_utf8(many.convert(charsets[(i + pick) % charset_count], text)))
        std::abort();
    }
  }
  if (open_descriptors() != fds_before) std::abort();
  return 0;
}
