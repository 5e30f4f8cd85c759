/*
 * Gives the MIMEH_ calls fixed results: every function ignores its arguments and returns 0, or
 * null for the one that yields a string. No state is kept, so the calls may come in any order and
 * a setter never changes what a getter returns.
 */
#include "headers/MIME_headers.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

int MIMEH_init() noexcept { return 0; }
int MIMEH_set_debug(int /*level*/) noexcept { return 0; }
int MIMEH_set_verbosity(int /*level*/) noexcept { return 0; }
int MIMEH_set_verbose_contenttype(int /*level*/) noexcept { return 0; }
// Stays 0 even right after MIMEH_set_verbose_contenttype(1), since the setter drops its value.
int MIMEH_get_verbose_contenttype() noexcept { return 0; }
int MIMEH_set_mailbox(int /*flag*/) noexcept { return 0; }
int MIMEH_set_outputdir(const char* /*dir*/) noexcept { return 0; }
int MIMEH_set_doubleCR_save(int /*flag*/) noexcept { return 0; }
int MIMEH_get_doubleCR_save() noexcept { return 0; }
int MIMEH_get_doubleCR() noexcept { return 0; }
int MIMEH_set_doubleCR(int /*value*/) noexcept { return 0; }
// The result is always null, so a caller must test it before using it as a string.
char* MIMEH_get_doubleCR_filename() noexcept { return nullptr; }
int MIMEH_set_headers_save(std::FILE* /*stream*/) noexcept { return 0; }
int MIMEH_set_headers_nosave() noexcept { return 0; }
int MIMEH_get_headers_save() noexcept { return 0; }
int MIMEH_set_header_rfc822check(int /*value*/) noexcept { return 0; }
int MIMEH_headers_cleanup() noexcept { return 0; }
int MIMEH_contenttype_in_group(int /*base*/, int /*code*/) noexcept { return 0; }
// Reads nothing from the stream, whose position is therefore the same after the call.
int MIMEH_read_headers(FFGET_FILE* /*f*/) noexcept { return 0; }
int MIMEH_save_doubleCR(FFGET_FILE* /*f*/) noexcept { return 0; }
int MIMEH_are_headers_RFC822(const char* /*headers*/) noexcept { return 0; }
// The 0 does not mean that `hinfo` was filled: its fields keep whatever the caller put there.
int MIMEH_parse_headers(FFGET_FILE* /*f*/, MIMEH_header_info* /*hinfo*/) noexcept { return 0; }
int MIMEH_parse_contenttype(char* /*name*/, char* /*value*/, MIMEH_header_info* /*hinfo*/) noexcept { return 0; }
int MIMEH_parse_contenttransferencoding(char* /*name*/, char* /*value*/, MIMEH_header_info* /*hinfo*/) noexcept { return 0; }
int MIMEH_parse_contentdisposition(char* /*name*/, char* /*value*/, MIMEH_header_info* /*hinfo*/) noexcept { return 0; }
// `output` is not written, not even with a terminating NUL, so a caller that reads it afterwards
// must have initialised it.
int MIMEH_parse_header_parameter(char* /*data*/, const char* /*searchname*/, char* /*output*/, int /*output_size*/) noexcept { return 0; }
int MIMEH_append_parameter_continuation(const char* /*searchname*/, char* /*data*/, char* /*output*/, int /*output_size*/) noexcept { return 0; }
