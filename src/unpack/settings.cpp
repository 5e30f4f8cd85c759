// The engine's settings record and its setters. Most setters pass the value on to the settings
// of the other modules, so that one switch of the front end reaches every module concerned.
#include "base/text.h"
#include "codecs/quoted_printable.h"
#include "formats/tnef.h"
#include "formats/uuencode.h"
#include "mime/boundary_stack.h"
#include "mime/header_reader.h"
#include "output/name_filter.h"
#include "unpack/unpack.h"

namespace mailvex::unpack {

namespace {

// The prefix and the header dump name are cut to 1022 characters, whatever their buffers hold.
constexpr std::size_t settings_text_size = 1023;

constexpr const char* default_blankfileprefix = "textfile";
constexpr const char* default_headersname = "_headers_";

Settings glb;

void set_module_debug(int level) noexcept {
  formats::set_tnef_debug(level);
  mime::set_header_debug(level);
  codecs::set_decoder_debug(level);
  formats::set_uudecode_debug(level);
  output::set_name_filter_debug(level);
}

void set_module_verbosity(int level) noexcept {
  mime::set_header_verbosity(level);
  formats::set_tnef_verbosity(level);
  output::set_name_filter_verbose(level);
  formats::set_uudecode_verbosity(level);
  codecs::set_decoder_verbose(level);
  mime::set_boundary_verbose(level);
}

}  // namespace

Settings& settings() noexcept { return glb; }

int init_settings() noexcept {
  mime::boundary_init();
  mime::headers_init();
  formats::uudecode_init();
  output::name_filter_init();
  codecs::decoders_init();
  formats::tnef_init();

  const output::ReportFn report_fn = glb.report_fn;  // survives a reset
  glb = Settings{};                                  // every field at its default
  glb.report_fn = report_fn;
  base::copy_bounded(glb.blankfileprefix.data(), default_blankfileprefix,
                     glb.blankfileprefix.size());
  base::copy_bounded(glb.headersname.data(), default_headersname, glb.headersname.size());
  return 0;
}

int set_debug(int level) noexcept {
  glb.debug = level;
  set_module_debug(level);
  return glb.debug;
}

// Quiet silences everything, whatever the level: debugging and verbosity go to 0 everywhere.
int set_quiet(int level) noexcept {
  glb.quiet = level;
  glb.debug = 0;
  glb.verbosity = 0;
  set_module_debug(0);
  set_module_verbosity(0);
  return glb.quiet;
}

int set_verbose(int level) noexcept {
  glb.verbosity = level;
  set_module_verbosity(level);
  return 0;
}

int set_verbose_oldstyle(int level) noexcept {
  glb.verbose_oldstyle = level;
  glb.verbosity = level;
  set_module_verbosity(level);
  return level;
}

int set_verbose_contenttype(int level) noexcept {
  glb.verbose_contenttype = level;
  mime::set_header_verbose_contenttype(level);
  formats::set_uudecode_verbose_contenttype(level);
  formats::set_tnef_verbose_contenttype(level);
  return glb.verbose_contenttype;
}

int set_report_callback(output::ReportFn fn) noexcept {
  glb.report_fn = fn;
  formats::set_uudecode_report_fn(fn);
  formats::set_tnef_report_fn(fn);
  return 0;
}

int set_recursion_max(int level) noexcept {
  glb.recursion_max = level;
  return level;
}

int set_decode_tnef(int flag) noexcept {
  glb.decode_tnef = flag;
  formats::set_tnef_decode(flag);
  return flag;
}

int set_decode_ole(int flag) noexcept {
  glb.decode_ole = flag;
  return flag;
}

int set_decode_uudecode(int flag) noexcept {
  glb.decode_uudecode = flag;
  formats::set_uudecode(flag);
  return glb.decode_uudecode;
}

// Stored only: base64 bodies are always decoded.
int set_decode_base64(int flag) noexcept {
  glb.decode_base64 = flag;
  return flag;
}

int set_decode_quoted_printable(int flag) noexcept {
  glb.decode_qp = flag;
  codecs::set_decode_qp(flag);
  return glb.decode_qp;
}

int set_decode_doublecr(int flag) noexcept {
  mime::set_double_cr_save(flag);
  return mime::double_cr_save();
}

int set_decode_mht(int flag) noexcept {
  glb.decode_mht = flag;
  return flag;
}

int set_qmail_bounce(int flag) noexcept {
  glb.qmail_bounce = flag;
  return flag;
}

int set_blankfileprefix(const char* prefix) noexcept {
  if (prefix == nullptr) return 0;
  base::copy_bounded(glb.blankfileprefix.data(), prefix, settings_text_size);
  glb.blankfileprefix_set = 1;
  return 0;
}

int set_dumpheaders(int flag) noexcept {
  glb.dump_headers = flag;
  return 0;
}

int set_headersname(const char* name) noexcept {
  if (name == nullptr) return 0;
  base::copy_bounded(glb.headersname.data(), name, settings_text_size);
  return 0;
}

int set_no_nameless(int flag) noexcept {
  glb.no_nameless = flag;
  return 0;
}

int set_unique_names(int flag) noexcept {
  glb.unique_names = flag;
  return 0;
}

int set_paranoid_names(int flag) noexcept {
  output::set_paranoid(flag);
  return flag;
}

int set_mailbox_format(int flag) noexcept {
  glb.mailbox_format = flag;
  mime::set_header_mailbox(flag);
  return 0;
}

int set_name_by_type(int flag) noexcept {
  glb.name_by_type = flag;
  return flag;
}

}  // namespace mailvex::unpack
