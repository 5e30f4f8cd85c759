// The unpacking engine: settings, entry points, the walk over MIME entities, the dispatch of each
// body to its decoder, the body decoders, unique output names and the message probe.
#pragma once
#include <array>
#include <cstdio>

#include "base/string_stack.h"

struct FFGET_FILE;
struct MIMEH_header_info;

// Told about every file written: its name and a content-type text or null. Callers ignore the
// result.
using MIME_report_fn = int (*)(const char* filename, const char* contenttype);

struct MIME_globals {
  int debug = 0;
  int verbosity = 0;
  int quiet = 0;
  int verbose_contenttype = 0;
  int verbose_oldstyle = 0;
  MIME_report_fn report_fn = nullptr;
  int recursion_max = 20;
  int decode_tnef = 1;
  int decode_ole = 1;
  int decode_uudecode = 1;
  int decode_base64 = 1;
  int decode_qp = 1;
  int decode_mht = 1;
  int qmail_bounce = 0;
  std::array<char, 1024> blankfileprefix{};
  int blankfileprefix_set = 0;
  int nameless_count = 0;
  int dump_headers = 0;
  std::array<char, 1023> headersname{};
  int no_nameless = 0;
  int unique_names = 0;
  int rename_method = 1;
  int mailbox_format = 0;
  int name_by_type = 0;
};

// Names of the files decoded during one MIME_unpack call, newest on top. `generated` holds the
// ones among them that got a generated name (those are what --no-nameless removes) and, marked
// with a leading '/', names that a later named part wrote over, which are then no longer
// nameless.
struct MIME_decoded_files {
  SS_stack names;
  SS_stack generated;
};

// The process-wide settings record. Outside the engine it is only read.
MIME_globals& MIME_get_globals() noexcept;

int MIME_init() noexcept;
int MIME_set_debug(int level) noexcept;
int MIME_set_quiet(int level) noexcept;
int MIME_set_verbose(int level) noexcept;
int MIME_set_verbose_oldstyle(int level) noexcept;
int MIME_set_verbose_contenttype(int level) noexcept;
int MIME_set_report_callback(MIME_report_fn fn) noexcept;
int MIME_set_recursion_max(int level) noexcept;
int MIME_set_decode_tnef(int flag) noexcept;
int MIME_set_decode_ole(int flag) noexcept;
int MIME_set_decode_uudecode(int flag) noexcept;
int MIME_set_decode_base64(int flag) noexcept;
int MIME_set_decode_qp(int flag) noexcept;
int MIME_set_decode_doublecr(int flag) noexcept;
int MIME_set_decode_mht(int flag) noexcept;
int MIME_set_qmail_bounce(int flag) noexcept;
int MIME_set_blankfileprefix(const char* prefix) noexcept;
int MIME_set_dumpheaders(int flag) noexcept;
int MIME_set_headersname(const char* name) noexcept;
int MIME_set_no_nameless(int flag) noexcept;
int MIME_set_unique_names(int flag) noexcept;
int MIME_set_paranoid(int flag) noexcept;
int MIME_set_mailbox(int flag) noexcept;
int MIME_set_name_by_type(int flag) noexcept;
int MIME_set_renamemethod(int method) noexcept;

int MIME_unpack(const char* dir, const char* input, int level) noexcept;
int MIME_unpack_mailbox(const char* dir, const char* input, int level,
                        MIME_decoded_files* list) noexcept;
int MIME_unpack_single(const char* dir, const char* input, int level,
                       MIME_decoded_files* list) noexcept;
int MIME_unpack_single_fp(const char* dir, std::FILE* input, int level,
                          MIME_decoded_files* list) noexcept;

int MIME_unpack_stage2(FFGET_FILE* f, const char* dir, MIMEH_header_info* hinfo, int level,
                       MIME_decoded_files* list) noexcept;
int MIME_handle_multipart(FFGET_FILE* f, const char* dir, MIMEH_header_info* hinfo, int level,
                          MIME_decoded_files* list) noexcept;
int MIME_handle_rfc822(FFGET_FILE* f, const char* dir, MIMEH_header_info* hinfo, int level,
                       MIME_decoded_files* list) noexcept;
int MIME_handle_plain(FFGET_FILE* f, const char* dir, MIMEH_header_info* hinfo, int level,
                      MIME_decoded_files* list) noexcept;

int MIME_decode_encoding(FFGET_FILE* f, const char* dir, MIMEH_header_info* hinfo,
                         MIME_decoded_files* list) noexcept;
int MIME_remove_nameless(const char* dir, MIME_decoded_files* list) noexcept;

int MIME_decode_64(FFGET_FILE* f, const char* dir, MIMEH_header_info* hinfo) noexcept;
int MIME_decode_text(FFGET_FILE* f, const char* dir, MIMEH_header_info* hinfo, int keep) noexcept;
int MIME_decode_raw(FFGET_FILE* f, const char* dir, MIMEH_header_info* hinfo, int keep) noexcept;
int MIME_doubleCR_decode(const char* file, const char* dir, MIMEH_header_info* hinfo,
                         int level) noexcept;

// `name` is a writable buffer of at least 128 bytes; method 1 infix, 2 prefix, 3 postfix.
int MIME_test_uniquename(const char* dir, char* name, int method) noexcept;
int MIME_is_file_RFC822(const char* path) noexcept;

// With unique names on, changes the bare file name in `name` (a buffer of `size` bytes) so that
// nothing of that name exists in `dir`, by the current rename method; otherwise leaves it.
int MIME_make_name_free(const char* dir, char* name, int size) noexcept;
// Tells the free-name search that the run removed the file at `path` ("dir/name") or renamed it
// away, so that the name can be handed out again exactly as a search from counter 1 would.
void MIME_name_released(const char* path) noexcept;
// Creates `path` for writing without ever following a symbolic link. With unique names on,
// an existing entry of that name makes the call fail; with them off, an existing file is
// truncated and a link or other entry in the way is replaced by a new regular file.
// Null on failure, with errno set.
std::FILE* MIME_create_output(const char* path) noexcept;
