// Line, character and raw reads mixed over one stream: every read stays inside the block and the
// stream is read to its end.
#include <cstring>

#include "fuzz_support.h"
#include "support/ffget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz_support::open_memory(data, size);
  if (!in) return 0;
  FFGET_loneCR = 0;
  FFGET_doubleCR = 0;
  FFGET_set_cr_linebreak(size > 0 && (data[0] & 1));
  auto f = std::make_unique<FFGET_FILE>();
  FFGET_attach(f.get(), in.get());
  char line[1024];
  std::size_t handed_out = 0;
  for (unsigned step = 0; !FFGET_feof(f.get()); ++step) {
    switch (step % 4) {
      case 0:
        if (FFGET_fgets(line, sizeof line, f.get()) != nullptr) {
          const std::size_t n = std::strlen(line);
          if (n >= sizeof line) std::abort();
          handed_out += n;
        }
        break;
      case 1: {
        const int c = FFGET_getc(f.get());
        if (c != -1 && step % 8 == 1) FFGET_ungetc(f.get(), c);
        break;
      }
      case 2: {
        const int n = FFGET_rawgets(f.get(), line, 100);
        if (n < 0 || n > 100) std::abort();
        handed_out += static_cast<std::size_t>(n);
        break;
      }
      default:
        FFGET_getbyte(f.get());
        break;
    }
    if (step > 4 * size + 16) std::abort();  // every round consumes input or ends the stream
  }
  (void)handed_out;
  return 0;
}
