// Unpacks TNEF containers (winmail.dat): every attachment under its title, and the RTF body of
// the message as QOF_<n>.rtf.
//
// Offsets inside the loaded stream are kept as 64-bit numbers, so a length near 2^32 can never
// wrap an offset or form a pointer past the stream. Where this decoder goes its own way:
// - A record or value whose data runs past the stream end (an attachment's data or title, a
//   property value) is cut to the bytes that remain, with a WARNING; it is the last record of
//   the stream, so the walk then ends.
// - A record length L with L + 9 above 0x7FFFFFFF ends the walk, including 0xFFFFFFF7-0xFFFFFFFE,
//   where L + 9 would wrap to a small number.
// - The property list of an attMsgProps or attAttachment record is read within that record's
//   data only.
// - A title that filters to nothing, to dots only, or to something still holding a slash gets
//   the generated name tnef_untitled_<n> (the counter runs for the whole run).
// - Output names are made free in the directory before use (unique names), and a path that does
//   not fit the path buffer is refused rather than cut.
// - An attachment whose data is held only in its properties (attAttachment) is written too: named
//   by its title, else its long file name, else its short file name, else a generated name. An
//   object is written as it is stored, its 16-byte interface id first; an embedded message is
//   also unpacked as the TNEF stream that follows that id, as deep as the run's recursion limit.
//   Data that an attachment-data record holds is never written a second time from a property.
// - Property lists (attMsgProps, attAttachment) are read as MS-OXTNEF lays them out: a named
//   property (id from 0x8000) is followed by its GUID and name, 2-byte values are padded to 4,
//   PT_I8 takes 8 bytes, multi-valued types hold a value count. A type or name kind whose layout
//   is not known ends the list's walk with a WARNING, since stepping it by a guess would read the
//   rest of the list from the wrong place; lengths are checked against what the list holds.
//   A count or length whose bits are all set is a number like any other there (a value that
//   claims 0xFFFFFFFF bytes is cut to what remains, as one claiming 0xFFFFFFFE is), not a failed
//   read that would drop the value or the whole list without a word.
// - A record id without its data type (the high 16 bits 0) is taken as the attribute acted on
//   whose tag (the low 16 bits) it holds, as other decoders do; the tags of those attributes
//   differ, so this names one attribute only.
// - Attachment data that neither a title nor a property list named is written under a generated
//   name when the next attachment starts or the stream ends, rather than dropped.
// - The compressed RTF body is written decompressed when it passes its size and CRC checks, and
//   as it came, with a WARNING, when it does not.
#include "formats/tnef.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/file.h"
#include "base/log.h"
#include "base/name_cut.h"
#include "base/text.h"
#include "base/trace.h"
#include "base/utf8_names.h"
#include "formats/tnef_rtf.h"
#include "output/manifest.h"
#include "output/name_filter.h"
#include "output/output_dir.h"
#include "output/output_file.h"

