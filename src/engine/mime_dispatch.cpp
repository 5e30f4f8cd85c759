#include "engine/mime.h"

#include <cstdio>

int MIME_decode_encoding(FFGET_FILE* /*f*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
int MIME_remove_nameless(const char* /*dir*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
