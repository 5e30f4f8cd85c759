// Quoted-printable lines and RFC 2047 encoded words.
#pragma once
#include <cstddef>

namespace mailvex::codecs {

int decoders_init() noexcept;
void set_decoder_debug(int level) noexcept;
void set_decoder_verbose(int level) noexcept;
void set_decode_qp(int flag) noexcept;
// Quoted-printable bodies are decoded with AVX-512 where the processor has it (flag 1, the
// default) or without (0); the output is the same.
void set_qp_vectors(int flag) noexcept;
bool qp_has_vectors() noexcept;  // the processor has what the AVX-512 decoder needs
// mode 1: header-word mode ("_" is a space); anything else: body mode. Returns the decoded length.
int decode_quoted_printable(char* line, int mode) noexcept;
int decode_qp_line(char* line) noexcept;  // the number of bytes to write
// decode_qp_line for the n bytes at `in` (no NUL among them), written to `out`, which
// is either `in` or a buffer apart from it with room for n + qp_body_slack bytes, in
// which case in[n..n + qp_body_slack) must be readable too (whatever they hold); nothing
// is terminated. Returns the number of bytes to write.
inline constexpr std::size_t qp_body_slack = 32;
std::size_t decode_qp_body(const char* in, std::size_t n, char* out) noexcept;
int decode_encoded_words(char* text, int size) noexcept;
int decode_base64_text(char* text) noexcept;

}  // namespace mailvex::codecs