namespace mailvex::formats {

constexpr const char* module_name = "tnef";
// A name is read this far before it is shortened to its 255 bytes, so that a longer one still
// keeps its extension.
constexpr std::size_t tnef_name_read_chars = 1023;

namespace {

constexpr std::uint32_t tnef_signature = 0x223E9F78;
constexpr std::uint32_t read_failed_32 = 0xFFFFFFFF;
constexpr std::uint32_t read_failed_16 = 0xFFFF;

constexpr std::uint32_t att_attach_title = 0x00018010;
constexpr std::uint32_t att_attach_data = 0x0006800F;
constexpr std::uint32_t att_attach_rend_data = 0x00069002;
constexpr std::uint32_t att_msg_props = 0x00069003;
constexpr std::uint32_t att_attachment = 0x00069005;
constexpr std::uint32_t att_tnef_version = 0x00089006;
constexpr std::uint32_t att_oem_codepage = 0x00069007;

// Each attribute acted on has a tag (the low 16 bits) of its own, so a record whose id holds the
// tag alone, without the data type in the high 16 bits, names one of them without doubt.
constexpr std::array<std::uint32_t, 7> acted_on = {
    att_attach_title, att_attach_data,  att_attach_rend_data, att_msg_props,
    att_attachment,   att_tnef_version, att_oem_codepage};

// The attribute `id` stands for: itself, or the attribute acted on whose tag it holds when it
// carries no data type.
constexpr std::uint32_t attribute_of(std::uint32_t id) noexcept {
  if ((id >> 16) != 0) return id;
  for (const std::uint32_t known : acted_on) {
    if ((known & 0xFFFF) == id) return known;
  }
  return id;
}

constexpr bool tags_differ() noexcept {
  for (std::size_t i = 0; i < acted_on.size(); ++i) {
    for (std::size_t j = i + 1; j < acted_on.size(); ++j) {
      if ((acted_on[i] & 0xFFFF) == (acted_on[j] & 0xFFFF)) return false;
    }
  }
  return true;
}
static_assert(tags_differ(), "a tag without its data type must name one attribute only");

constexpr std::uint32_t pr_rtf_compressed = 0x10090102;
constexpr std::uint32_t pr_attach_data_bin = 0x37010102;
constexpr std::uint32_t pr_attach_data_obj = 0x3701000D;
constexpr std::uint32_t pr_attach_long_filename = 0x3707001E;
constexpr std::uint32_t pr_attach_long_filename_w = 0x3707001F;
constexpr std::uint32_t pr_attach_filename = 0x3704001E;
constexpr std::uint32_t pr_attach_filename_w = 0x3704001F;

constexpr std::uint32_t pt_string8 = 0x001E;
constexpr std::uint32_t pt_unicode = 0x001F;
constexpr std::uint32_t pt_binary = 0x0102;
constexpr std::uint32_t pt_object = 0x000D;
constexpr std::uint32_t mv_flag = 0x1000;         // a type with it holds a list of values
constexpr std::uint32_t first_named_id = 0x8000;  // ids from here are followed by their name
constexpr std::uint64_t guid_bytes = 16;
constexpr std::uint32_t named_by_id = 0;      // the name's kind: a 4-byte id follows
constexpr std::uint32_t named_by_string = 1;  // or a length and UTF-16LE text, padded to 4

// IID_IMessage, 00020307-0000-0000-C000-000000000046, in the byte order the stream holds it.
constexpr std::array<std::uint8_t, 16> iid_imessage = {
    0x07, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// Embedded messages are walked one inside the other on the stack: a fixed bound keeps the walk
// within a few hundred kilobytes whatever the recursion limit.
constexpr int embedded_bound = 64;

constexpr std::uint64_t record_header_bytes = 9;  // level, attribute id, length
constexpr std::uint64_t checksum_bytes = 2;
constexpr std::uint64_t largest_record_span = INT32_MAX;  // L + 9 must stay a positive int
constexpr std::uint64_t value_padding = 3;                // values are padded to 4 bytes

using Name = std::array<char, 256>;

// The checksum of a record's data: the sum of its bytes, modulo 2^16.
std::uint32_t checksum_of(const std::uint8_t* data, std::uint64_t length) noexcept {
  std::uint32_t sum = 0;
  for (std::uint64_t i = 0; i < length; ++i) sum += data[i];
  return sum & 0xFFFF;
}

// True when `width` bytes at `offset` lie before `limit`.
constexpr bool fits(std::uint64_t offset, std::uint64_t width, std::uint64_t limit) noexcept {
  return offset <= limit && limit - offset >= width;
}

std::uint32_t le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The bytes one value of the fixed-size type `type` takes in a property list: its width, a
// 2-byte value (PT_I2, PT_BOOLEAN) padded to 4; 0 when the type is not a fixed-size one.
constexpr std::uint64_t fixed_width(std::uint32_t type) noexcept {
  switch (type) {
    case 0x0002:  // PT_I2
    case 0x0003:  // PT_LONG
    case 0x0004:  // PT_R4
    case 0x000A:  // PT_ERROR
    case 0x000B:  // PT_BOOLEAN
      return 4;
    case 0x0005:  // PT_DOUBLE
    case 0x0006:  // PT_CURRENCY
    case 0x0007:  // PT_APPTIME
    case 0x0014:  // PT_I8
    case 0x0040:  // PT_SYSTIME
      return 8;
    case 0x0048:  // PT_CLSID
      return 16;
    default:
      return 0;
  }
}

// True for the types whose values are held as a length and that many bytes, padded to 4.
constexpr bool is_counted(std::uint32_t type) noexcept {
  return type == pt_string8 || type == pt_unicode || type == pt_binary || type == pt_object;
}

constexpr std::uint64_t padded(std::uint64_t length) noexcept {
  return (length + value_padding) & ~value_padding;
}

// Appends code point `cp` to `out` as UTF-8 when it fits before `cap`; false when it does not.
bool put_utf8(std::uint32_t cp, char* out, std::size_t* n, std::size_t cap) noexcept {
  std::array<std::uint8_t, 4> b{};
  std::size_t len = 0;
  if (cp < 0x80) {
    b[len++] = static_cast<std::uint8_t>(cp);
  } else if (cp < 0x800) {
    b[len++] = static_cast<std::uint8_t>(0xC0 | cp >> 6);
    b[len++] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    b[len++] = static_cast<std::uint8_t>(0xE0 | cp >> 12);
    b[len++] = static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F));
    b[len++] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  } else {
    b[len++] = static_cast<std::uint8_t>(0xF0 | cp >> 18);
    b[len++] = static_cast<std::uint8_t>(0x80 | (cp >> 12 & 0x3F));
    b[len++] = static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F));
    b[len++] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  }
  if (cap - *n < len) return false;
  std::copy_n(b.begin(), len, out + *n);
  *n += len;
  return true;
}

// The UTF-16LE text of the `size` bytes at `text`, up to its first NUL, as UTF-8 in `out`: at
// most `cap` bytes, never a character cut in two. A surrogate without its partner becomes U+FFFD.
std::size_t utf16le_to_utf8(const std::uint8_t* text, std::size_t size, char* out,
                            std::size_t cap) noexcept {
  constexpr std::uint32_t replacement = 0xFFFD;
  std::size_t n = 0;
  const std::size_t units = size / 2;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t cp = text[2 * i] | static_cast<std::uint32_t>(text[2 * i + 1]) << 8;
    if (cp == 0) break;
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units) {
      const std::uint32_t low = text[2 * i + 2] | static_cast<std::uint32_t>(text[2 * i + 3]) << 8;
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (cp >= 0xD800 && cp < 0xE000) cp = replacement;
    if (!put_utf8(cp, out, &n, cap)) break;
  }
  return n;
}

