#include "engine/mime.h"

#include <cstdio>

int MIME_unpack(const char* /*dir*/, const char* /*input*/, int /*level*/) noexcept { return 0; }
int MIME_unpack_mailbox(const char* /*dir*/, const char* /*input*/, int /*level*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
int MIME_unpack_single(const char* /*dir*/, const char* /*input*/, int /*level*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
int MIME_unpack_single_fp(const char* /*dir*/, std::FILE* /*input*/, int /*level*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
int MIME_unpack_stage2(FFGET_FILE* /*f*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/, int /*level*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
int MIME_handle_multipart(FFGET_FILE* /*f*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/, int /*level*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
int MIME_handle_rfc822(FFGET_FILE* /*f*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/, int /*level*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
int MIME_handle_plain(FFGET_FILE* /*f*/, const char* /*dir*/, MIMEH_header_info* /*hinfo*/, int /*level*/, MIME_decoded_files* /*list*/) noexcept { return 0; }
