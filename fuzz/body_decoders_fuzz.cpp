// The base64, text and raw body decoders over one stream, with two open boundaries. The first
// byte picks the decoder; the text and raw bodies go on to their follow-ups.
#include "fuzz_support.h"
#include "mime/boundary_stack.h"
#include "mime/line_reader.h"
#include "mime/part_headers.h"
#include "unpack/body_writers.h"
#include "unpack/follow_ups.h"

using namespace mailvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int which = data[0] % 3;
  fuzz_support::Scratch out;
  unpack::Run run;
  fuzz_support::init_engine(run, 0);
  run.boundaries.push("outer-b");
  run.boundaries.push("=_inner");
  auto in = fuzz_support::open_memory(data + 1, size - 1);
  if (!in) return 0;
  auto f = std::make_unique<mime::LineReader>(in.get(), run.line_ends, run.settings.reader);
  auto h = std::make_unique<mime::PartHeaders>();
  std::snprintf(h->filename.data(), h->filename.size(), "part.bin");
  h->content_transfer_encoding = (data[0] & 4) ? mime::ENCODING_QP : mime::ENCODING_7BIT;
  // Decode parts one after another until the stream ends, as the walker would.
  for (int part = 0; part < 64 && !f->at_end(); ++part) {
    int r = 0;
    if (which == 0) {
      r = unpack::write_base64_body(f.get(), run, out.path().c_str(), h.get());
    } else if (which == 1) {
      r = unpack::FollowUps(run, run).after_text(
          out.path().c_str(), h.get(),
          unpack::write_text_body(f.get(), run, out.path().c_str(), h.get(), 1));
    } else {
      r = unpack::FollowUps(run, run).after_raw(
          out.path().c_str(), h.get(),
          unpack::write_raw_body(f.get(), run, out.path().c_str(), h.get(), 1));
    }
    if (r == -1) break;
  }
  return 0;
}