// Writes `size` bytes as `name` in the output directory `dir`, creating the file through
// `outputs`. With unique names on, `name` is first changed so that it names nothing that exists;
// it then holds the name actually written. A file that was created is listed in `manifest`, as
// `source` with the title `original`, even when writing it failed.
[[gnu::noinline]] int save_file(output::OutputDir& outputs, const char* dir, Name& name,
                                const std::uint8_t* data, std::uint64_t size,
                                output::ManifestSource source, const char* original,
                                output::Manifest& manifest,
                                const output::CarriedName* names = nullptr,
                                int name_count = 0) noexcept {
  if (data == nullptr && size != 0) return -1;
  if (!outputs.may_create()) return -1;  // nothing more is written
  std::array<char, 1024> path{};
  bool fits = false;
  output::OutputFile out;
  if (dir[0] != '\0') out = outputs.create_free(dir, name.data(), name.size(), path, &fits);
  if (!fits) {
    // no output directory, or a path that would have to be cut: cutting could name another file
    base::log("%s:%d:TNEF_save_attach_data:ERROR: Failed opening file %s/%s for writing (%s)\n",
              module_name, __LINE__, dir, name.data(),
              std::strerror(dir[0] == '\0' ? ENOENT : ENAMETOOLONG));
    return -1;
  }
  output::ManifestEntry entry;
  entry.path = path.data();
  entry.file = name.data();
  entry.original = original;
  entry.names = names;
  entry.name_count = name_count;
  entry.source = source;
  entry.level = manifest.level();
  if (!out) {
    base::log("%s:%d:TNEF_save_attach_data:ERROR: Failed opening file %s for writing (%s)\n",
              module_name, __LINE__, path.data(), std::strerror(out.error()));
    entry.error = out.error();
    entry.created = false;
    manifest.record(entry);
    return -1;
  }
  if (size != 0) out.write(data, static_cast<std::size_t>(size));
  // the file keeps the first failure of its writes and its close
  if (out.close() != 0) entry.error = out.error();
  manifest.record(entry);
  if (entry.error != 0) {
    base::log("%s:%d:TNEF_save_attach_data:ERROR: Failed writing file %s (%s)\n", module_name,
              __LINE__, path.data(), std::strerror(entry.error));
    return -1;
  }
  return 0;
}

}  // namespace

TnefReader::TnefReader(const TnefOptions& options, TnefNames& names, output::OutputDir& outputs,
                       const char* dir, output::Manifest& manifest,
                       const output::NameFilterOptions& name_filter, base::Utf8Names* utf8) noexcept
    : options_(options),
      names_(names),
      outputs_(outputs),
      manifest_(manifest),
      name_filter_(name_filter),
      utf8_(utf8) {
  const std::size_t n = dir == nullptr ? 0 : ::strnlen(dir, dir_.size() - 1);
  std::copy_n(dir == nullptr ? "" : dir, n, dir_.begin());
  dir_[n] = '\0';
}

bool TnefReader::bounds_messages() const noexcept {
  return !quiet_ && (options_.verbosity > 0 || options_.debug > 0);
}

// The 32-bit value at `offset` into `out`; false when it does not lie before `limit`. A value
// whose bits are all set is a value like any other here: the property list's counts and lengths
// are read through this, and are checked against what the list holds.
bool TnefReader::read_32(std::uint64_t offset, std::uint64_t limit,
                         std::uint32_t* out) const noexcept {
  if (start_ == nullptr || limit > size_ || !fits(offset, 4, limit)) {
    if (bounds_messages()) {
      base::log("%s:%d:TNEF_read_32:ERROR: Attempting to read beyond end of memory block",
                module_name, __LINE__);
    }
    return false;
  }
  *out = le32(start_ + offset);
  return true;
}

// The 32-bit value at `offset`, or 0xFFFFFFFF when it does not lie before `limit`.
std::uint32_t TnefReader::read_32_at(std::uint64_t offset, std::uint64_t limit) const noexcept {
  std::uint32_t value = read_failed_32;  // left as it is when the read fails
  read_32(offset, limit, &value);
  return value;
}

std::uint32_t TnefReader::read_16_at(std::uint64_t offset, std::uint64_t limit) const noexcept {
  if (start_ == nullptr || limit > size_ || !fits(offset, 2, limit)) {
    if (bounds_messages()) {
      base::log("%s:%d:TNEF_read_16:ERROR: Attempting to read past end\n", module_name, __LINE__);
    }
    return read_failed_16;
  }
  const std::uint8_t* p = start_ + offset;
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}

// Offset of `p` in the loaded stream; false when it does not point into it (or at its end).
bool TnefReader::offset_of(const std::uint8_t* p, std::uint64_t* offset) const noexcept {
  if (start_ == nullptr || p == nullptr) return false;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const auto base = reinterpret_cast<std::uintptr_t>(start_);
  if (at < base || at - base > size_) return false;
  *offset = at - base;
  return true;
}

// Saves the current attachment once both its name and its data are known.
void TnefReader::save_current_attachment() noexcept {
  if (options_.decode == 0 || attach_.name[0] == '\0' || attach_.size == 0) return;
  save_attachment(attach_.data, attach_.size);
}

// Writes the current attachment's data under a generated name when neither a title nor a property
// list named it, before the next attachment starts or the stream ends: it would be lost otherwise.
void TnefReader::save_untitled_attachment() noexcept {
  if (attach_.data == nullptr || attach_.size == 0 || attach_.name[0] != '\0') return;
  if (options_.decode == 0) return;
  name_from_props(AttachmentProps{});
  save_current_attachment();
}

