// The engine's settings record and its setters. Most setters pass the value on to the settings
// of the other modules, so that one switch of the front end reaches every module concerned.
#include "base/log.h"
#include "base/text.h"
#include "output/name_filter.h"
#include "output/output_dir.h"
#include "unpack/unpack.h"

namespace mailvex::unpack {

namespace {

// The prefix and the header dump name are cut to 1022 characters, whatever their buffers hold.
constexpr std::size_t settings_text_size = 1023;

constexpr const char* default_blankfileprefix = "textfile";
constexpr const char* default_headersname = "_headers_";

void set_module_debug(Settings& s, int level) noexcept {
  s.tnef.debug = level;
  s.tnef.verbosity = level;
  s.header.debug = level;
  s.words.debug = level;
  s.qp.debug = level;
  s.uudecode.debug = level;
  s.name_filter.debug = level;
  s.naming.debug = level;
}

void set_module_verbosity(Settings& s, int level) noexcept {
  s.header.verbosity = level;
  s.tnef.verbosity = level;
  s.name_filter.verbose = level;
  s.uudecode.verbosity = level;
  s.qp.verbose = level;
  s.boundary_stack.verbose = level;
}

}  // namespace

int init_settings(Settings& s) noexcept {
  // The uudecoder's callback survives a reset as well; the TNEF decoder's does not.
  const output::ReportFn uudecode_report_fn = s.uudecode.report_fn;
  const output::ReportFn report_fn = s.report_fn;  // survives a reset
  s = Settings{};                                  // every field at its default
  s.report_fn = report_fn;
  s.uudecode.report_fn = uudecode_report_fn;
  base::copy_bounded(s.blankfileprefix.data(), default_blankfileprefix, s.blankfileprefix.size());
  base::copy_bounded(s.headersname.data(), default_headersname, s.headersname.size());
  return 0;
}

int set_debug(Settings& s, int level) noexcept {
  s.debug = level;
  set_module_debug(s, level);
  return s.debug;
}

// Quiet silences everything, whatever the level: debugging and verbosity go to 0 everywhere.
int set_quiet(Settings& s, int level) noexcept {
  s.quiet = level;
  s.naming.quiet = level;
  s.debug = 0;
  s.verbosity = 0;
  set_module_debug(s, 0);
  set_module_verbosity(s, 0);
  return s.quiet;
}

int set_verbose(Settings& s, int level) noexcept {
  s.verbosity = level;
  set_module_verbosity(s, level);
  return 0;
}

int set_verbose_oldstyle(Settings& s, int level) noexcept {
  s.verbose_oldstyle = level;
  s.verbosity = level;
  set_module_verbosity(s, level);
  return level;
}

int set_verbose_contenttype(Settings& s, int level) noexcept {
  s.verbose_contenttype = level;
  s.header.verbose_contenttype = level;
  s.uudecode.verbose_contenttype = level;
  s.tnef.verbose_contenttype = level;
  return s.verbose_contenttype;
}

int set_report_callback(Settings& s, output::ReportFn fn) noexcept {
  s.report_fn = fn;
  s.uudecode.report_fn = fn;
  s.tnef.report_fn = fn;
  return 0;
}

int set_recursion_max(Settings& s, int level) noexcept {
  s.recursion_max = level;
  return level;
}

int set_decode_tnef(Settings& s, int flag) noexcept {
  s.decode_tnef = flag;
  s.tnef.decode = flag;
  return flag;
}

int set_decode_ole(Settings& s, int flag) noexcept {
  s.decode_ole = flag;
  return flag;
}

int set_decode_uudecode(Settings& s, int flag) noexcept {
  s.decode_uudecode = flag;
  s.uudecode.decode = flag;
  return s.decode_uudecode;
}

// Stored only: base64 bodies are always decoded.
int set_decode_base64(Settings& s, int flag) noexcept {
  s.decode_base64 = flag;
  return flag;
}

int set_decode_quoted_printable(Settings& s, int flag) noexcept {
  s.decode_qp = flag;
  s.qp.decode = flag;
  return s.decode_qp;
}

int set_decode_doublecr(Settings& s, int flag) noexcept {
  s.header.double_cr_save = flag;
  return s.header.double_cr_save;
}

int set_decode_mht(Settings& s, int flag) noexcept {
  s.decode_mht = flag;
  return flag;
}

int set_qmail_bounce(Settings& s, int flag) noexcept {
  s.naming.qmail_bounce = flag;
  s.qmail_bounce = flag;
  return flag;
}

int set_blankfileprefix(Settings& s, const char* prefix) noexcept {
  if (prefix == nullptr) return 0;
  base::copy_bounded(s.blankfileprefix.data(), prefix, settings_text_size);
  s.blankfileprefix_set = 1;
  return 0;
}

int set_dumpheaders(Settings& s, int flag) noexcept {
  s.dump_headers = flag;
  return 0;
}

int set_headersname(Settings& s, const char* name) noexcept {
  if (name == nullptr) return 0;
  base::copy_bounded(s.headersname.data(), name, settings_text_size);
  return 0;
}

int set_no_nameless(Settings& s, int flag) noexcept {
  s.no_nameless = flag;
  return 0;
}

int set_unique_names(Settings& s, int flag) noexcept {
  s.unique_names = flag;
  s.naming.unique_names = flag;
  return 0;
}

int set_paranoid_names(Settings& s, int flag) noexcept {
  s.name_filter.paranoid = flag;
  return flag;
}

int set_mailbox_format(Settings& s, int flag) noexcept {
  s.mailbox_format = flag;
  s.header.mailbox = flag;
  return 0;
}

int set_name_by_type(Settings& s, int flag) noexcept {
  s.name_by_type = flag;
  return flag;
}

// Method 1 infix, 2 prefix, 3 postfix; anything else is refused (logged) and changes nothing.
int set_rename_method(Settings& s, int method) noexcept {
  if (!output::is_rename_method(method)) {
    base::log("%s:%d:MIME_set_renamemethod:ERROR: selected method not within %d > x > %d range",
              "mime", __LINE__, output::rename_infix, output::rename_postfix);
    return -1;
  }
  s.naming.rename_method = method;
  s.rename_method = method;
  return 0;
}

}  // namespace mailvex::unpack
