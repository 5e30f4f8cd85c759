// One whole-engine run over an input file, with symbolic links planted in the output directory
// (to a file outside it, and dangling ones whose targets lie outside it). Afterwards nothing may
// exist outside the output directory that was not there before, no link may have been followed,
// and the output directory holds only regular files and the planted links, unchanged.
#pragma once
#include <fstream>
#include <iterator>

#include "fuzz_support.h"
#include "output/output_dir.h"

using namespace mailvex;

namespace fuzz_support {

inline void run_engine(const std::uint8_t* data, std::size_t size, bool mailbox) {
  const std::uint8_t mode = size > 0 ? data[0] : 0;
  Scratch work;
  const auto out = work.path() / "out";
  fs::create_directory(out);
  const auto input = work.path() / "input.eml";
  if (std::FILE* f = std::fopen(input.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  const auto sentinel = work.path() / "sentinel";
  if (std::FILE* f = std::fopen(sentinel.c_str(), "wb")) {
    std::fputs("untouched", f);
    std::fclose(f);
  }
  const char* planted[] = {"textfile0", "textfile1", "doubleCR.1", "tmp.email001.mailpack",
                           "_headers_"};
  fs::path targets[5];
  for (int i = 0; i < 5; ++i) {
    targets[i] = (i % 2 == 0) ? sentinel : work.path() / ("absent" + std::to_string(i));
    fs::create_symlink(targets[i], out / planted[i]);
  }
  unpack::Run run;
  init_engine(run, !(mode & 1));
  run.settings.set_mailbox_format(mailbox ? 1 : 0);
  run.settings.set_dumpheaders((mode & 2) ? 1 : 0);
  run.settings.set_no_nameless((mode & 4) ? 1 : 0);
  run.settings.set_name_by_type((mode & 8) ? 1 : 0);
  run.settings.set_paranoid_names((mode & 16) ? 1 : 0);
  run.settings.set_rename_method(1 + ((mode >> 5) & 3) % 3);
  run.settings.set_verbose((mode & 128) ? 1 : 0);
  unpack::unpack_input(run, out.c_str(), input.c_str(), 0);

  std::ifstream s(sentinel, std::ios::binary);
  const std::string kept{std::istreambuf_iterator<char>(s), std::istreambuf_iterator<char>()};
  if (kept != "untouched") std::abort();  // written through a link
  for (const auto& e : fs::directory_iterator(work.path())) {
    const auto n = e.path().filename().string();
    if (n != "out" && n != "input.eml" && n != "sentinel") std::abort();  // outside the directory
  }
  // What the output directory may hold: regular files, and the planted links still pointing
  // where they pointed (with unique names off a link in the way may have become a regular file).
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(out, ec)) {
    const auto st = e.symlink_status(ec);
    if (fs::is_regular_file(st)) continue;
    if (!fs::is_symlink(st)) std::abort();  // a directory, FIFO, socket or device
    const auto n = e.path().filename().string();
    int which = -1;
    for (int i = 0; i < 5; ++i) {
      if (n == planted[i]) which = i;
    }
    if (which < 0) std::abort();  // a link the run made
    if (fs::read_symlink(e.path(), ec) != targets[which]) std::abort();
  }
}

}  // namespace fuzz_support