// Writes `size` bytes at `data` under the current attachment's name, and reports it; false when
// the file could not be written.
[[gnu::noinline]] bool TnefReader::save_attachment(const std::uint8_t* data,
                                                   std::uint64_t size) noexcept {
  if (!outputs_.may_create()) return false;  // nothing more is written
  Name name = attach_.name;
  Name original = attach_.title;
  if (attach_.long_name[0] == '\0') find_long_name();
  if (utf8_ != nullptr) name_by_long_name(name, original);
  const std::array<output::CarriedName, 2> names = {
      output::CarriedName{attach_.given_title.data(), output::NameOrigin::tnef_title},
      output::CarriedName{attach_.long_name.data(), output::NameOrigin::tnef_long}};
  if (save_file(outputs_, dir_.data(), name, data, size, output::ManifestSource::tnef_attachment,
                original.data(), manifest_, names.data(), static_cast<int>(names.size())) != 0) {
    base::log("%s:%d:TNEF_read_attribute:ERROR: While saving attachment '%s'\n", module_name,
              __LINE__, attach_.name.data());
    return false;
  }
  if (options_.verbosity > 0) {
    if (options_.report_fn != nullptr) {
      options_.report_fn(name.data(), options_.verbose_contenttype > 0 ? "tnef" : nullptr);
    } else {
      base::log("Decoding: %s\n", name.data());
    }
  }
  return true;
}

// The name in `value` (8-bit text, or UTF-16LE written as UTF-8), up to its first NUL, becomes
// the current attachment's name, cleaned as the name filter says and shortened to at most 255
// bytes with its extension kept (the first tnef_name_read_chars bytes are read). True when the
// cleaned name is usable.
[[gnu::noinline]] bool TnefReader::take_name(const Value& value) noexcept {
  std::array<char, tnef_name_read_chars + 1> full{};
  read_name(value, full.data(), full.size());
  base::copy_name(attach_.title.data(), full.data(), attach_.title.size());
  output::clean_name(name_filter_, full.data(), static_cast<int>(attach_.name.size()));
  base::copy_bounded(attach_.name.data(), full.data(), attach_.name.size());
  return output::is_usable_name(attach_.name.data());
}

// The attachment's long file name, when it has one that the name filter leaves usable, becomes
// `name` (cleaned) and `original` (as given); else both stay.
void TnefReader::name_by_long_name(Name& name, Name& original) const noexcept {
  if (attach_.long_name[0] == '\0') return;
  Name cleaned = attach_.long_name;
  output::clean_name(name_filter_, cleaned.data(), static_cast<int>(cleaned.size()));
  if (!output::is_usable_name(cleaned.data())) return;
  name = cleaned;
  original = attach_.long_name;
}

// The stream's code page (the first of the two attOemCodepage holds) gives the charset of its
// 8-bit names.
void TnefReader::take_code_page(std::uint64_t offset, std::uint64_t length) noexcept {
  if (length < 4) return;
  const std::uint32_t page = read_32_at(offset, size_);
  if (page == read_failed_32 || page == 0) return;
  if (page == 65001) {
    std::snprintf(charset_.data(), charset_.size(), "UTF-8");
  } else if (page == 20127) {
    std::snprintf(charset_.data(), charset_.size(), "US-ASCII");
  } else if (page >= 28591 && page <= 28606) {
    std::snprintf(charset_.data(), charset_.size(), "ISO-8859-%u", page - 28590);
  } else {
    std::snprintf(charset_.data(), charset_.size(), "CP%u", page);
  }
}

// The name in `value` (8-bit text, or UTF-16LE written as UTF-8), up to its first NUL and at
// most 255 bytes, as it stands; converted to UTF-8 when names are (8-bit text from the stream's
// code page).
void TnefReader::read_name(const Value& value, char* out, std::size_t size) const noexcept {
  const std::uint8_t* text = start_ + value.offset;
  const std::size_t cap = size - 1;
  std::size_t n = 0;
  if ((value.tag & 0xFFFF) == pt_unicode) {
    n = utf16le_to_utf8(text, static_cast<std::size_t>(value.size), out, cap);
  } else {
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(value.size, cap));
    n = static_cast<std::size_t>(std::find(text, text + have, 0) - text);
    std::copy_n(text, n, out);
  }
  out[n] = '\0';
  if (utf8_ != nullptr && (value.tag & 0xFFFF) != pt_unicode) {
    utf8_->convert_in_place(charset_.data(), out, size);
  }
}

// The long file name of the current attachment, when its property list comes after the record
// that completed it (as Outlook writes them: title, data, then the properties): looked for in the
// records up to the next attachment, without acting on them or logging anything, so that the
// attachment's record lists it.
[[gnu::noinline]] void TnefReader::find_long_name() noexcept {
  quiet_ = true;
  std::uint64_t record = next_record_;
  while (fits(record, record_header_bytes, size_)) {
    const std::uint32_t id = attribute_of(le32(start_ + record + 1));
    const std::uint64_t length = le32(start_ + record + 5);
    if (id == att_attach_rend_data || length + record_header_bytes > largest_record_span) break;
    const std::uint64_t data = record + record_header_bytes;
    const std::uint64_t limit = data + std::min<std::uint64_t>(length, size_ - data);
    if (id == att_attachment) {
      walk_property_list(data, limit, [&](const Value& value, std::uint32_t, std::uint32_t v) {
        const std::uint32_t tag = value.tag;
        if ((tag == pr_attach_long_filename || tag == pr_attach_long_filename_w) && v == 0 &&
            attach_.long_name[0] == '\0') {
          read_name(value, attach_.long_name.data(), attach_.long_name.size());
        }
      });
      break;
    }
    record = limit + checksum_bytes;
  }
  quiet_ = false;
}

