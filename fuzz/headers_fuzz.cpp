// Header blocks read and parsed one after another until the input ends.
#include <cstring>

#include "fuzz_support.h"
#include "mime/header_reader.h"
#include "mime/line_reader.h"

using namespace mailvex;

namespace {

// The search is bounded by the field's own size, so a missing NUL is found without reading past
// the array.
bool terminated(const char* field, std::size_t size) {
  return std::memchr(field, '\0', size) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::Scratch out;
  unpack::Run run;
  fuzz_support::init_engine(run, 1);
  run.double_cr.set_dir(out.path().c_str());
  // The low bit of the first byte sets the check, and that byte stays in the parsed input: 'A'
  // (0x41) turns it on, 'B' (0x42) off.
  run.header_state.message_check = size > 0 && (data[0] & 1);
  auto in = fuzz_support::open_memory(data, size);
  if (!in) return 0;
  auto f = std::make_unique<mime::LineReader>(in.get(), run.line_ends, run.settings.reader);
  mime::HeaderReader reader(*f, run.settings.header, run.settings.words, run.header_state,
                            run.double_cr);
  auto h = std::make_unique<mime::PartHeaders>();
  for (int block = 0; block < 100000; ++block) {
    const int r = reader.read_and_parse(*h);
    // Tested before `r`, so the record left by the call that ends the loop is checked too.
    if (!terminated(h->filename.data(), h->filename.size()) ||
        !terminated(h->name.data(), h->name.size()) ||
        !terminated(h->boundary.data(), h->boundary.size()) ||
        !terminated(h->content_type_string.data(), h->content_type_string.size())) {
      std::abort();
    }
    // Nonzero ends the run; the cap of 100000 blocks bounds it otherwise.
    if (r != 0) break;
  }
  return 0;
}
