// Shared pieces of the fuzz targets: a scratch output directory per run and engine set-up.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/log.h"
#include "output/output_dir.h"
#include "unpack/run.h"

using namespace mailvex;

namespace fuzz_support {

namespace fs = std::filesystem;

// A fresh directory, removed with its contents when the run ends.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "mailvex-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The engine as the front end sets it up, with every message going to standard error.
inline void init_engine(unpack::Run& run, int unique_names) {
  base::set_log_output(base::log_stderr);
  run.settings.set_unique_names(unique_names);
  run.settings.set_paranoid_names(0);
  run.settings.set_qmail_bounce(1);
  run.settings.set_rename_method(1);
  run.settings.set_quiet(1);
}

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A read-only stream over a copy of the data; fmemopen with size 0 is refused, so an empty
// input gets a temporary file instead.
inline File open_memory(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return File{std::tmpfile()};
  return File{::fmemopen(const_cast<std::uint8_t*>(data), size, "rb")};
}

// Appends the UTF-8 form of the code point `cp` (below U+10000) to `out`.
inline void put_utf8(unsigned cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace fuzz_support
