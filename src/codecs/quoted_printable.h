// Quoted-printable text: body lines, and the Q words of header text.
#pragma once
#include <cstddef>

namespace mailvex::codecs {

// What the quoted-printable decoders take from the run's settings.
struct QpOptions {
  int debug = 0;  // above 9 the entry points log the lengths they take and give
  int verbose = 0;
  int decode = 1;  // 0: body lines are handed on as they are
  // Bodies are decoded with AVX-512 where the processor has it (1) or without (0); the output is
  // the same.
  int vectors = 1;
};

bool qp_has_vectors() noexcept;  // the processor has what the AVX-512 decoder needs
// "=" and two hex digits of either case give one byte; any other "=" stays as written. mode 1:
// header-word mode ("_" is a space, no soft line breaks); anything else: body mode ("=" before a
// line end or at the end of the text is a soft line break). Returns the decoded length.
int decode_quoted_printable(char* line, int mode, const QpOptions& options) noexcept;
int decode_qp_line(char* line, const QpOptions& options) noexcept;  // the number of bytes to write
// decode_qp_line for the n bytes at `in` (no NUL among them), written to `out`, which
// is either `in` or a buffer apart from it with room for n + qp_body_slack bytes, in
// which case in[n..n + qp_body_slack) must be readable too (whatever they hold); nothing
// is terminated. Returns the number of bytes to write.
inline constexpr std::size_t qp_body_slack = 32;
std::size_t decode_qp_body(const char* in, std::size_t n, char* out,
                           const QpOptions& options) noexcept;
// The n bytes at `text` decoded in place in header-word mode, without the length lines of the
// entry points; nothing is terminated. Returns the decoded length.
std::size_t decode_qp_word(char* text, std::size_t n) noexcept;

}  // namespace mailvex::codecs
