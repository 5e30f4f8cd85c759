// Every option of a run: the engine's own values and one options struct per module, each module
// reading its own part. The option methods write every field a front-end switch stands for, so
// one switch reaches all the modules concerned; nothing else writes a setting once a run began.
#pragma once
#include <array>
#include <cstddef>
#include <string_view>

#include "codecs/quoted_printable.h"
#include "formats/tnef.h"
#include "formats/uuencode.h"
#include "mime/boundary_stack.h"
#include "mime/encoded_words.h"
#include "mime/header_reader.h"
#include "mime/line_reader.h"
#include "output/name_filter.h"
#include "output/output_dir.h"
#include "output/reporter.h"

namespace mailvex::unpack {

namespace detail {

// A text field holding `text`, zero-filled after it (the text must leave room for its end).
template <std::size_t N>
constexpr std::array<char, N> text_field(std::string_view text) noexcept {
  std::array<char, N> field{};
  for (std::size_t i = 0; i < text.size() && i + 1 < N; ++i) field[i] = text[i];
  return field;
}

}  // namespace detail

struct Settings {
  int debug = 0;
  int verbosity = 0;
  int quiet = 0;
  int verbose_contenttype = 0;
  int verbose_oldstyle = 0;
  output::ReportFn report_fn = nullptr;
  int recursion_max = 20;
  int decode_tnef = 1;
  int decode_ole = 1;
  int decode_uudecode = 1;
  int decode_base64 = 1;
  int decode_qp = 1;
  int decode_mht = 1;
  int qmail_bounce = 0;
  std::array<char, 1024> blankfileprefix = detail::text_field<1024>("textfile");
  int blankfileprefix_set = 0;  // the prefix came from an option
  int dump_headers = 0;
  std::array<char, 1023> headersname = detail::text_field<1023>("_headers_");
  int no_nameless = 0;
  int unique_names = 0;
  int rename_method = 1;
  int mailbox_format = 0;
  // With mailbox_format: each message's files go into a directory of its own, named by its number.
  int mailbox_dirs = 0;
  int name_by_type = 0;
  int utf8_names = 0;  // file names converted to UTF-8; TNEF attachments by their long names
  int list_only = 0;
  int strict = 0;  // a run that did not unpack everything in full exits with its own status
  formats::UudecodeOptions uudecode;
  formats::TnefOptions tnef;
  mime::HeaderOptions header;
  mime::EncodedWordOptions words;
  codecs::QpOptions qp;
  output::NameFilterOptions name_filter;
  mime::ReaderOptions reader;
  mime::BoundaryOptions boundary_stack;
  output::NamingOptions naming;

  // Every field back to its default, except the report callbacks of the engine and of the
  // uudecoder; the TNEF decoder's callback is cleared.
  void reset() noexcept;

  // The option methods. Each gives the result the front end has always been given (mostly the
  // value stored, 0 for some, -1 for a refused rename method).
  int set_debug(int level) noexcept;
  int set_quiet(int level) noexcept;
  int set_verbose(int level) noexcept;
  int set_verbose_oldstyle(int level) noexcept;
  int set_verbose_contenttype(int level) noexcept;
  int set_report_callback(output::ReportFn fn) noexcept;
  // Above recursion_cap (unpack/nesting.h) the limit is the cap; returns the limit set.
  int set_recursion_max(int level) noexcept;
  int set_decode_tnef(int flag) noexcept;
  int set_decode_ole(int flag) noexcept;
  int set_decode_uudecode(int flag) noexcept;
  int set_decode_base64(int flag) noexcept;
  int set_decode_quoted_printable(int flag) noexcept;
  int set_decode_doublecr(int flag) noexcept;
  int set_decode_mht(int flag) noexcept;
  int set_qmail_bounce(int flag) noexcept;
  int set_blankfileprefix(const char* prefix) noexcept;
  int set_dumpheaders(int flag) noexcept;
  int set_headersname(const char* name) noexcept;
  int set_no_nameless(int flag) noexcept;
  int set_unique_names(int flag) noexcept;
  int set_paranoid_names(int flag) noexcept;
  int set_mailbox_format(int flag) noexcept;
  int set_mailbox_dirs(int flag) noexcept;
  int set_name_by_type(int flag) noexcept;
  int set_utf8_names(int flag) noexcept;
  int set_rename_method(int method) noexcept;
  // At most `count` files and `bytes` bytes written and left by the run; a value below 1 leaves
  // the cap as it is.
  long long set_max_files(long long count) noexcept;
  long long set_max_bytes(long long bytes) noexcept;
  // The run lists the files it would write instead of writing them.
  int set_list_only(int flag) noexcept;
  int set_strict(int flag) noexcept;

 private:
  void set_module_debug(int level) noexcept;
  void set_module_verbosity(int level) noexcept;
};

}  // namespace mailvex::unpack
