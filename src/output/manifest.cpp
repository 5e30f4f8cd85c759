// The manifest writer: one JSON object per line for every file the run writes, and for every
// bound reached and anomaly met.
//
// Nothing is kept per file: each record is written and flushed as soon as its file is complete,
// with the size the file has at that moment. Whether a file is removed again is known when it is
// written (the temporary mailbox pieces always are; with --no-nameless so are the parts that got
// a generated name), so its record says so at once; a removal that fails later adds a second
// record of the same file with "removed": false. The last record of a name describes the file
// that is left. A limit or anomaly that concerns the part being written is held until that
// part's file record, so that it can name the file; everything else is written where it is met.
#include "output/manifest.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "base/interruption.h"
#include "base/text.h"

namespace mailvex::output {

namespace {

const char* source_text(ManifestSource source) noexcept {
  switch (source) {
    case ManifestSource::mime_part:
      return "mime-part";
    case ManifestSource::generated_nameless:
      return "generated-nameless";
    case ManifestSource::uudecoded:
      return "uudecoded";
    case ManifestSource::tnef_attachment:
      return "tnef-attachment";
    case ManifestSource::tnef_rtf_body:
      return "tnef-rtf-body";
    case ManifestSource::double_cr:
      return "double-cr";
    case ManifestSource::header_dump:
      return "header-dump";
    case ManifestSource::mailbox_piece:
      return "mailbox-piece";
    case ManifestSource::message_dir:
      return "message-dir";
  }
  return "mime-part";
}

const char* origin_text(NameOrigin from) noexcept {
  switch (from) {
    case NameOrigin::content_type:
      return "content-type";
    case NameOrigin::disposition:
      return "disposition";
    case NameOrigin::location:
      return "location";
    case NameOrigin::uuencode:
      return "uuencode";
    case NameOrigin::tnef_title:
      return "tnef-title";
    case NameOrigin::tnef_long:
      return "tnef-long";
  }
  return "content-type";
}

// Hands the JSON string of `text`, quotes included, to `put` in pieces.
template <typename Put>
void escape(const char* text, Put&& put) noexcept {
  static constexpr char hex[] = "0123456789abcdef";
  put("\"", 1);
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  while (*s != '\0') {
    const unsigned char c = *s;
    if (c >= 0x80) {
      const std::size_t n = base::utf8_sequence_length(std::string_view(
          reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), 4)));
      if (n > 0) {
        put(reinterpret_cast<const char*>(s), n);
        s += n;
        continue;
      }
    }
    char code[7] = {'\\', 0, 0, 0, 0, 0, 0};
    std::size_t length = 2;
    switch (c) {
      case '"':
      case '\\':
        code[1] = static_cast<char>(c);
        break;
      case '\b':
        code[1] = 'b';
        break;
      case '\f':
        code[1] = 'f';
        break;
      case '\n':
        code[1] = 'n';
        break;
      case '\r':
        code[1] = 'r';
        break;
      case '\t':
        code[1] = 't';
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          put(reinterpret_cast<const char*>(s), 1);
          ++s;
          continue;
        }
        // a control character, DEL, or a byte outside any valid sequence: its Latin-1 reading
        code[1] = 'u';
        code[2] = '0';
        code[3] = '0';
        code[4] = hex[c >> 4];
        code[5] = hex[c & 0x0F];
        length = 6;
        break;
    }
    put(code, length);
    ++s;
  }
  put("\"", 1);
}

