#include "engine/mime.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

const MIME_globals& MIME_get_globals() noexcept { static MIME_globals g; return g; }
int MIME_init() noexcept { return 0; }
int MIME_set_debug(int /*level*/) noexcept { return 0; }
int MIME_set_quiet(int /*level*/) noexcept { return 0; }
int MIME_set_verbose(int /*level*/) noexcept { return 0; }
int MIME_set_verbose_oldstyle(int /*level*/) noexcept { return 0; }
int MIME_set_verbose_contenttype(int /*level*/) noexcept { return 0; }
int MIME_set_report_callback(MIME_report_fn /*fn*/) noexcept { return 0; }
int MIME_set_recursion_max(int /*level*/) noexcept { return 0; }
int MIME_set_decode_tnef(int /*flag*/) noexcept { return 0; }
int MIME_set_decode_ole(int /*flag*/) noexcept { return 0; }
int MIME_set_decode_uudecode(int /*flag*/) noexcept { return 0; }
int MIME_set_decode_base64(int /*flag*/) noexcept { return 0; }
int MIME_set_decode_qp(int /*flag*/) noexcept { return 0; }
int MIME_set_decode_doublecr(int /*flag*/) noexcept { return 0; }
int MIME_set_decode_mht(int /*flag*/) noexcept { return 0; }
int MIME_set_qmail_bounce(int /*flag*/) noexcept { return 0; }
int MIME_set_blankfileprefix(const char* /*prefix*/) noexcept { return 0; }
int MIME_set_dumpheaders(int /*flag*/) noexcept { return 0; }
int MIME_set_headersname(const char* /*name*/) noexcept { return 0; }
int MIME_set_no_nameless(int /*flag*/) noexcept { return 0; }
int MIME_set_unique_names(int /*flag*/) noexcept { return 0; }
int MIME_set_paranoid(int /*flag*/) noexcept { return 0; }
int MIME_set_mailbox(int /*flag*/) noexcept { return 0; }
int MIME_set_name_by_type(int /*flag*/) noexcept { return 0; }
int MIME_set_renamemethod(int /*method*/) noexcept { return 0; }
int MIME_unpack(const char* /*dir*/, const char* /*input*/, int /*level*/) noexcept { return 0; }
int MIME_unpack_mailbox(const char* /*dir*/, const char* /*input*/, int /*level*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
int MIME_unpack_single(const char* /*dir*/, const char* /*input*/, int /*level*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
int MIME_unpack_single_fp(const char* /*dir*/, std::FILE* /*input*/, int /*level*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
int MIME_unpack_stage2(FFGET_FILE* /*f*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/, int /*level*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
int MIME_handle_multipart(FFGET_FILE* /*f*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/, int /*level*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
int MIME_handle_rfc822(FFGET_FILE* /*f*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/, int /*level*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
int MIME_handle_plain(FFGET_FILE* /*f*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/, int /*level*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
int MIME_decode_encoding(FFGET_FILE* /*f*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
int MIME_remove_nameless(const char* /*dir*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
int MIME_decode_64(FFGET_FILE* /*f*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/) noexcept { return 0; }
int MIME_decode_text(FFGET_FILE* /*f*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/, int /*keep*/) noexcept { return 0; }
int MIME_decode_raw(FFGET_FILE* /*f*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/, int /*keep*/) noexcept { return 0; }
int MIME_doubleCR_decode(const char* /*file*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/, int /*level*/) noexcept { return 0; }
int MIME_test_uniquename(const char* /*dir*/, char* /*name*/, int /*method*/) noexcept { return 0; }
int MIME_is_file_RFC822(const char* /*path*/) noexcept { return 0; }
int MIME_make_name_free(const char* /*dir*/, char* /*name*/, int /*size*/) noexcept { return 0; }
std::FILE* MIME_create_output(const char* /*path*/) noexcept { return nullptr; }