void TnefReader::take_title(std::uint64_t offset, std::uint64_t length) noexcept {
  Value title;
  title.offset = offset;
  title.size = length;
  title.tag = pt_string8;
  read_name(title, attach_.given_title.data(), attach_.given_title.size());
  attach_.titled = take_name(title);
  if (!attach_.titled) {
    std::snprintf(attach_.name.data(), attach_.name.size(), "tnef_untitled_%d",
                  names_.untitled_count++);
  }
}

// Names the current attachment when no usable title did: by its long file name, else its short
// one, else the name generated for an unusable title, else a new generated name.
void TnefReader::name_from_props(const AttachmentProps& props) noexcept {
  if (attach_.titled) return;
  const Name kept_name = attach_.name;
  const Name kept_title = attach_.title;
  if (props.long_name.found && take_name(props.long_name)) return;
  if (props.short_name.found && take_name(props.short_name)) return;
  attach_.name = kept_name;
  attach_.title = kept_title;
  if (attach_.name[0] == '\0') {
    std::snprintf(attach_.name.data(), attach_.name.size(), "tnef_untitled_%d",
                  names_.untitled_count++);
  }
}

[[gnu::noinline]] void TnefReader::save_rtf_body(std::uint64_t offset, std::uint32_t length,
                                                 std::uint64_t limit) noexcept {
  Name name{};
  std::snprintf(name.data(), name.size(), "QOF_%d.rtf", names_.rtf_count);
  ++names_.rtf_count;
  const std::uint64_t have = std::min<std::uint64_t>(length, limit - offset);
  if (have < length) {
    base::log(
        "%s:%d:TNEF_decode_mapi_props:WARNING: RTF body claims %u bytes, only %llu remain; "
        "saving what remains\n",
        module_name, __LINE__, length, static_cast<unsigned long long>(have));
    damaged("rtf-cut", offset);
  }
  const std::uint8_t* value = start_ + offset;
  const RtfBody rtf = read_compressed_rtf(value, static_cast<std::size_t>(have));
  const std::uint8_t* data = value;
  std::uint64_t size = have;
  switch (rtf.status) {
    case RtfStatus::decompressed:
      data = rtf.text.get();
      size = rtf.size;
      break;
    case RtfStatus::stored:
      data = rtf.stored;
      size = rtf.size;
      break;
    case RtfStatus::bad_header:
      base::log(
          "%s:%d:TNEF_decode_mapi_props:WARNING: RTF body is not compressed RTF (no LZFu or MELA "
          "header); saving it as it came\n",
          module_name, __LINE__);
      damaged("rtf-header", offset);
      break;
    case RtfStatus::bad_size:
      base::log(
          "%s:%d:TNEF_decode_mapi_props:WARNING: RTF body fails its size check; saving it as it "
          "came\n",
          module_name, __LINE__);
      damaged("rtf-size", offset);
      break;
    case RtfStatus::bad_crc:
      base::log(
          "%s:%d:TNEF_decode_mapi_props:WARNING: RTF body fails its CRC check (header %08x, data "
          "%08x); saving it as it came\n",
          module_name, __LINE__, rtf.crc_stored, rtf.crc_computed);
      damaged("rtf-crc", offset);
      break;
    case RtfStatus::out_of_memory:
      base::log(
          "%s:%d:TNEF_decode_mapi_props:ERROR: When allocating memory for the RTF body (%s); "
          "saving it as it came\n",
          module_name, __LINE__, std::strerror(ENOMEM));
      break;
  }
  save_file(outputs_, dir_.data(), name, data, size, output::ManifestSource::tnef_rtf_body, nullptr,
            manifest_);
}

// Steps `offset` over the name that follows the tag of a named property (an id from 0x8000):
// its 16-byte GUID, its kind, then a 4-byte id, or a length and that many bytes of UTF-16LE text
// padded to 4. False when the name does not lie before `limit` or is of a kind this decoder does
// not know; the list cannot be read on then.
bool TnefReader::skip_property_name(std::uint32_t tag, std::uint64_t* offset,
                                    std::uint64_t limit) const noexcept {
  if ((tag >> 16) < first_named_id) return true;
  const std::uint64_t at = *offset;
  std::uint32_t kind = 0;
  if (!read_32(at + guid_bytes, limit, &kind)) return false;
  std::uint64_t next = at + guid_bytes + 4;
  if (kind == named_by_id) {
    if (!fits(next, 4, limit)) return false;
    next += 4;
  } else if (kind == named_by_string) {
    std::uint32_t length = 0;
    if (!read_32(next, limit, &length)) return false;
    next += 4;
    if (!fits(next, padded(length), limit)) return false;
    next += padded(length);
  } else {
    if (!quiet_) {
      base::log(
          "%s:%d:TNEF_decode_mapi_props:WARNING: property %08x at offset %llu is named in a way "
          "this decoder does not know (kind %u); the rest of the property list is not read\n",
          module_name, __LINE__, tag, static_cast<unsigned long long>(at), kind);
      damaged("property-name", at);
    }
    return false;
  }
  *offset = next;
  return true;
}

