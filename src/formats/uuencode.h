// Finds and decodes uuencoded files.
#pragma once
#include "unpack/unpack.h"

struct FFGET_FILE;

// Reason for the latest -1 of the decoder or the file probe: 100 short file, 101 a file could
// not be opened, 102 no memory for the write buffer, 103 no file name in a begin line.
extern int uuencode_error;

int UUENCODE_init() noexcept;
void UUENCODE_set_debug(int level) noexcept;
void UUENCODE_set_verbosity(int level) noexcept;
void UUENCODE_set_verbosity_contenttype(int level) noexcept;
void UUENCODE_set_decode(int flag) noexcept;
void UUENCODE_set_doubleCR_mode(int flag) noexcept;
int UUENCODE_set_filename_report_fn(MIME_report_fn fn) noexcept;

int UUENCODE_is_uuencode_header(const char* line) noexcept;
int UUENCODE_is_file_uuencoded(const char* path) noexcept;
// Number of files written, or -1 with uuencode_error set.
int UUENCODE_decode_uu(FFGET_FILE* f, const char* dir, const char* input_path, char* name,
                       int name_size, int whole_file, int keep) noexcept;
