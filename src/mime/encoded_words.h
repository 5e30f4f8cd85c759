// RFC 2047 encoded words ("=?charset?Q?text?=", "=?charset?B?text?=") in header text.
#pragma once

namespace mailvex::mime {

struct EncodedWordOptions {
  int debug = 0;
};

// Decodes the encoded words of the NUL-terminated `text` in place, dropping the white space
// between two adjacent ones; the rewritten text keeps at most size - 1 bytes. A size below 1
// leaves the text as it is.
int decode_encoded_words(char* text, int size, const EncodedWordOptions& options) noexcept;

}  // namespace mailvex::mime
