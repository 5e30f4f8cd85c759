// The TNEF decoder over a loaded stream: no read past its end, nothing outside the directory.
#include "formats/tnef.h"
#include "fuzz_support.h"

using namespace mailvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::Scratch work;
  // One level below the scratch directory, so that a name such as "../x" lands in `work`, where
  // the loop at the end sees it.
  const auto out = work.path() / "out";
  std::filesystem::create_directory(out);
  const auto input = work.path() / "winmail.dat";
  if (std::FILE* f = std::fopen(input.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    // Closing flushes the buffered bytes before the decoder opens the file by its path.
    std::fclose(f);
  }
  unpack::Run run;
  fuzz_support::init_engine(run, 1);
  formats::unpack_tnef_file(run.settings.tnef, run.tnef_names, run.output_dir, out.c_str(),
                            input.c_str(), run.manifest, run.settings.name_filter);
  // Lists direct children only; what lies inside `out` is not examined.
  for (const auto& e : std::filesystem::directory_iterator(work.path())) {
    const auto n = e.path().filename();
    if (n != "out" && n != "winmail.dat") std::abort();
  }
  return 0;
}
