// Quoted-printable lines and RFC 2047 encoded words.
#pragma once
#include <cstddef>

int MDECODE_init() noexcept;
void MDECODE_set_debug(int level) noexcept;
void MDECODE_set_verbose(int level) noexcept;
void MDECODE_set_decode_qp(int flag) noexcept;
// Quoted-printable bodies are decoded with AVX-512 where the processor has it (flag 1, the
// default) or without (0); the output is the same.
void MDECODE_set_qp_vectors(int flag) noexcept;
bool MDECODE_qp_has_vectors() noexcept;  // the processor has what the AVX-512 decoder needs
// mode 1: header-word mode ("_" is a space); anything else: body mode. Returns the decoded length.
int MDECODE_decode_quoted_printable(char* line, int mode) noexcept;
int MDECODE_decode_qp_normal(char* line) noexcept;  // the number of bytes to write
// MDECODE_decode_qp_normal for the n bytes at `in` (no NUL among them), written to `out`, which
// is either `in` or a buffer apart from it with room for n + MDECODE_QP_BODY_SLACK bytes, in
// which case in[n..n + MDECODE_QP_BODY_SLACK) must be readable too (whatever they hold); nothing
// is terminated. Returns the number of bytes to write.
inline constexpr std::size_t MDECODE_QP_BODY_SLACK = 32;
std::size_t MDECODE_decode_qp_body(const char* in, std::size_t n, char* out) noexcept;
int MDECODE_decode_ISO(char* text, int size) noexcept;
int MDECODE_decode_short64(char* text) noexcept;
