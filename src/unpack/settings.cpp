// The engine's settings record and its setters. Most setters pass the value on to the settings
// of the other modules, so that one switch of the front end reaches every module concerned.
#include "unpack/unpack.h"

#include "formats/tnef.h"
#include "formats/uuencode.h"
#include "mime/header_reader.h"
#include "mime/boundary_stack.h"
#include "output/name_filter.h"
#include "base/text.h"
#include "codecs/quoted_printable.h"

namespace {

// The prefix and the header dump name are cut to 1022 characters, whatever their buffers hold.
constexpr std::size_t settings_text_size = 1023;

constexpr const char* default_blankfileprefix = "textfile";
constexpr const char* default_headersname = "_headers_";

MIME_globals glb;

void set_module_debug(int level) noexcept {
  TNEF_set_debug(level);
  MIMEH_set_debug(level);
  MDECODE_set_debug(level);
  UUENCODE_set_debug(level);
  FNFILTER_set_debug(level);
}

void set_module_verbosity(int level) noexcept {
  MIMEH_set_verbosity(level);
  TNEF_set_verbosity(level);
  FNFILTER_set_verbose(level);
  UUENCODE_set_verbosity(level);
  MDECODE_set_verbose(level);
  BS_set_verbose(level);
}

}  // namespace

MIME_globals& MIME_get_globals() noexcept { return glb; }

int MIME_init() noexcept {
  BS_init();
  MIMEH_init();
  UUENCODE_init();
  FNFILTER_init();
  MDECODE_init();
  TNEF_init();

  const MIME_report_fn report_fn = glb.report_fn;  // survives a reset
  glb = MIME_globals{};                            // every field at its default
  glb.report_fn = report_fn;
  KSL_strncpy(glb.blankfileprefix.data(), default_blankfileprefix, glb.blankfileprefix.size());
  KSL_strncpy(glb.headersname.data(), default_headersname, glb.headersname.size());
  return 0;
}

int MIME_set_debug(int level) noexcept {
  glb.debug = level;
  set_module_debug(level);
  return glb.debug;
}

// Quiet silences everything, whatever the level: debugging and verbosity go to 0 everywhere.
int MIME_set_quiet(int level) noexcept {
  glb.quiet = level;
  glb.debug = 0;
  glb.verbosity = 0;
  set_module_debug(0);
  set_module_verbosity(0);
  return glb.quiet;
}

int MIME_set_verbose(int level) noexcept {
  glb.verbosity = level;
  set_module_verbosity(level);
  return 0;
}

int MIME_set_verbose_oldstyle(int level) noexcept {
  glb.verbose_oldstyle = level;
  glb.verbosity = level;
  set_module_verbosity(level);
  return level;
}

int MIME_set_verbose_contenttype(int level) noexcept {
  glb.verbose_contenttype = level;
  MIMEH_set_verbose_contenttype(level);
  UUENCODE_set_verbosity_contenttype(level);
  TNEF_set_verbosity_contenttype(level);
  return glb.verbose_contenttype;
}

int MIME_set_report_callback(MIME_report_fn fn) noexcept {
  glb.report_fn = fn;
  UUENCODE_set_filename_report_fn(fn);
  TNEF_set_filename_report_fn(fn);
  return 0;
}

int MIME_set_recursion_max(int level) noexcept {
  glb.recursion_max = level;
  return level;
}

int MIME_set_decode_tnef(int flag) noexcept {
  glb.decode_tnef = flag;
  TNEF_set_decode(flag);
  return flag;
}

int MIME_set_decode_ole(int flag) noexcept {
  glb.decode_ole = flag;
  return flag;
}

int MIME_set_decode_uudecode(int flag) noexcept {
  glb.decode_uudecode = flag;
  UUENCODE_set_decode(flag);
  return glb.decode_uudecode;
}

// Stored only: base64 bodies are always decoded.
int MIME_set_decode_base64(int flag) noexcept {
  glb.decode_base64 = flag;
  return flag;
}

int MIME_set_decode_qp(int flag) noexcept {
  glb.decode_qp = flag;
  MDECODE_set_decode_qp(flag);
  return glb.decode_qp;
}

int MIME_set_decode_doublecr(int flag) noexcept {
  MIMEH_set_doubleCR_save(flag);
  return MIMEH_get_doubleCR_save();
}

int MIME_set_decode_mht(int flag) noexcept {
  glb.decode_mht = flag;
  return flag;
}

int MIME_set_qmail_bounce(int flag) noexcept {
  glb.qmail_bounce = flag;
  return flag;
}

int MIME_set_blankfileprefix(const char* prefix) noexcept {
  if (prefix == nullptr) return 0;
  KSL_strncpy(glb.blankfileprefix.data(), prefix, settings_text_size);
  glb.blankfileprefix_set = 1;
  return 0;
}

int MIME_set_dumpheaders(int flag) noexcept {
  glb.dump_headers = flag;
  return 0;
}

int MIME_set_headersname(const char* name) noexcept {
  if (name == nullptr) return 0;
  KSL_strncpy(glb.headersname.data(), name, settings_text_size);
  return 0;
}

int MIME_set_no_nameless(int flag) noexcept {
  glb.no_nameless = flag;
  return 0;
}

int MIME_set_unique_names(int flag) noexcept {
  glb.unique_names = flag;
  return 0;
}

int MIME_set_paranoid(int flag) noexcept {
  FNFILTER_set_paranoid(flag);
  return flag;
}

int MIME_set_mailbox(int flag) noexcept {
  glb.mailbox_format = flag;
  MIMEH_set_mailbox(flag);
  return 0;
}

int MIME_set_name_by_type(int flag) noexcept {
  glb.name_by_type = flag;
  return flag;
}