// One record being written; the first failed write of the manifest is kept in `error`.
class Line {
 public:
  Line(std::FILE* out, int& error) noexcept : out_(out), error_(error) {}
  void text(const char* s) noexcept { raw(s, std::strlen(s)); }
  void raw(const char* s, std::size_t n) noexcept {
    if (ok_ && n > 0 && std::fwrite(s, 1, n, out_) != n) fail();
  }
  void string(const char* s) noexcept {
    escape(s, [this](const char* piece, std::size_t n) { raw(piece, n); });
  }
  void string_or_null(const char* s) noexcept {
    if (s == nullptr || s[0] == '\0') {
      text("null");
      return;
    }
    escape(s, [this](const char* piece, std::size_t n) { raw(piece, n); });
  }
  // The "file" member's value: `name` (null: none), inside `dir` when that is not empty, as in
  // the file's own record.
  void file(const char* dir, const char* name) noexcept {
    if (name != nullptr && name[0] != '\0' && dir[0] != '\0') {
      path(dir, name);
    } else {
      string_or_null(name);
    }
  }
  // The JSON string of "dir/name".
  void path(const char* dir, const char* name) noexcept {
    std::string joined;
    try {
      joined.append(dir).append("/").append(name);
    } catch (const std::bad_alloc&) {
      fail_with(ENOMEM);  // a record without its directory would name another file
      return;
    }
    escape(joined.c_str(), [this](const char* piece, std::size_t n) { raw(piece, n); });
  }
  // The names as an array of {"name": ..., "from": ...}; an empty name is not listed.
  void names(const CarriedName* names, int count) noexcept {
    text("[");
    bool first = true;
    for (int i = 0; names != nullptr && i < count && i < max_carried_names; ++i) {
      if (names[i].text == nullptr || names[i].text[0] == '\0') continue;
      text(first ? "{\"name\":" : ",{\"name\":");
      first = false;
      escape(names[i].text, [this](const char* piece, std::size_t n) { raw(piece, n); });
      text(",\"from\":\"");
      text(origin_text(names[i].from));
      text("\"}");
    }
    text("]");
  }
  void number_or_null(long long value, bool known) noexcept {
    if (!known) {
      text("null");
      return;
    }
    char digits[32];
    const int n = std::snprintf(digits, sizeof digits, "%lld", value);
    if (n > 0) raw(digits, static_cast<std::size_t>(n));
  }
  void end() noexcept {
    text("}\n");
    if (ok_ && std::fflush(out_) != 0) fail();
  }

 private:
  void fail_with(int error) noexcept {
    errno = error;
    fail();
  }
  void fail() noexcept {
    ok_ = false;
    if (error_ == 0) error_ = errno != 0 ? errno : EIO;
  }
  std::FILE* out_;
  int& error_;
  bool ok_ = true;
};

