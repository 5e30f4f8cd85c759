// The whole engine on a mailbox. The first byte picks the same switches as for one message.
#include "engine_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::run_engine(data, size, true);
  return 0;
}
