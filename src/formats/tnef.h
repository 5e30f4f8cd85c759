// Unpacks TNEF containers (winmail.dat): the attachments, those of embedded messages included,
// and the RTF body.
#pragma once
#include <array>
#include <cstdint>

#include "output/reporter.h"

namespace mailvex::base {
class Utf8Names;
}  // namespace mailvex::base

namespace mailvex::output {
class Manifest;
struct NameFilterOptions;
class OutputDir;
}  // namespace mailvex::output

namespace mailvex::formats {

struct TnefOptions {
  int debug = 0;
  int verbosity = 0;                     // above 0: every attachment written is reported
  int verbose_contenttype = 0;           // above 0: the report names the content type "tnef"
  int decode = 1;                        // 0: containers are left as they are
  output::ReportFn report_fn = nullptr;  // null: the report is a log line
  int nesting_max = 20;                  // embedded messages unpacked one inside the other
};

// The numbers of the generated names. They count over every container of a run, so that the
// containers of one run never hand out the same name twice.
struct TnefNames {
  int rtf_count = 0;       // QOF_<n>.rtf, the RTF bodies
  int untitled_count = 0;  // tnef_untitled_<n>, the attachments left without a usable name
};

// Decodes one loaded TNEF stream: writes its attachments and RTF body into the directory given.
// The stream is not copied: it must outlive the decode and the bounded reads on it.
class TnefReader {
 public:
  // The files are created in `dir` through `outputs`. `dir` is copied (cut to 1023 characters);
  // null or empty: every file is refused. Every file written is listed in `manifest`; attachment
  // titles are cleaned as `name_filter` says. With `utf8`, every name is converted to UTF-8
  // through it (8-bit names from the stream's code page) and an attachment that has a long file
  // name is written under it.
  TnefReader(const TnefOptions& options, TnefNames& names, output::OutputDir& outputs,
             const char* dir, output::Manifest& manifest,
             const output::NameFilterOptions& name_filter,
             base::Utf8Names* utf8 = nullptr) noexcept;
  TnefReader(const TnefReader&) = delete;
  TnefReader& operator=(const TnefReader&) = delete;

  // Walks the records of the `size` bytes at `stream`; always 0.
  int decode(const std::uint8_t* stream, int size) noexcept;
  // The file the stream was loaded from (must outlive the reader), named by the anomaly records
  // of a stream that is cut or fails its checks; null: none.
  void set_source(const char* path) noexcept { source_ = path; }

  // The steps of the walk, on the stream the last decode was given. Pointers outside it fail.
  // The record at `record`: the bytes it occupies, or -1 when it ends the walk.
  int read_attribute(const std::uint8_t* record) noexcept;
  // The message's property list at `data`, read to the end of the stream; always 0.
  int decode_mapi_props(const std::uint8_t* data) noexcept;
  // An attachment's property list at `data`, read to the end of the stream; always 0.
  int decode_attachment_props(const std::uint8_t* data) noexcept;
  // The little-endian value at `p`; all bits set when it does not lie inside the stream.
  std::uint32_t read_u32(const std::uint8_t* p) const noexcept;
  std::uint32_t read_u16(const std::uint8_t* p) const noexcept;

 private:
  using Name = std::array<char, 256>;
  struct Attachment {
    Name name{};
    Name title{};  // the name as the container gave it, for the manifest
    // The names the attachment carries, as the container gave them, for the manifest: its
    // attachment title and the long file name of its properties (UTF-16 text as UTF-8).
    Name given_title{};
    Name long_name{};
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    bool titled = false;  // `name` is a usable attachment title, not a generated name
  };
  // Where a property value lies in the stream; found false when the list has none.
  struct Value {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t tag = 0;
    bool found = false;
  };
  // What an attachment's property list says about the attachment.
  struct AttachmentProps {
    Value data;  // PR_ATTACH_DATA_BIN or PR_ATTACH_DATA_OBJ
    Value long_name;
    Value short_name;
  };

  bool bounds_messages() const noexcept;
  bool read_32(std::uint64_t offset, std::uint64_t limit, std::uint32_t* out) const noexcept;
  std::uint32_t read_32_at(std::uint64_t offset, std::uint64_t limit) const noexcept;
  std::uint32_t read_16_at(std::uint64_t offset, std::uint64_t limit) const noexcept;
  bool offset_of(const std::uint8_t* p, std::uint64_t* offset) const noexcept;
  void save_current_attachment() noexcept;
  void save_untitled_attachment() noexcept;
  bool save_attachment(const std::uint8_t* data, std::uint64_t size) noexcept;
  bool take_name(const Value& value) noexcept;
  // The name in `value` (8-bit text up to its first NUL, or UTF-16LE written as UTF-8), cut to
  // fit `size` bytes with its terminator.
  void read_name(const Value& value, char* out, std::size_t size) const noexcept;
  void find_long_name() noexcept;
  void name_by_long_name(Name& name, Name& original) const noexcept;
  void take_code_page(std::uint64_t offset, std::uint64_t length) noexcept;
  void take_title(std::uint64_t offset, std::uint64_t length) noexcept;
  void name_from_props(const AttachmentProps& props) noexcept;
  void save_rtf_body(std::uint64_t offset, std::uint32_t length, std::uint64_t limit) noexcept;
  bool skip_property_name(std::uint32_t tag, std::uint64_t* offset,
                          std::uint64_t limit) const noexcept;
  template <typename OnValue>
  void walk_property_list(std::uint64_t begin, std::uint64_t limit, OnValue&& on_value) noexcept;
  void decode_props(std::uint64_t begin, std::uint64_t limit) noexcept;
  void walk_attachment_props(std::uint64_t begin, std::uint64_t limit) noexcept;
  void save_from_props(const AttachmentProps& props) noexcept;
  void decode_embedded(std::uint64_t offset, std::uint64_t size) noexcept;
  int act_on_attribute(std::uint32_t id, std::uint64_t data, std::uint64_t length) noexcept;
  int read_attribute_at(std::uint64_t record) noexcept;
  // The stream is cut or fails a check (`what`, at `offset`): an anomaly record, and the run is not
  // unpacked in full. Nothing during a look ahead.
  void damaged(const char* what, std::uint64_t offset) const noexcept;

  const TnefOptions& options_;
  TnefNames& names_;
  output::OutputDir& outputs_;
  output::Manifest& manifest_;
  const output::NameFilterOptions& name_filter_;
  base::Utf8Names* utf8_;
  // The charset of the stream's 8-bit text, from its code page; empty: none given.
  std::array<char, 16> charset_{};
  std::array<char, 1024> dir_{};
  const std::uint8_t* start_ = nullptr;  // the stream being decoded
  std::uint64_t size_ = 0;
  Attachment attach_;              // the attachment whose title and data are being gathered
  int depth_ = 0;                  // embedded messages around the stream being decoded
  std::uint64_t next_record_ = 0;  // the record after the one being acted on
  bool quiet_ = false;             // a look ahead in the stream: its reads and walks log nothing
  const char* source_ = nullptr;   // the file the stream came from
};

// Loads the TNEF file at `path` and decodes it into `dir`, as a TnefReader given `outputs`,
// `manifest`, `name_filter` and `utf8` does. 0 when it was decoded or decoding is off, -1 when
// the file cannot be loaded.
int unpack_tnef_file(const TnefOptions& options, TnefNames& names, output::OutputDir& outputs,
                     const char* dir, const char* path, output::Manifest& manifest,
                     const output::NameFilterOptions& name_filter,
                     base::Utf8Names* utf8 = nullptr) noexcept;

}  // namespace mailvex::formats
