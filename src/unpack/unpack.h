// The settings of a run: every option's value, one options struct per module.
#pragma once
#include <array>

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

// Plain data that the setters below change through a reference. The stream and walk code reads it
// through a const reference and hands each module its own part.
struct Settings {
  int debug = 0;
  int verbosity = 0;
  int quiet = 0;
  int verbose_contenttype = 0;
  int verbose_oldstyle = 0;
  output::ReportFn report_fn = nullptr;
  // Compared with >, so a level equal to the limit is still read: with 20, level 20 passes and
  // level 21 is refused. The same number bounds the nesting chain and feeds stream_bound, so
  // changing it moves those limits too.
  int recursion_max = 20;
  int decode_tnef = 1;
  int decode_ole = 1;
  int decode_uudecode = 1;
  int decode_base64 = 1;
  int decode_qp = 1;
  int decode_mht = 1;
  int qmail_bounce = 0;
  // Zero-filled, so it is a valid empty string until a prefix is stored.
  std::array<char, 1024> blankfileprefix{};
  int blankfileprefix_set = 0;
  int dump_headers = 0;
  // One byte shorter than the 1024-byte buffer HeaderDump copies it into, so a terminated name is
  // never cut there.
  std::array<char, 1023> headersname{};
  int no_nameless = 0;
  int unique_names = 0;
  int rename_method = 1;
  int mailbox_format = 0;
  int name_by_type = 0;
  formats::UudecodeOptions uudecode;
  formats::TnefOptions tnef;
  // Passed with `words` to the HeaderReader built for each header block.
  mime::HeaderOptions header;
  mime::EncodedWordOptions words;
  codecs::QpOptions qp;
  output::NameFilterOptions name_filter;
  // Passed to the LineReader that each stream builds for itself.
  mime::ReaderOptions reader;
  mime::BoundaryOptions boundary_stack;
  output::NamingOptions naming;
};

int init_settings(Settings& s) noexcept;
int set_debug(Settings& s, int level) noexcept;
int set_quiet(Settings& s, int level) noexcept;
int set_verbose(Settings& s, int level) noexcept;
int set_verbose_oldstyle(Settings& s, int level) noexcept;
int set_verbose_contenttype(Settings& s, int level) noexcept;
int set_report_callback(Settings& s, output::ReportFn fn) noexcept;
int set_recursion_max(Settings& s, int level) noexcept;
int set_decode_tnef(Settings& s, int flag) noexcept;
int set_decode_ole(Settings& s, int flag) noexcept;
int set_decode_uudecode(Settings& s, int flag) noexcept;
int set_decode_base64(Settings& s, int flag) noexcept;
int set_decode_quoted_printable(Settings& s, int flag) noexcept;
int set_decode_doublecr(Settings& s, int flag) noexcept;
int set_decode_mht(Settings& s, int flag) noexcept;
int set_qmail_bounce(Settings& s, int flag) noexcept;
// The field has room for 1023 characters and the terminator.
int set_blankfileprefix(Settings& s, const char* prefix) noexcept;
int set_dumpheaders(Settings& s, int flag) noexcept;
// The field has room for 1022 characters and the terminator, one fewer than the prefix.
int set_headersname(Settings& s, const char* name) noexcept;
int set_no_nameless(Settings& s, int flag) noexcept;
int set_unique_names(Settings& s, int flag) noexcept;
int set_paranoid_names(Settings& s, int flag) noexcept;
int set_mailbox_format(Settings& s, int flag) noexcept;
int set_name_by_type(Settings& s, int flag) noexcept;
int set_rename_method(Settings& s, int method) noexcept;

}  // namespace mailvex::unpack
