// The anomaly checks. The first byte picks one of four checks (its value mod 4), the second
// byte the settings or the shape; the rest is the input.
// 0: a whole run over the input as one message, without and with --manifest and --strict: the
//    same files with the same bytes; every manifest line is one valid JSON object, each typed
//    record a "limit" or an "anomaly" with a known name; the run is marked not unpacked in full
//    exactly when such a record exists, with the manifest as without it.
// 1: the signature check over each start of the input (0 to 96 bytes, and the whole), each in a
//    block of its own size, so that ASan sees a read past it.
// 2: two Content-Type, Content-Transfer-Encoding or Content-Disposition fields with values taken
//    from the input (split at "|"), in both orders: the repeated-header records are the same, their
//    two values swapped, and there is none when the values are equal.
// 3: a message the target builds from a small grammar (a multipart of parts with base64,
//    quoted-printable or 7bit bodies of the input's bytes, plain ASCII names, every boundary
//    closed): no anomaly, no limit, and the run is unpacked in full.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/utf8_names.h"
#include "formats/signatures.h"
#include "fuzz_support.h"

using namespace mailvex;

namespace {

namespace fs = std::filesystem;

// ---- a JSON checker: a record is one object; its string and string-array members are kept ----

struct Record {
  std::map<std::string, std::string> strings;
  std::map<std::string, std::vector<std::string>> arrays;  // arrays of strings (nulls as "\0")
  std::vector<std::string> members;                        // every member name
};

class Json {
 public:
  explicit Json(std::string_view s) : s_(s) {}

