#include "engine/mime.h"

#include <cstdio>

int MIME_decode_64(FFGET_FILE* /*f*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/) noexcept { return 0; }
int MIME_decode_text(FFGET_FILE* /*f*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/, int /*keep*/) noexcept { return 0; }
int MIME_decode_raw(FFGET_FILE* /*f*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/, int /*keep*/) noexcept { return 0; }
int MIME_doubleCR_decode(const char* /*file*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/, int /*level*/) noexcept { return 0; }
