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

#include "unpack/unpack.h"
#include "base/log.h"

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
inline void init_engine(int unique_names) {
  LOGGER_set_output_mode(LOGGER_STDERR);
  MIME_init();
  MIME_set_unique_names(unique_names);
  MIME_set_paranoid(0);
  MIME_set_qmail_bounce(1);
  MIME_set_renamemethod(1);
  MIME_set_quiet(1);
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

}  // namespace fuzz_support
