// Encoded-word, quoted-printable and short base64 decoding in place: results stay inside the
// text and terminated. Told the charset of each stretch, the encoded-word decoder gives the same
// text, its stretches cover that text in order, and the text converted stretch by stretch is
// valid UTF-8 without a NUL.
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/utf8_names.h"
#include "codecs/base64.h"
#include "codecs/quoted_printable.h"
#include "fuzz_support.h"
#include "mime/encoded_words.h"

using namespace mailvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::set_log_output(base::log_stderr);
  const mime::EncodedWordOptions words;
  const codecs::QpOptions qp_options;
  auto text = std::make_unique<char[]>(size + 1);  // exact block: ASan sees overreads
  std::memcpy(text.get(), data, size);
  text[size] = '\0';
  const int n = static_cast<int>(std::strlen(text.get()));

  auto iso = std::make_unique<char[]>(size + 1);
  std::memcpy(iso.get(), text.get(), size + 1);
  mime::decode_encoded_words(iso.get(), n, words);
  if (static_cast<int>(std::strlen(iso.get())) > n) std::abort();

  auto told = std::make_unique<char[]>(size + 1);
  std::memcpy(told.get(), text.get(), size + 1);
  mime::WordCharsets charsets;
  mime::decode_encoded_words(told.get(), n, words, &charsets);
  if (std::strcmp(told.get(), iso.get()) != 0) std::abort();
  std::size_t covered = 0;
  base::Utf8Names utf8;
  std::string converted;
  for (const auto& stretch : charsets.stretches) {
    if (stretch.begin != covered || stretch.end <= stretch.begin) std::abort();
    utf8.append(stretch.charset,
                std::string_view(told.get() + stretch.begin, stretch.end - stretch.begin),
                converted);
    covered = stretch.end;
  }
  if (covered != std::strlen(told.get())) std::abort();
  if (!base::is_valid_utf8(converted) || converted.find('\0') != std::string::npos) std::abort();

  auto qp = std::make_unique<char[]>(size + 1);
  std::memcpy(qp.get(), text.get(), size + 1);
  const int qp_len = codecs::decode_qp_line(qp.get(), qp_options);
  if (qp_len < 0 || qp_len > n) std::abort();

  auto word = std::make_unique<char[]>(size + 1);
  std::memcpy(word.get(), text.get(), size + 1);
  const int word_len = codecs::decode_quoted_printable(word.get(), 1, qp_options);
  if (word_len < 0 || word_len > n) std::abort();

  auto b64 = std::make_unique<char[]>(size + 1);
  std::memcpy(b64.get(), text.get(), size + 1);
  codecs::decode_base64_text(b64.get());
  if (static_cast<int>(std::strlen(b64.get())) > n) std::abort();
  return 0;
}
