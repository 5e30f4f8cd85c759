// The names of the parts a run writes: the name a message gave, made safe; the generated name of
// a nameless part; and the fit of "dir/name" into the paths the decoders build.
#pragma once
#include <cstddef>
#include <string_view>

#include "output/name_filter.h"

namespace mailvex::output {

// The filter keeps at most 127 characters of a part's name.
inline constexpr int part_name_filter_size = 128;
// Longest "dir/name" every decoder of a part can build.
inline constexpr std::size_t part_path_chars = 1022;

// The name a part's headers gave, in `name` (a buffer of at least part_name_filter_size bytes),
// cleaned by the name filter and emptied when what is left is not usable: the part then gets a
// generated name.
void clean_part_name(const NameFilterOptions& options, char* name) noexcept;

// "<first><counter>" in `out` (size bytes), shortening `first` so the counter always stays.
void build_generated_name(char* out, std::size_t size, std::string_view first,
                          int counter) noexcept;

// Cuts `name` so that "dir/name" fits part_path_chars; the extension stays when it can.
// Returns -1 when not even a one-character name fits.
int fit_name(const char* dir, char* name) noexcept;

// How the generated names of a run are made, as the options give it.
struct GeneratedNameForm {
  const char* prefix = "";    // the prefix of the plain form
  bool prefix_given = false;  // the prefix was given by an option: the by-type form uses it too
  bool by_type = false;       // the prefix, the content type ("/" and "\" made "-"), the counter
};

// The generated names of the nameless parts of one run. One counter numbers them all, whatever
// stream or saved file the part is in, so no two parts of a run are given the same name.
class PartNames {
 public:
  // The next generated name into `out` (size bytes) for a part of `content_type`.
  void generate(char* out, std::size_t size, const GeneratedNameForm& form,
                const char* content_type) noexcept;
  // How many names were generated so far: the number of the next one.
  int count() const noexcept { return count_; }

 private:
  int count_ = 0;
};

}  // namespace mailvex::output
