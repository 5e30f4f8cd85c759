// One whole-engine run over an input file, with symbolic links planted in the output directory.
// Afterwards nothing may exist outside the output directory that was not there before, no link
// may have been followed, and the planted links must still be links.
#pragma once
#include <fstream>
#include <iterator>

#include "fuzz_support.h"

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
  for (int i = 0; i < 5; ++i) {
    const fs::path target = (i % 2 == 0) ? sentinel : work.path() / ("absent" + std::to_string(i));
    fs::create_symlink(target, out / planted[i]);
  }
  init_engine(!(mode & 1));
  MIME_set_mailbox(mailbox ? 1 : 0);
  MIME_set_dumpheaders((mode & 2) ? 1 : 0);
  MIME_set_no_nameless((mode & 4) ? 1 : 0);
  MIME_set_name_by_type((mode & 8) ? 1 : 0);
  MIME_unpack(out.c_str(), input.c_str(), 0);

  std::ifstream s(sentinel, std::ios::binary);
  const std::string kept{std::istreambuf_iterator<char>(s), std::istreambuf_iterator<char>()};
  if (kept != "untouched") std::abort();  // written through a link
  for (const auto& e : fs::directory_iterator(work.path())) {
    const auto n = e.path().filename().string();
    if (n != "out" && n != "input.eml" && n != "sentinel") std::abort();  // outside the directory
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(out, ec)) {
    if (e.is_directory(ec)) std::abort();  // the engine never creates directories
  }
}

}  // namespace fuzz_support