  bool object(Record& r) {
    space();
    if (!eat('{')) return false;
    space();
    if (eat('}')) return end();
    for (;;) {
      space();
      std::string name;
      if (!string(name)) return false;
      r.members.push_back(name);
      space();
      if (!eat(':')) return false;
      space();
      if (peek() == '"') {
        std::string v;
        if (!string(v)) return false;
        r.strings[name] = v;
      } else if (peek() == '[') {
        std::vector<std::string> items;
        if (!array(items)) return false;
        r.arrays[name] = items;
      } else if (!value()) {
        return false;
      }
      space();
      if (eat('}')) return end();
      if (!eat(',')) return false;
    }
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c || i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool end() {
    space();
    return i_ == s_.size();
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool string(std::string& out) {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return mailvex::base::is_valid_utf8(out);
      if (c < 0x20) return false;  // control characters are escaped
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      const char e = peek();
      ++i_;
      static constexpr std::string_view escaped = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
      if (const auto k = escaped.find(e); k != std::string_view::npos) {
        out.push_back(meant[k]);
        continue;
      }
      if (e != 'u' || i_ + 4 > s_.size()) return false;
      unsigned cp = 0;
      const char* hex = s_.data() + i_;
      if (std::from_chars(hex, hex + 4, cp, 16).ptr != hex + 4) return false;
      i_ += 4;
      if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // the writer escapes bytes only
      fuzz_support::put_utf8(cp, out);
    }
    return false;
  }
  // An array; its strings (null as "\0") are kept, other items (the objects of a file's names)
  // only checked.
  bool array(std::vector<std::string>& items) {
    if (!eat('[')) return false;
    space();
    if (eat(']')) return true;
    for (;;) {
      space();
      std::string v;
      if (peek() == '"') {
        if (!string(v)) return false;
        items.push_back(v);
      } else if (literal("null")) {
        items.emplace_back(1, '\0');
      } else if (!value()) {
        return false;
      }
      space();
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }
  // Any value, checked and skipped.
  bool value() {
    if (++depth_ > 8) return false;  // records nest two deep
    const bool ok = any();
    --depth_;
    return ok;
  }
  bool any() {
    if (literal("true") || literal("false") || literal("null")) return true;
    if (peek() == '"') {
      std::string v;
      return string(v);
    }
    if (peek() == '[') {
      std::vector<std::string> items;
      return array(items);
    }
    if (eat('{')) {
      space();
      if (eat('}')) return true;
      for (;;) {
        space();
        std::string name;
        if (!string(name)) return false;
        space();
        if (!eat(':')) return false;
        space();
        if (!value()) return false;
        space();
        if (eat('}')) return true;
        if (!eat(',')) return false;
      }
    }
    const std::size_t start = i_;
    if (peek() == '-') ++i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start && s_[i_ - 1] != '-';
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

constexpr const char* anomaly_names[] = {
    "base64-truncated",        "uuencode-truncated", "tnef-damaged",  "multipart-unclosed",
    "repeated-header",         "repeated-parameter", "name-mismatch", "header-unterminated",
    "base64-outside-alphabet", "message-partial",    "no-headers",    "signature-mismatch"};
constexpr const char* limit_names[] = {"recursion",  "streams",   "walks",    "nesting",
                                       "boundaries", "max-files", "max-bytes"};

template <std::size_t N>
bool listed(const char* const (&names)[N], const std::string& name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// ---- one whole run ----

struct Outcome {
  std::map<std::string, std::string> files;  // path in the output directory: bytes
  std::vector<Record> typed;                 // the limit and anomaly records
  bool not_in_full = false;
};

std::string read_file(const fs::path& p) {
  std::ifstream s(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(s), std::istreambuf_iterator<char>()};
}

Outcome run_once(std::string_view message, unsigned flags, bool manifest) {
  fuzz_support::Scratch work;
  const auto out = work.path() / "out";
  fs::create_directory(out);
  const auto input = work.path() / "input.eml";
  {
    std::ofstream f(input, std::ios::binary);
    f.write(message.data(), static_cast<std::streamsize>(message.size()));
  }
  const auto manifest_path = work.path() / "manifest.jsonl";
  auto run = std::make_unique<unpack::Run>();
  fuzz_support::init_engine(*run, (flags & 1) ? 0 : 1);
  run->settings.set_dumpheaders((flags & 2) ? 1 : 0);
  run->settings.set_no_nameless((flags & 4) ? 1 : 0);
  run->settings.set_name_by_type((flags & 8) ? 1 : 0);
  run->settings.set_paranoid_names((flags & 16) ? 1 : 0);
  run->settings.set_utf8_names((flags & 32) ? 1 : 0);
  run->settings.set_verbose((flags & 64) ? 1 : 0);
  run->settings.set_strict(manifest ? 1 : 0);
  std::FILE* m = nullptr;
  if (manifest) {
    m = std::fopen(manifest_path.c_str(), "wb");
    if (m == nullptr) std::abort();
    run->manifest.set_stream(m);
  }
  unpack::unpack_input(*run, out.c_str(), input.c_str(), 0);
  Outcome o;
  o.not_in_full = run->not_in_full;
  if (m != nullptr) {
    run->manifest.set_stream(nullptr);
    std::fclose(m);
    const std::string text = read_file(manifest_path);
    if (!text.empty() && text.back() != '\n') std::abort();  // every record ends its line
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t lf = text.find('\n', at);
      Record r;
      if (!Json(std::string_view(text).substr(at, lf - at)).object(r)) std::abort();
      at = lf + 1;
      if (std::find(r.members.begin(), r.members.end(), "type") == r.members.end()) continue;
      const auto type = r.strings.find("type");
      if (type == r.strings.end()) std::abort();
      if (type->second == "anomaly") {
        if (!listed(anomaly_names, r.strings["anomaly"])) std::abort();
        if (r.arrays.find("values") == r.arrays.end()) std::abort();
      } else if (type->second == "limit") {
        if (!listed(limit_names, r.strings["limit"])) std::abort();
      } else {
        std::abort();
      }
      o.typed.push_back(std::move(r));
    }
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(out, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) o.files[fs::relative(it->path(), out).string()] = read_file(*it);
  }
  return o;
}

void check_run(std::string_view message, unsigned flags) {
  const Outcome plain = run_once(message, flags, false);
  const Outcome recorded = run_once(message, flags, true);
  if (plain.files != recorded.files) std::abort();
  if (recorded.not_in_full != !recorded.typed.empty()) std::abort();
  if (plain.not_in_full != recorded.not_in_full) std::abort();
}

// ---- signatures ----

void check_signatures(std::string_view bytes) {
  const std::string_view names[] = {"a.txt", "setup.exe", "b"};
  formats::Declared declared[3];
  declared[1].type = "application/octet-stream";
  declared[1].names = names;
  declared[1].name_count = 3;
  declared[2].type = "text/plain";
  declared[2].names = names;
  declared[2].name_count = 1;
  const std::size_t most = std::min<std::size_t>(bytes.size(), 96);
  for (std::size_t n = 0; n <= most + 1; ++n) {
    const std::size_t len = n <= most ? n : bytes.size();
    auto head = std::make_unique<char[]>(len == 0 ? 1 : len);  // exact block: ASan sees overreads
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len), head.get());
    const formats::Signature* sig = formats::find_signature(std::string_view(head.get(), len));
    if (sig == nullptr) continue;
    if (sig->name == nullptr || sig->types == nullptr || sig->extensions == nullptr) std::abort();
    for (const auto& d : declared) {
      const std::string_view against = formats::contradicting(*sig, d);
      if (d.type.empty() && d.name_count == 0 && !against.empty()) std::abort();
    }
  }
}

// ---- repeated header fields ----

// A header value from the input: no line break or NUL, at most 60 bytes.
std::string field_value(std::string_view& rest) {
  std::string v;
  while (!rest.empty() && v.size() < 60) {
    const char c = rest.front();
    rest.remove_prefix(1);
    if (c == '|') break;
    v.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  }
  return v;
}

std::vector<std::vector<std::string>> repeated_headers(const Outcome& o) {
  std::vector<std::vector<std::string>> found;
  for (const Record& r : o.typed) {
    const auto a = r.strings.find("anomaly");
    if (a != r.strings.end() && a->second == "repeated-header")
      found.push_back(r.arrays.at("values"));
  }
  return found;
}

void check_repeated(unsigned shape, std::string_view rest) {
  constexpr const char* fields[] = {"Content-Type", "Content-Transfer-Encoding",
                                    "Content-Disposition"};
  const char* field = fields[shape % 3];
  const std::string first = field_value(rest);
  const std::string second = (shape & 4) ? first : field_value(rest);
  // a body that nothing reads as parts with header blocks of their own, whichever field wins
  const std::string body = "text\n";
  const auto message = [&](const std::string& a, const std::string& b) {
    return "From: a@example.org\nSubject: s\n" + std::string(field) + ": " + a + "\n" + field +
           ": " + b + "\n\n" + body;
  };
  const unsigned flags = (shape >> 3) & 0x3F;
  const auto ab = repeated_headers(run_once(message(first, second), flags, true));
  const auto ba = repeated_headers(run_once(message(second, first), flags, true));
  if (ab.size() != ba.size()) std::abort();
  for (std::size_t i = 0; i < ab.size(); ++i) {
    if (ab[i].size() != 3 || ba[i].size() != 3) std::abort();
    if (ab[i][0] != ba[i][0] || ab[i][1] != ba[i][2] || ab[i][2] != ba[i][1]) std::abort();
  }
  if (first == second && !ab.empty()) std::abort();
}

// ---- the false-positive check ----

std::string base64_lines(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t line = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned v = 0;
    for (std::size_t k = 0; k < 3; ++k)
      v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(n > 1 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? alphabet[v & 63] : '=');
    if (++line == 19) {
      out.push_back('\n');
      line = 0;
    }
  }
  if (line != 0 || out.empty()) out.push_back('\n');
  return out;
}

std::string quoted_printable_lines(std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t column = 0;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (column >= 70) {
      out += "=\n";
      column = 0;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.') {
      out.push_back(static_cast<char>(c));
      ++column;
    } else {
      out.push_back('=');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      column += 3;
    }
  }
  out.push_back('\n');
  return out;
}

// Lines of lower-case words; each starts with "> ", so that none is a boundary, a uuencode begin
// line or a mailbox separator.
std::string seven_bit_lines(std::string_view bytes) {
  std::string out = "> ";
  std::size_t column = 0;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c % 9 == 0) {
      out += "\n> ";
      column = 0;
    } else {
      out.push_back(c % 7 == 0 ? ' ' : static_cast<char>('a' + c % 26));
      if (++column == 70) {
        out += "\n> ";
        column = 0;
      }
    }
  }
  out.push_back('\n');
  return out;
}

