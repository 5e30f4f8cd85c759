// The signatures of executables and archives at the start of a file, and whether a part's
// declared type and name agree with the one its content starts with.
#pragma once
#include <string_view>

namespace mailvex::formats {

// One kind of file known by the bytes it starts with, and the declared types and name
// extensions that say it is that kind.
struct Signature {
  const char* name;  // short, as the anomaly names it: "PE", "ELF", "ZIP", ...
  // Media types (lower case), null-terminated; an entry that ends in "/", "." or "-" stands for
  // every type it starts.
  const char* const* types;
  const char* const* extensions;  // without the dot, lower case, null-terminated
};

// The kind of file that `head` (the first bytes of a file) starts with, or null when it starts
// with none of the table's signatures.
const Signature* find_signature(std::string_view head) noexcept;

// What a part declares about itself: its media type (lower case, as its Content-Type gave it;
// empty when it had none) and the names its header fields gave.
struct Declared {
  std::string_view type;
  const std::string_view* names = nullptr;
  int name_count = 0;
};

// The first declaration that says the part is something other than `sig`: its type, or one of
// its names (by the extension); empty when none does. A generic type (application/octet-stream
// and the like) and a name without an extension, or with a generic one (".bin", ".dat"), say
// nothing either way.
std::string_view contradicting(const Signature& sig, const Declared& declared) noexcept;

}  // namespace mailvex::formats
