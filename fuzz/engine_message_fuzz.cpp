// The whole engine on one message. The first byte picks unique names, the header dump,
// --no-nameless, --name-by-type, the paranoid filter, the rename method and the report lines.
#include "engine_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::run_engine(data, size, false);
  return 0;
}
