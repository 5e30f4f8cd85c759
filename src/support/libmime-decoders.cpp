/*
 * Decoder entry points that keep no state and read no buffer: the setters return at once, and each
 * decode call returns 0 with its text left as it was.
 */
#include "support/libmime-decoders.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

int MDECODE_init() noexcept { return 0; }
void MDECODE_set_debug(int /*level*/) noexcept {}
void MDECODE_set_verbose(int /*level*/) noexcept {}
void MDECODE_set_decode_qp(int /*flag*/) noexcept {}
int MDECODE_decode_quoted_printable(char* /*line*/, int /*mode*/) noexcept { return 0; }
int MDECODE_decode_qp_normal(char* /*line*/) noexcept { return 0; }
int MDECODE_decode_ISO(char* /*text*/, int /*size*/) noexcept { return 0; }
int MDECODE_decode_short64(char* /*text*/) noexcept { return 0; }
