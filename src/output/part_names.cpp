// The names of the parts a run writes.
//
// Choices made here, on purpose:
// - A name that the filter leaves empty, made only of dots, or holding a "/", is taken as no
//   name at all.
// - A name is shortened (its extension kept) so that "dir/name" always fits the decoders' paths;
//   a generated name keeps its counter however long the prefix is.
#include "output/part_names.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace mailvex::output {

void clean_part_name(const NameFilterOptions& options, char* name) noexcept {
  clean_name(options, name, part_name_filter_size);
  if (!is_usable_name(name)) name[0] = '\0';
}

void build_generated_name(char* out, std::size_t size, std::string_view first,
                          int counter) noexcept {
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%d", counter);
  const std::size_t room = size - 1 - static_cast<std::size_t>(n);
  std::snprintf(out, size, "%.*s%s", static_cast<int>(std::min(first.size(), room)), first.data(),
                digits);
}

int fit_name(const char* dir, char* name) noexcept {
  const std::size_t dir_len = std::strlen(dir);
  if (dir_len + 2 > part_path_chars) return -1;
  const std::size_t room = part_path_chars - dir_len - 1;
  const std::size_t len = std::strlen(name);
  if (len <= room) return 0;
  const char* dot = std::strrchr(name, '.');
  std::size_t ext = dot != nullptr ? len - static_cast<std::size_t>(dot - name) : 0;
  if (ext >= room) ext = 0;
  std::memmove(name + room - ext, name + len - ext, ext);
  name[room] = '\0';
  return 0;
}

void PartNames::generate(char* out, std::size_t size, const GeneratedNameForm& form,
                         const char* content_type) noexcept {
  const int counter = count_++;
  if (form.by_type) {
    std::string first;
    try {
      first = form.prefix_given ? form.prefix : "";
      std::string type = content_type;
      for (char& c : type) {
        if (c == '/' || c == '\\') c = '-';
        // the type is the message's text: no control character reaches the name
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
      }
      first += type;
      build_generated_name(out, size, first, counter);
      return;
    } catch (const std::bad_alloc&) {
      // the plain form below needs no copy
    }
  }
  build_generated_name(out, size, form.prefix, counter);
}

}  // namespace mailvex::output
