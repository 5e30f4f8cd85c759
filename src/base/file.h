// An owned stdio stream: closed when its owner goes. For streams that are only read (input files,
// memory streams); the files the run writes are output::OutputFile.
#pragma once
#include <cstdio>
#include <memory>

namespace mailvex::base {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace mailvex::base