const char* base_name(const char* path) noexcept {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void Manifest::set_stream(std::FILE* out) noexcept {
  out_ = out;
  error_ = 0;
  part_ = PartContext{};
  held_count_ = 0;
  pending_limit_ = PendingLimit{};
}

int Manifest::record(const ManifestEntry& entry) noexcept {
  if (out_ == nullptr) return 0;
  if (entry.path == nullptr && entry.file == nullptr) return -1;
  const char* file = entry.file != nullptr ? entry.file : base_name(entry.path);
  struct stat st {};
  const bool sized = entry.created && entry.path != nullptr && ::lstat(entry.path, &st) == 0;

  Line line(out_, error_);
  line.text("{\"file\":");
  line.file(dir_.data(), file);
  line.text(",\"original\":");
  line.string_or_null(entry.original);
  line.text(",\"names\":");
  line.names(entry.names, entry.name_count);
  line.text(",\"content_type\":");
  line.string_or_null(entry.content_type);
  line.text(",\"encoding\":");
  line.string_or_null(entry.encoding);
  line.text(",\"source\":\"");
  line.text(source_text(entry.source));
  line.text("\",\"level\":");
  line.number_or_null(entry.level, entry.level >= 0);
  line.text(",\"message\":");
  line.number_or_null(message_, message_ >= 0);
  line.text(",\"size\":");
  line.number_or_null(static_cast<long long>(st.st_size), sized);
  line.text(",\"removed\":");
  line.text(entry.removed ? "true" : "false");
  if (entry.error != 0) {
    line.text(",\"complete\":false,\"error\":");
    line.string_or_null(base::error_text(entry.error));
  } else if (entry.path != nullptr && is_cut(entry.path)) {
    line.text(",\"complete\":false,\"error\":\"cut at the max-bytes limit\"");
  }
  line.end();
  return 0;
}

bool Manifest::is_cut(const char* path) const noexcept {
  for (const std::string& cut : cut_) {
    if (cut == path) return true;
  }
  return false;
}

void Manifest::note_cut(const char* path) noexcept {
  if (path == nullptr || is_cut(path)) return;
  try {
    cut_.emplace_back(path);
  } catch (const std::bad_alloc&) {
    // the record cannot say it; the limit record still tells that the cap was reached
  }
}

int Manifest::record_kept(const char* path, ManifestSource source) noexcept {
  struct stat st {};
  if (path == nullptr || ::lstat(path, &st) != 0) return 0;  // gone after all: nothing is left
  ManifestEntry entry;
  entry.path = path;
  entry.source = source;
  entry.level = -1;
  entry.removed = false;
  return record(entry);
}

int Manifest::set_message(int message) noexcept {
  const int previous = message_;
  message_ = message < 0 ? -1 : message;
  return previous;
}

void Manifest::set_dir(const char* dir) noexcept {
  dir_[0] = '\0';
  if (dir != nullptr) base::copy_bounded(dir_.data(), dir, dir_.size());
}

int Manifest::set_level(int level) noexcept {
  const int previous = level_;
  level_ = level;
  return previous;
}

void Manifest::begin_part(const char* original, bool generated, bool removed,
                          const CarriedName* names, int name_count) noexcept {
  part_.pending = true;
  part_.names = names;
  part_.name_count = names != nullptr ? name_count : 0;
  part_.generated = generated;
  part_.removed = removed;
  part_.has_original = original != nullptr && original[0] != '\0';
  part_.original[0] = '\0';
  if (part_.has_original) {
    base::copy_bounded(part_.original.data(), original, part_.original.size());
  }
}

int Manifest::part_written(const char* path, const char* content_type, const char* encoding,
                           int level, int error, bool created) noexcept {
  if (out_ == nullptr || path == nullptr) {
    part_.pending = false;
    write_limit(nullptr);
    write_held(nullptr);
    return 0;
  }
  ManifestEntry entry;
  entry.path = path;
  if (part_.pending && part_.has_original) entry.original = part_.original.data();
  if (part_.pending) {
    entry.names = part_.names;
    entry.name_count = part_.name_count;
  }
  entry.content_type = content_type;
  entry.encoding = encoding;
  entry.level = level;
  entry.error = error;
  entry.created = created;
  const bool generated = part_.pending && part_.generated;
  entry.source = generated ? ManifestSource::generated_nameless : ManifestSource::mime_part;
  entry.removed = part_.pending && part_.removed;
  part_.pending = false;
  const int result = record(entry);
  write_limit(path);
  write_held(path);
  return result;
}

int Manifest::part_written(const char* path) noexcept {
  return part_written(path, nullptr, nullptr, level_);
}

int Manifest::record_limit(const char* which, long long value, int level,
                           const char* file) noexcept {
  *not_in_full_ = true;
  if (out_ == nullptr || which == nullptr) return 0;
  Line line(out_, error_);
  line.text("{\"type\":\"limit\",\"limit\":");
  line.string_or_null(which);
  line.text(",\"value\":");
  line.number_or_null(value, true);
  line.text(",\"level\":");
  line.number_or_null(level, level >= 0);
  line.text(",\"message\":");
  line.number_or_null(message_, message_ >= 0);
  line.text(",\"file\":");
  line.file(dir_.data(), file != nullptr ? base_name(file) : nullptr);
  line.end();
  return 0;
}

void Manifest::note_limit(const char* which, long long value, int level) noexcept {
  *not_in_full_ = true;
  write_limit(nullptr);  // an earlier one that no part took
  pending_limit_ = PendingLimit{which, value, level};
}

void Manifest::write_limit(const char* file) noexcept {
  const PendingLimit limit = pending_limit_;
  pending_limit_ = PendingLimit{};
  if (limit.which != nullptr) record_limit(limit.which, limit.value, limit.level, file);
}

namespace {

// Writes an anomaly record; value i is null when `is_null(i)`, else `text(i)` of `length(i)`.
template <typename Text>
void anomaly_line(std::FILE* out, int& error, const char* what, int level, int message,
                  const char* dir, const char* file, int value_count, Text&& text) noexcept {
  Line line(out, error);
  line.text("{\"type\":\"anomaly\",\"anomaly\":");
  line.string_or_null(what);
  line.text(",\"level\":");
  line.number_or_null(level, level >= 0);
  line.text(",\"message\":");
  line.number_or_null(message, message >= 0);
  line.text(",\"file\":");
  line.file(dir, file != nullptr ? base_name(file) : nullptr);
  line.text(",\"values\":[");
  for (int i = 0; i < value_count && i < max_anomaly_values; ++i) {
    if (i > 0) line.text(",");
    const char* value = text(i);
    if (value == nullptr) {
      line.text("null");
    } else {
      line.string(value);  // an empty value is a value, not a missing one
    }
  }
  line.text("]");
  line.end();
}

}  // namespace

int Manifest::record_anomaly(const char* what, int level, const char* file,
                             const char* const* values, int value_count) noexcept {
  *not_in_full_ = true;
  if (out_ == nullptr || what == nullptr) return 0;
  if (values == nullptr) value_count = 0;
  anomaly_line(out_, error_, what, level, message_, dir_.data(), file, value_count,
               [values](int i) { return values[i]; });
  return 0;
}

void Manifest::hold_anomaly(const char* what, int level, const std::string_view* values,
                            int value_count) noexcept {
  *not_in_full_ = true;
  if (out_ == nullptr || what == nullptr) return;
  if (values == nullptr) value_count = 0;
  if (value_count > max_anomaly_values) value_count = max_anomaly_values;
  std::array<std::string, max_anomaly_values> copies;
  unsigned null_values = 0;
  try {
    for (int i = 0; i < value_count; ++i) {
      const auto at = static_cast<std::size_t>(i);
      if (values[at].data() == nullptr) {
        null_values |= 1U << at;
      } else {
        copies[at].assign(values[at]);
      }
    }
  } catch (const std::bad_alloc&) {
    return;  // no copy to hold: the run is marked all the same
  }
  if (!part_.pending || held_count_ >= max_held_anomalies) {
    anomaly_line(
        out_, error_, what, level, message_, dir_.data(), nullptr, value_count, [&](int i) {
          return (null_values >> i & 1U) != 0 ? nullptr
                                              : copies[static_cast<std::size_t>(i)].c_str();
        });
    return;
  }
  HeldAnomaly& held = held_[static_cast<std::size_t>(held_count_++)];
  held.what = what;
  held.level = level;
  held.value_count = value_count;
  held.null_values = null_values;
  held.values.swap(copies);
}

void Manifest::hold_anomaly(const char* what, int level, const char* const* values,
                            int value_count) noexcept {
  std::array<std::string_view, max_anomaly_values> views{};
  if (values == nullptr) value_count = 0;
  if (value_count > max_anomaly_values) value_count = max_anomaly_values;
  for (int i = 0; i < value_count; ++i) {
    const char* value = values[i];
    if (value != nullptr) views[static_cast<std::size_t>(i)] = value;
  }
  hold_anomaly(what, level, views.data(), value_count);
}

void Manifest::write_held(const char* file) noexcept {
  const int count = held_count_;
  held_count_ = 0;
  if (out_ == nullptr) return;
  for (int n = 0; n < count; ++n) {
    const HeldAnomaly& held = held_[static_cast<std::size_t>(n)];
    anomaly_line(out_, error_, held.what, held.level, message_, dir_.data(), file, held.value_count,
                 [&held](int i) {
                   return (held.null_values >> i & 1U) != 0
                              ? nullptr
                              : held.values[static_cast<std::size_t>(i)].c_str();
                 });
  }
}

int json_string(const char* text, char* out, int size) noexcept {
  if (text == nullptr || out == nullptr || size < 1) return -1;
  std::size_t used = 0;
  bool fits = true;
  const auto room = static_cast<std::size_t>(size);
  escape(text, [&](const char* piece, std::size_t n) {
    if (!fits || used + n >= room) {
      fits = false;
      return;
    }
    std::memcpy(out + used, piece, n);
    used += n;
  });
  if (!fits) {
    out[0] = '\0';
    return -1;
  }
  out[used] = '\0';
  return static_cast<int>(used);
}

}  // namespace mailvex::output