void check_clean(unsigned shape, std::string_view rest) {
  const int parts = 1 + static_cast<int>(shape % 5);
  const unsigned flags = shape & 0x7A;  // unique names, so that every part keeps its file
  const std::string boundary = "=_part_" + std::to_string(shape);
  std::string m =
      "From: sender@example.org\nTo: rcpt@example.org\nSubject: clean\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"" +
      boundary + "\"\n\nThis is a multipart message.\n";
  for (int i = 0; i < parts; ++i) {
    const unsigned kind = rest.empty() ? 0 : static_cast<unsigned char>(rest.front()) % 3;
    if (!rest.empty()) rest.remove_prefix(1);
    const std::size_t take =
        std::min<std::size_t>(rest.size(), rest.empty() ? 0 : 1 + rest.size() / (parts - i));
    // The content starts with text, so that it never starts like an executable or archive, and
    // each of its lines starts with "> ", so that a saved file never looks like mail (or holds
    // uuencoded data) when it is read again.
    std::string content = "part " + std::to_string(i) + ": ";
    for (std::size_t k = 0; k < take; ++k) {
      if (k > 0 && k % 512 == 0) content += "\n> ";
      content.push_back(rest[k] == '\n' || rest[k] == '\r' ? ' ' : rest[k]);
    }
    rest.remove_prefix(take);
    const std::string name = "file" + std::to_string(i) + (kind == 2 ? ".txt" : ".bin");
    m += "--" + boundary + "\n";
    if (kind == 2) {
      m += "Content-Type: text/plain; charset=us-ascii; name=\"" + name +
           "\"\nContent-Transfer-Encoding: 7bit\nContent-Disposition: attachment; filename=\"" +
           name + "\"\n\n" + seven_bit_lines(content);
    } else {
      m += "Content-Type: application/octet-stream; name=\"" + name +
           "\"\nContent-Transfer-Encoding: " + (kind == 0 ? "base64" : "quoted-printable") +
           "\nContent-Disposition: attachment; filename=\"" + name + "\"\n\n" +
           (kind == 0 ? base64_lines(content) : quoted_printable_lines(content));
    }
  }
  m += "--" + boundary + "--\n";
  const Outcome o = run_once(m, flags, true);
  if (!o.typed.empty() || o.not_in_full) std::abort();
  if (o.files.size() < static_cast<std::size_t>(parts)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned pick = data[0] % 4;
  const unsigned shape = data[1];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (pick) {
    case 0:
      check_run(rest, shape);
      break;
    case 1:
      check_signatures(rest);
      break;
    case 2:
      check_repeated(shape, rest.substr(0, 4096));
      break;
    default:
      check_clean(shape, rest.substr(0, 16384));
      break;
  }
  return 0;
}