// Walks the property list in [begin, limit): a count, then per property its tag, the name of a
// named property, and its value: a fixed-size value; or, for strings, binaries and objects, a
// value count and per value a length and that many bytes padded to 4; a multi-valued type holds
// a value count and then values of its base type. `on_value(value, length, index)` is called for
// every counted value, `value.size` being the part of the `length` claimed that lies before
// `limit`; a value cut there ends the walk, as does anything else that does not fit and a type
// whose layout is not known (its size cannot be guessed without losing the place).
template <typename OnValue>
void TnefReader::walk_property_list(std::uint64_t begin, std::uint64_t limit,
                                    OnValue&& on_value) noexcept {
  std::uint32_t count = 0;
  if (!read_32(begin, limit, &count)) return;
  std::uint64_t offset = begin + 4;
  // Every property and every value takes at least 4 bytes, so huge counts end with the data.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t tag = 0;
    if (!read_32(offset, limit, &tag)) return;
    const std::uint64_t tag_offset = offset;
    offset += 4;
    if (!skip_property_name(tag, &offset, limit)) return;
    const std::uint32_t type = tag & 0xFFFF & ~mv_flag;
    const std::uint64_t width = fixed_width(type);
    const bool counted = is_counted(type);
    if (width == 0 && !counted) {
      if (!quiet_) {
        base::log(
            "%s:%d:TNEF_decode_mapi_props:WARNING: property %08x at offset %llu has a type this "
            "decoder does not know; the rest of the property list is not read\n",
            module_name, __LINE__, tag, static_cast<unsigned long long>(tag_offset));
        damaged("property-type", tag_offset);
      }
      return;
    }
    std::uint32_t values = 1;
    if (counted || (tag & mv_flag) != 0) {
      if (!read_32(offset, limit, &values)) return;
      offset += 4;
    }
    for (std::uint32_t v = 0; v < values; ++v) {
      if (!counted) {
        if (!fits(offset, width, limit)) return;
        offset += width;
        continue;
      }
      std::uint32_t length = 0;
      if (!read_32(offset, limit, &length)) return;
      offset += 4;
      Value value;
      value.offset = offset;
      value.size = std::min<std::uint64_t>(length, limit - offset);
      value.tag = tag;
      value.found = true;
      on_value(value, length, v);
      if (value.size < length) return;
      offset += padded(length);
    }
  }
}

// Walks the message's property list in [begin, limit) and saves the compressed RTF body it holds.
void TnefReader::decode_props(std::uint64_t begin, std::uint64_t limit) noexcept {
  walk_property_list(begin, limit, [&](const Value& value, std::uint32_t length, std::uint32_t v) {
    if (value.tag == pr_rtf_compressed && v == 0) save_rtf_body(value.offset, length, limit);
  });
}

// Walks an attachment's property list in [begin, limit). The data and the names found are acted
// on once the list is read, whatever their order in it.
void TnefReader::walk_attachment_props(std::uint64_t begin, std::uint64_t limit) noexcept {
  AttachmentProps props;
  walk_property_list(begin, limit, [&](const Value& value, std::uint32_t length, std::uint32_t v) {
    const std::uint32_t tag = value.tag;
    Value* slot = nullptr;
    if (tag == pr_attach_data_bin || tag == pr_attach_data_obj) {
      slot = &props.data;
      if (value.size < length) {
        base::log(
            "%s:%d:TNEF_decode_mapi_props:WARNING: attachment data claims %u bytes, only %llu "
            "remain; saving what remains\n",
            module_name, __LINE__, length, static_cast<unsigned long long>(value.size));
        damaged("attachment-cut", value.offset);
      }
    } else if (tag == pr_attach_long_filename || tag == pr_attach_long_filename_w) {
      slot = &props.long_name;
    } else if (tag == pr_attach_filename || tag == pr_attach_filename_w) {
      slot = &props.short_name;
    }
    if (slot != nullptr && !slot->found && v == 0) *slot = value;
  });
  if (props.long_name.found)
    read_name(props.long_name, attach_.long_name.data(), attach_.long_name.size());
  save_from_props(props);
}

// After an attachment's property list: data that its attachment-data record holds is written
// from there, once (named now when no title named it); data held only in the properties is
// written from them. An embedded message is then unpacked too.
void TnefReader::save_from_props(const AttachmentProps& props) noexcept {
  if (options_.decode == 0) return;
  if (attach_.data != nullptr && attach_.size != 0) {
    if (attach_.name[0] != '\0') return;  // written when its title came
    name_from_props(props);
    save_current_attachment();
    return;
  }
  const Value& data = props.data;
  if (!data.found || data.size == 0) return;
  name_from_props(props);
  save_attachment(start_ + data.offset, data.size);
  if (data.tag == pr_attach_data_obj && data.size >= iid_imessage.size() &&
      std::equal(iid_imessage.begin(), iid_imessage.end(), start_ + data.offset)) {
    decode_embedded(data.offset + iid_imessage.size(), data.size - iid_imessage.size());
  }
}

