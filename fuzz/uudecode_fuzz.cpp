// The uudecoder on a file it opens itself: whatever it writes stays inside the output directory.
#include "formats/uuencode.h"
#include "fuzz_support.h"
#include "unpack/follow_ups.h"
#include "unpack/run.h"

using namespace mailvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::Scratch work;
  const auto out = work.path() / "out";
  std::filesystem::create_directory(out);
  const auto input = work.path() / "input.uue";
  if (std::FILE* f = std::fopen(input.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  unpack::Run run;
  fuzz_support::init_engine(run, size > 0 && (data[0] & 1));
  std::array<char, 129> name{};
  formats::uudecode(run.settings.uudecode, nullptr, run.line_ends, run.settings.reader,
                    run.boundaries, run.output_dir, out.c_str(), input.c_str(), name.data(),
                    name.size(), 1, run.manifest, run.settings.name_filter,
                    unpack::uudecode_naming(run));
  for (const auto& e : std::filesystem::directory_iterator(work.path())) {
    const auto n = e.path().filename();
    if (n != "out" && n != "input.uue") std::abort();  // written outside the output directory
  }
  return 0;
}
