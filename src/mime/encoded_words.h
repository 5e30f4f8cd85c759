// RFC 2047 encoded words ("=?charset?Q?text?=", "=?charset?B?text?=") in header text.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace mailvex::mime {

struct EncodedWordOptions {
  int debug = 0;
};

// The charset each stretch of a decoded text is written in, as its encoded words declared it.
struct WordCharsets {
  struct Stretch {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string charset;  // empty: text that no word declared a charset for
  };
  // In order, without gaps, over the whole rewritten text (none for an empty one); adjacent words
  // in the same charset (its name compared in either case) make one stretch, so a character split
  // between two of them is whole again.
  std::vector<Stretch> stretches;
};

// Decodes the encoded words of the NUL-terminated `text` in place, dropping the white space
// between two adjacent ones; the rewritten text keeps at most size - 1 bytes. A size below 1
// leaves the text as it is. With `charsets`, it is also told which charset each stretch of the
// rewritten text is in (a word that arose from decoding another one counts in its own charset);
// when memory runs out for that, it holds no stretch, which stands for the whole text without a
// charset.
int decode_encoded_words(char* text, int size, const EncodedWordOptions& options,
                         WordCharsets* charsets = nullptr) noexcept;

}  // namespace mailvex::mime
