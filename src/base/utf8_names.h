// Names converted to UTF-8 from the charset they declare, through the C library's iconv(3).
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace mailvex::base {

// Converts names to UTF-8, keeping one conversion descriptor per charset it was asked for (up to
// a few at a time), and closing them when it goes. One lives in each run; it is not shared
// between threads.
//
// A charset that iconv does not know, or a name that is no charset name at all, counts as none
// declared. Text without a declared charset is kept when it is valid UTF-8, else read as
// Windows-1252. Each byte that cannot be converted becomes "_", so what comes out is always
// valid UTF-8.
class Utf8Names {
 public:
  Utf8Names() noexcept = default;
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;
  ~Utf8Names();

  // Appends `text`, read in `charset` (empty: none declared), as UTF-8 to `out`. May throw
  // std::bad_alloc, from `out` only.
  void append(std::string_view charset, std::string_view text, std::string& out);
  // `text` read in `charset` as UTF-8; on an allocation failure, `text` as it is.
  std::string convert(std::string_view charset, std::string_view text) noexcept;
  // The NUL-terminated name in `name` (a buffer of `size` bytes) converted in place; one too long
  // for the buffer after conversion is shortened as base::copy_name does. Left as it is when
  // memory runs out.
  void convert_in_place(std::string_view charset, char* name, std::size_t size) noexcept;
  // True when iconv knows `charset` (a conversion from it to UTF-8 can be opened).
  bool knows(std::string_view charset) noexcept;

 private:
  // Charsets whose descriptors are kept open at once; a run meeting more reuses the slots in
  // turn.
  static constexpr std::size_t slots = 8;
  // Longest charset name looked up; registered names are at most 40 characters.
  static constexpr std::size_t charset_chars = 63;
  struct Slot {
    std::array<char, charset_chars + 1> charset{};  // lower case; empty: unused
    void* cd = nullptr;                             // iconv_t; null: the charset is unknown
  };
  // The slot for `charset`, opening its descriptor when it has none yet; null when the charset is
  // unknown.
  void* descriptor(std::string_view charset) noexcept;
  void append_through(void* handle, std::string_view text, std::string& out);

  std::array<Slot, slots> slots_{};
  std::size_t next_slot_ = 0;
};

}  // namespace mailvex::base
