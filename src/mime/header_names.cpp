// The names of one header block, packed one after the other into the block of the record.
#include "mime/header_names.h"

#include <cstring>

namespace mailvex::mime {

void HeaderNames::add(NameField field, const char* text) noexcept {
  if (text == nullptr || text[0] == '\0' || count_ >= max_names) return;
  for (int i = 0; i < count_; ++i) {
    if (field == this->field(i) && std::strcmp(text, this->text(i)) == 0) return;
  }
  const std::size_t n = std::strlen(text);
  if (n + 1 > text_.size() - used_) return;  // a cut name would be a name the part never had
  std::memcpy(text_.data() + used_, text, n + 1);
  offsets_[static_cast<std::size_t>(count_)] = static_cast<std::uint16_t>(used_);
  fields_[static_cast<std::size_t>(count_)] = field;
  used_ += n + 1;
  ++count_;
}

}  // namespace mailvex::mime