// Unpacks the embedded message stream at `offset` with a reader of its own, one level deeper.
[[gnu::noinline]] void TnefReader::decode_embedded(std::uint64_t offset,
                                                   std::uint64_t size) noexcept {
  const int permitted = std::min(options_.nesting_max, embedded_bound);
  if (depth_ >= permitted) {
    base::log(
        "%s:%d:TNEF_decode_tnef:WARNING: Nesting depth of %d exceeds the permitted %d, not "
        "descending further\n",
        module_name, __LINE__, depth_ + 1, permitted);
    // the recursion limit, unless the bound of the embedded readers is the lower one
    manifest_.record_limit(options_.nesting_max <= embedded_bound ? "recursion" : "nesting",
                           permitted, manifest_.level());
    return;
  }
  const std::unique_ptr<TnefReader> inner(new (std::nothrow) TnefReader(
      options_, names_, outputs_, dir_.data(), manifest_, name_filter_, utf8_));
  if (!inner) {
    base::log(
        "%s:%d:TNEF_decode_tnef:ERROR: When allocating the reader of an embedded message (%s)\n",
        module_name, __LINE__, std::strerror(ENOMEM));
    return;
  }
  inner->depth_ = depth_ + 1;
  inner->charset_ = charset_;  // until the embedded stream gives its own
  inner->source_ = source_;
  inner->decode(start_ + offset, static_cast<int>(size));
}

// Acts on the record whose data starts at `data`; `length` is its data length cut to what the
// stream holds.
int TnefReader::act_on_attribute(std::uint32_t id, std::uint64_t data,
                                 std::uint64_t length) noexcept {
  switch (attribute_of(id)) {
    case att_attach_title:
      take_title(data, length);
      if (attach_.data != nullptr) save_current_attachment();
      break;
    case att_attach_data:
      attach_.data = start_ + data;
      attach_.size = static_cast<std::uint32_t>(length);
      if (attach_.name[0] != '\0') save_current_attachment();
      break;
    case att_attach_rend_data:
      // the records that follow are the next attachment's: none of them names this one
      next_record_ = size_;
      save_untitled_attachment();
      attach_ = Attachment{};
      break;
    case att_msg_props:
      decode_props(data, data + length);
      break;
    case att_attachment:
      walk_attachment_props(data, data + length);
      break;
    case att_tnef_version:
      if (read_32_at(data, size_) == read_failed_32) return -1;
      break;
    case att_oem_codepage:
      take_code_page(data, length);
      break;
    default:
      break;
  }
  return 0;
}

void TnefReader::damaged(const char* what, std::uint64_t offset) const noexcept {
  if (quiet_) return;
  char at[24];
  std::snprintf(at, sizeof at, "%llu", static_cast<unsigned long long>(offset));
  const char* values[] = {what, at};
  manifest_.record_anomaly("tnef-damaged", manifest_.level(), source_, values, 2);
}

int TnefReader::read_attribute_at(std::uint64_t record) noexcept {
  MAILVEX_TRACE(options_.debug > 0, "TNEF_read_attribute:DEBUG: Reading Attribute...\n");
  const std::uint32_t id = read_32_at(record + 1, size_);
  if (id == read_failed_32) return -1;
  MAILVEX_TRACE(options_.debug > 0, "TNEF_read_attribute: Reading Size...\n");
  const std::uint32_t length = read_32_at(record + 5, size_);
  if (length == read_failed_32) return -1;
  const std::uint64_t span = length + record_header_bytes;
  if (span > largest_record_span) return -1;
  MAILVEX_TRACE(options_.debug > 0,
                "TNEF_read_attribute:DEBUG: Reading Checksum...(offset %d, bytes=%d)\n",
                static_cast<int>(record), static_cast<int>(span));
  const std::uint64_t data = record + record_header_bytes;  // inside the stream: length was read
  if (!fits(data + length, checksum_bytes, size_) && bounds_messages()) {
    base::log("%s:%d:TNEF_read_16:ERROR: Attempting to read past end\n", module_name, __LINE__);
  }
  const std::uint64_t have = std::min<std::uint64_t>(length, size_ - data);
  if (have < length) {
    base::log(
        "%s:%d:TNEF_read_attribute:WARNING: attribute %u at offset %llu claims %u bytes, only "
        "%llu remain; using what remains\n",
        module_name, __LINE__, id, static_cast<unsigned long long>(record), length,
        static_cast<unsigned long long>(have));
  }
  if (!fits(data + length, checksum_bytes, size_)) {
    damaged("attribute-cut", record);  // its data or its checksum lies past the end
  } else if (!quiet_ && checksum_of(start_ + data, length) != read_16_at(data + length, size_)) {
    damaged("checksum", record);
  }
  MAILVEX_TRACE(options_.debug > 0, "TNEF_read_attribute:DEBUG: Decoding attribute %d\n",
                static_cast<int>(id));
  next_record_ = data + have + checksum_bytes;
  if (act_on_attribute(id, data, have) != 0) return -1;
  // A record cut at the stream end occupies what remains of the stream.
  return static_cast<int>(std::min<std::uint64_t>(span + checksum_bytes, size_ - record));
}

