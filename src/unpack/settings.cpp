// The option methods of Settings. Most of them pass the value on to the options of the other
// modules, so that one switch of the front end reaches every module concerned.
#include "unpack/settings.h"

#include "base/log.h"
#include "base/text.h"
#include "output/name_filter.h"
#include "output/output_dir.h"
#include "unpack/nesting.h"

namespace mailvex::unpack {

namespace {

// The prefix and the header dump name are cut to 1022 characters, whatever their buffers hold.
constexpr std::size_t settings_text_size = 1023;

}  // namespace

void Settings::set_module_debug(int level) noexcept {
  tnef.debug = level;
  tnef.verbosity = level;
  header.debug = level;
  words.debug = level;
  qp.debug = level;
  uudecode.debug = level;
  name_filter.debug = level;
  naming.debug = level;
}

void Settings::set_module_verbosity(int level) noexcept {
  header.verbosity = level;
  tnef.verbosity = level;
  name_filter.verbose = level;
  uudecode.verbosity = level;
  qp.verbose = level;
  boundary_stack.verbose = level;
}

void Settings::reset() noexcept {
  // The uudecoder's callback survives a reset as well; the TNEF decoder's does not.
  const output::ReportFn kept_uudecode_report_fn = uudecode.report_fn;
  const output::ReportFn kept_report_fn = report_fn;
  *this = Settings{};  // every field at its default, the two texts included
  report_fn = kept_report_fn;
  uudecode.report_fn = kept_uudecode_report_fn;
}

int Settings::set_debug(int level) noexcept {
  debug = level;
  set_module_debug(level);
  return debug;
}

// Quiet silences everything, whatever the level: debugging and verbosity go to 0 everywhere.
int Settings::set_quiet(int level) noexcept {
  quiet = level;
  naming.quiet = level;
  debug = 0;
  verbosity = 0;
  set_module_debug(0);
  set_module_verbosity(0);
  return quiet;
}

int Settings::set_verbose(int level) noexcept {
  verbosity = level;
  set_module_verbosity(level);
  return 0;
}

int Settings::set_verbose_oldstyle(int level) noexcept {
  verbose_oldstyle = level;
  verbosity = level;
  set_module_verbosity(level);
  return level;
}

int Settings::set_verbose_contenttype(int level) noexcept {
  verbose_contenttype = level;
  header.verbose_contenttype = level;
  uudecode.verbose_contenttype = level;
  tnef.verbose_contenttype = level;
  return verbose_contenttype;
}

int Settings::set_report_callback(output::ReportFn fn) noexcept {
  report_fn = fn;
  uudecode.report_fn = fn;
  tnef.report_fn = fn;
  return 0;
}

int Settings::set_recursion_max(int level) noexcept {
  // deeper chains of saved files than the cap could exhaust the stack
  recursion_max = level < recursion_cap ? level : recursion_cap;
  tnef.nesting_max = recursion_max;
  return recursion_max;
}

int Settings::set_decode_tnef(int flag) noexcept {
  decode_tnef = flag;
  tnef.decode = flag;
  return flag;
}

int Settings::set_decode_ole(int flag) noexcept {
  decode_ole = flag;
  return flag;
}

int Settings::set_decode_uudecode(int flag) noexcept {
  decode_uudecode = flag;
  uudecode.decode = flag;
  return decode_uudecode;
}

// Stored only: base64 bodies are always decoded.
int Settings::set_decode_base64(int flag) noexcept {
  decode_base64 = flag;
  return flag;
}

int Settings::set_decode_quoted_printable(int flag) noexcept {
  decode_qp = flag;
  qp.decode = flag;
  return decode_qp;
}

int Settings::set_decode_doublecr(int flag) noexcept {
  header.double_cr_save = flag;
  return header.double_cr_save;
}

int Settings::set_decode_mht(int flag) noexcept {
  decode_mht = flag;
  return flag;
}

int Settings::set_qmail_bounce(int flag) noexcept {
  naming.qmail_bounce = flag;
  qmail_bounce = flag;
  return flag;
}

int Settings::set_blankfileprefix(const char* prefix) noexcept {
  if (prefix == nullptr) return 0;
  base::copy_bounded(blankfileprefix.data(), prefix, settings_text_size);
  blankfileprefix_set = 1;
  return 0;
}

int Settings::set_dumpheaders(int flag) noexcept {
  dump_headers = flag;
  return 0;
}

int Settings::set_headersname(const char* name) noexcept {
  if (name == nullptr) return 0;
  base::copy_bounded(headersname.data(), name, settings_text_size);
  return 0;
}

int Settings::set_no_nameless(int flag) noexcept {
  no_nameless = flag;
  return 0;
}

int Settings::set_unique_names(int flag) noexcept {
  unique_names = flag;
  naming.unique_names = flag;
  return 0;
}

int Settings::set_paranoid_names(int flag) noexcept {
  name_filter.paranoid = flag;
  return flag;
}

int Settings::set_mailbox_format(int flag) noexcept {
  mailbox_format = flag;
  header.mailbox = flag;
  return 0;
}

int Settings::set_mailbox_dirs(int flag) noexcept {
  mailbox_dirs = flag;
  return 0;
}

int Settings::set_utf8_names(int flag) noexcept {
  utf8_names = flag;
  return flag;
}

int Settings::set_name_by_type(int flag) noexcept {
  name_by_type = flag;
  return flag;
}

int Settings::set_strict(int flag) noexcept {
  strict = flag;
  return flag;
}

// Method 1 infix, 2 prefix, 3 postfix; anything else is refused (logged) and changes nothing.
int Settings::set_rename_method(int method) noexcept {
  if (!output::is_rename_method(method)) {
    base::log("%s:%d:MIME_set_renamemethod:ERROR: selected method not within %d > x > %d range",
              "mime", __LINE__, output::rename_infix, output::rename_postfix);
    return -1;
  }
  naming.rename_method = method;
  rename_method = method;
  return 0;
}

long long Settings::set_max_files(long long count) noexcept {
  if (count > 0) naming.max_files = count;
  return naming.max_files;
}

long long Settings::set_max_bytes(long long bytes) noexcept {
  if (bytes > 0) naming.max_bytes = bytes;
  return naming.max_bytes;
}

int Settings::set_list_only(int flag) noexcept {
  list_only = flag;
  return list_only;
}

}  // namespace mailvex::unpack
