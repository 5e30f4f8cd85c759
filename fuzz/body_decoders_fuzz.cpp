// The base64, text and raw body decoders over one stream, with two open boundaries. The first
// byte picks the decoder.
#include "fuzz_support.h"
#include "mime/header_reader.h"
#include "mime/boundary_stack.h"
#include "mime/line_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int which = data[0] % 3;
  fuzz_support::Scratch out;
  fuzz_support::init_engine(0);
  BS_push("outer-b");
  BS_push("=_inner");
  auto in = fuzz_support::open_memory(data + 1, size - 1);
  if (!in) return 0;
  auto f = std::make_unique<FFGET_FILE>();
  FFGET_attach(f.get(), in.get());
  auto h = std::make_unique<MIMEH_header_info>();
  std::snprintf(h->filename.data(), h->filename.size(), "part.bin");
  h->content_transfer_encoding = (data[0] & 4) ? ENCODING_QP : ENCODING_7BIT;
  // Decode parts one after another until the stream ends, as the walker would.
  for (int part = 0; part < 64 && !FFGET_feof(f.get()); ++part) {
    int r = 0;
    if (which == 0) {
      r = MIME_decode_64(f.get(), out.path().c_str(), h.get());
    } else if (which == 1) {
      r = MIME_decode_text(f.get(), out.path().c_str(), h.get(), 1);
    } else {
      r = MIME_decode_raw(f.get(), out.path().c_str(), h.get(), 1);
    }
    if (r == -1) break;
  }
  BS_clear();
  return 0;
}