int unpack_tnef_file(const TnefOptions& options, TnefNames& names, output::OutputDir& outputs,
                     const char* dir, const char* path, output::Manifest& manifest,
                     const output::NameFilterOptions& name_filter, base::Utf8Names* utf8) noexcept {
  MAILVEX_TRACE(options.debug > 0, "TNEF_main:DEBUG: Start, decoding %s\n", path);
  if (options.decode == 0) {
    MAILVEX_TRACE(options.debug > 0,
                  "TNEF_name:DEBUG: decode_tnef is set to 0, not decoding file.");
    return 0;
  }
  struct stat st {};
  if (::stat(path, &st) != 0) {
    base::log("%s:%d:TNEF_main:ERROR: while attempting to get details on file %s (%s)\n",
              module_name, __LINE__, path, std::strerror(errno));
    return -1;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::unique_ptr<std::uint8_t[]> buffer;
  if (st.st_size >= 0 && size <= INT_MAX) {
    buffer.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(size)]);
  }
  if (!buffer) {
    base::log("%s:%d:TNEF_main:ERROR: When allocating %d bytes for loading file (%s)\n",
              module_name, __LINE__, static_cast<int>(std::min<std::uint64_t>(size, INT_MAX)),
              std::strerror(ENOMEM));
    return -1;
  }
  base::File in{std::fopen(path, "rb")};
  if (!in) {
    base::log("%s:%d:TNEF_main:ERROR: opening file %s for reading (%s)\n", module_name, __LINE__,
              path, std::strerror(errno));
    return -1;
  }
  errno = 0;
  const std::size_t got = std::fread(buffer.get(), 1, static_cast<std::size_t>(size), in.get());
  MAILVEX_TRACE(options.debug > 0, "TNEF_main:DEBUG: Read %d bytes\n", static_cast<int>(got));
  if (got < size) {
    base::log("%s:%d:TNEF_main:ERROR: while reading stream from file %s (%s)\n", module_name,
              __LINE__, path, std::strerror(errno));
    return -1;
  }
  in.reset();
  TnefReader reader(options, names, outputs, dir, manifest, name_filter, utf8);
  reader.set_source(path);
  reader.decode(buffer.get(), static_cast<int>(size));
  MAILVEX_TRACE(options.debug > 0, "TNEF_main:DEBUG: finished decoding.\n");
  return 0;
}

int TnefReader::decode(const std::uint8_t* start, int size) noexcept {
  start_ = start;
  size_ = start == nullptr || size < 0 ? 0 : static_cast<std::uint64_t>(size);
  MAILVEX_TRACE(options_.debug > 0, "TNEF_decode_tnef:DEBUG: Start. Size = %d\n", size);
  attach_ = Attachment{};
  const std::uint32_t signature = read_32_at(0, size_);
  if (signature == tnef_signature) {
    if (options_.debug > 0) {
      base::log("%s:%d:TNEF_decode_tnef:DEBUG: TNEF signature is good\n", module_name, __LINE__);
    }
  } else {
    base::log("%s:%d:TNEF_decode_tnef:WARNING: Bad TNEF signature, expecting %lx got %lx\n",
              module_name, __LINE__, static_cast<unsigned long>(tnef_signature),
              static_cast<unsigned long>(signature));
    damaged("signature", 0);
  }
  MAILVEX_TRACE(options_.debug > 0, "TNEF_decode_tnef:DEBUG: TNEF Attach Key: %x\n",
                read_16_at(4, size_));
  MAILVEX_TRACE(options_.debug > 0, "TNEF_decode_tnef:DEBUG: TNEF - Commence reading attributes\n");
  std::uint64_t offset = 6;
  while (offset < size_) {
    MAILVEX_TRACE(options_.debug > 0, "TNEF_decode_tnef:DEBUG: Offset = %d\n",
                  static_cast<int>(offset));
    const int step = read_attribute_at(offset);
    if (step <= 0) {
      base::log(
          "%s:%d:TNEF_decode_tnef:WARNING: TNEF - Attempting to read attribute at %d resulted in a "
          "sub-zero response, ending decoding to be safe\n",
          module_name, __LINE__, static_cast<int>(offset));
      damaged("unreadable-record", offset);
      break;
    }
    offset += static_cast<std::uint64_t>(step);
  }
  next_record_ = size_;  // no record is left to name the last attachment
  save_untitled_attachment();
  MAILVEX_TRACE(options_.debug > 0, "TNEF_decode_tnef:DEBUG: Done.\n");
  // the current attachment points into the stream, which its owner frees next
  attach_ = Attachment{};
  return 0;
}

int TnefReader::read_attribute(const std::uint8_t* record) noexcept {
  std::uint64_t offset = 0;
  if (!offset_of(record, &offset)) return -1;
  return read_attribute_at(offset);
}

int TnefReader::decode_mapi_props(const std::uint8_t* data) noexcept {
  std::uint64_t offset = 0;
  if (offset_of(data, &offset)) decode_props(offset, size_);
  return 0;
}

int TnefReader::decode_attachment_props(const std::uint8_t* data) noexcept {
  std::uint64_t offset = 0;
  if (offset_of(data, &offset)) walk_attachment_props(offset, size_);
  return 0;
}

std::uint32_t TnefReader::read_u32(const std::uint8_t* p) const noexcept {
  std::uint64_t offset = 0;
  if (!offset_of(p, &offset)) offset = size_;  // reads as past the end
  return read_32_at(offset, size_);
}

std::uint32_t TnefReader::read_u16(const std::uint8_t* p) const noexcept {
  std::uint64_t offset = 0;
  if (!offset_of(p, &offset)) offset = size_;
  return read_16_at(offset, size_);
}

}  // namespace mailvex::formats
