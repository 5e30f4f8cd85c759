// The names an entity's header fields gave, each with the field it came from.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace mailvex::mime {

// The header field a name came from.
enum class NameField : std::uint8_t {
  content_type,      // the name parameter of Content-Type
  disposition,       // the filename parameter of Content-Disposition
  content_location,  // the last segment of Content-Location
};

// Every name one header block gave, in the order its fields were read, as the fields held them
// (before any cleaning): what the manifest lists beside the one name a part is written under.
// Kept in the entity's record, so it is a fixed block: a name that no longer fits is left out,
// as is one already listed from the same field.
class HeaderNames {
 public:
  static constexpr int max_names = 6;
  static constexpr std::size_t text_bytes = 2048;  // three names of the longest field, about

  void clear() noexcept {
    count_ = 0;
    used_ = 0;
  }
  // Adds `text` from `field`; an empty or null text is not a name.
  void add(NameField field, const char* text) noexcept;
  int count() const noexcept { return count_; }
  NameField field(int i) const noexcept { return fields_[static_cast<std::size_t>(i)]; }
  const char* text(int i) const noexcept {
    return text_.data() + offsets_[static_cast<std::size_t>(i)];
  }

 private:
  std::array<char, text_bytes> text_{};
  std::array<std::uint16_t, max_names> offsets_{};
  std::array<NameField, max_names> fields_{};
  int count_ = 0;
  std::size_t used_ = 0;
};

}  // namespace mailvex::mime
