// The double-CR files of a run: what follows a CR CR pair at the end of a header line is saved
// as a file of its own in the output directory, and the engine then decodes that file.
#pragma once
#include <array>

#include "mime/header_reader.h"
#include "output/manifest.h"
#include "output/output_dir.h"

namespace mailvex::unpack {

class DoubleCrFiles final : public mime::DoubleCrSink {
 public:
  using Path = std::array<char, 1024>;

  // The files are created through `outputs` and listed in `manifest` at its current level.
  DoubleCrFiles(const mime::HeaderOptions& options, output::Manifest& manifest,
                output::OutputDir& outputs) noexcept
      : options_(options), manifest_(manifest), outputs_(outputs) {}
  DoubleCrFiles(const DoubleCrFiles&) = delete;
  DoubleCrFiles& operator=(const DoubleCrFiles&) = delete;

  // The directory the files go into, cut to 1022 characters; null keeps the one before.
  void set_dir(const char* dir) noexcept;
  // The next file is doubleCR.1 again (or the first number free after it): for a directory of
  // its own.
  void restart_numbering() noexcept { counter_ = 0; }
  // Writes the rest of the line (up to and including its LF, or to the end of the input) to
  // doubleCR.N, N the next number whose name is free, and records it in the manifest. A file
  // is pending afterwards whether or not it could be written.
  void save(mime::LineReader& in) noexcept override;
  // A file was saved (or tried) since the last take_pending().
  bool pending() const noexcept { return found_; }
  // The path of the file saved last (empty when its name did not fit); nothing is pending
  // afterwards.
  Path take_pending() noexcept;

 private:
  const mime::HeaderOptions& options_;
  output::Manifest& manifest_;
  output::OutputDir& outputs_;
  Path dir_{};
  Path path_{};
  int counter_ = 0;
  bool found_ = false;
};

}  // namespace mailvex::unpack
