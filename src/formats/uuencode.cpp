#include "formats/uuencode.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

int uuencode_error = 0;

int UUENCODE_init() noexcept { return 0; }
void UUENCODE_set_debug(int /*level*/) noexcept {}
void UUENCODE_set_verbosity(int /*level*/) noexcept {}
void UUENCODE_set_verbosity_contenttype(int /*level*/) noexcept {}
void UUENCODE_set_decode(int /*flag*/) noexcept {}
void UUENCODE_set_doubleCR_mode(int /*flag*/) noexcept {}
int UUENCODE_set_filename_report_fn(MIME_report_fn /*fn*/) noexcept { return 0; }
int UUENCODE_is_uuencode_header(const char* /*line*/) noexcept { return 0; }
int UUENCODE_is_file_uuencoded(const char* /*path*/) noexcept { return 0; }
int UUENCODE_decode_uu(FFGET_FILE* /*f*/, const char* /*dir*/, const char* /*input_path*/, char* /*name*/, int /*name_size*/, int /*whole_file*/, int /*keep*/) noexcept { return 0; }
