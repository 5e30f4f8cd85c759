// Quoted-printable lines and RFC 2047 encoded words, decoded in place.
#pragma once

int MDECODE_init() noexcept;
void MDECODE_set_debug(int level) noexcept;
void MDECODE_set_verbose(int level) noexcept;
void MDECODE_set_decode_qp(int flag) noexcept;
// mode 1: header-word mode ("_" is a space); anything else: body mode. Returns the decoded length.
int MDECODE_decode_quoted_printable(char* line, int mode) noexcept;
int MDECODE_decode_qp_normal(char* line) noexcept;  // the number of bytes to write
int MDECODE_decode_ISO(char* text, int size) noexcept;
int MDECODE_decode_short64(char* text) noexcept;
