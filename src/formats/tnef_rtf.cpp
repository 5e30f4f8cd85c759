// LZFu, the compression of RTF bodies in TNEF messages: a 4096-byte ring dictionary that starts
// with a fixed RTF preamble; each control byte's bits, lowest first, say whether the next item is
// a literal byte or a 2-byte big-endian reference (12 bits dictionary offset, 4 bits length - 2).
// A reference to the current write position ends the data.
//
// The lengths in the header are untrusted: the output is checked against the raw size the
// header gives and against the most the compressed bytes can expand to, so a lying header costs
// neither an unbounded allocation nor a read past the value.
#include "formats/tnef_rtf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string_view>

namespace mailvex::formats {

namespace {

constexpr std::uint32_t compressed_magic = 0x75465A4C;  // "LZFu"
constexpr std::uint32_t stored_magic = 0x414C454D;      // "MELA"
constexpr std::size_t header_bytes = 16;
constexpr std::size_t size_field_bytes = 4;  // the compressed size counts what follows it
constexpr std::size_t dictionary_size = 4096;
constexpr std::size_t reference_bytes = 2;
constexpr std::size_t longest_match = 17;  // length field 15, plus 2
constexpr int items_per_control = 8;

constexpr std::string_view preamble =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern "
    "\\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0"
    "\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
static_assert(preamble.size() == 207);

constexpr std::array<std::uint32_t, 256> crc_table = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}();

std::uint32_t le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The most output `n` bytes of LZFu data can give: a control byte and eight longest references
// in every 17 bytes.
std::size_t most_output(std::size_t n) noexcept {
  constexpr std::size_t group = 1 + items_per_control * reference_bytes;
  return (n / group + 1) * items_per_control * longest_match;
}

// Decompresses the `n` bytes at `in` into `out`, which has room for `room` bytes. The bytes
// written (the data ends at the end reference or at its last byte), or room + 1 when it gives
// more than that.
std::size_t inflate(const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                    std::size_t room) noexcept {
  std::array<std::uint8_t, dictionary_size> dict{};
  std::memcpy(dict.data(), preamble.data(), preamble.size());
  std::size_t write = preamble.size();
  std::size_t got = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned control = in[i++];
    for (int bit = 0; bit < items_per_control && i < n; ++bit) {
      if ((control & (1U << bit)) == 0) {
        if (got == room) return room + 1;
        out[got++] = in[i];
        dict[write] = in[i++];
        write = (write + 1) % dictionary_size;
        continue;
      }
      if (n - i < reference_bytes) return got;  // a reference cut short: the size check fails
      const unsigned ref = static_cast<unsigned>(in[i]) << 8 | in[i + 1];
      i += reference_bytes;
      const std::size_t offset = ref >> 4;
      const std::size_t length = (ref & 0xF) + 2;
      if (offset == write) return got;
      for (std::size_t k = 0; k < length; ++k) {
        if (got == room) return room + 1;
        const std::uint8_t c = dict[(offset + k) % dictionary_size];
        out[got++] = c;
        dict[write] = c;
        write = (write + 1) % dictionary_size;
      }
    }
  }
  return got;
}

}  // namespace

std::uint32_t rtf_crc32(const std::uint8_t* data, std::size_t size) noexcept {
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) crc = crc_table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

RtfBody read_compressed_rtf(const std::uint8_t* value, std::size_t size) noexcept {
  RtfBody body;
  if (value == nullptr || size < header_bytes) return body;
  const std::uint64_t comp_size = le32(value);
  const std::uint32_t raw_size = le32(value + 4);
  const std::uint32_t type = le32(value + 8);
  if (type != compressed_magic && type != stored_magic) return body;
  body.status = RtfStatus::bad_size;
  if (comp_size + size_field_bytes != size) return body;
  const std::uint8_t* data = value + header_bytes;
  const std::size_t data_size = size - header_bytes;
  if (type == stored_magic) {
    if (raw_size != data_size) return body;
    body.status = RtfStatus::stored;
    body.stored = data;
    body.size = data_size;
    return body;
  }
  body.crc_stored = le32(value + 12);
  body.crc_computed = rtf_crc32(data, data_size);
  if (body.crc_stored != body.crc_computed) {
    body.status = RtfStatus::bad_crc;
    return body;
  }
  if (raw_size > most_output(data_size)) return body;  // more than the data can hold
  const std::size_t room = raw_size;
  body.text.reset(new (std::nothrow) std::uint8_t[std::max<std::size_t>(room, 1)]);
  if (!body.text) {
    body.status = RtfStatus::out_of_memory;
    return body;
  }
  const std::size_t got = inflate(data, data_size, body.text.get(), room);
  if (got != room) {
    body.text.reset();
    return body;
  }
  body.status = RtfStatus::decompressed;
  body.size = got;
  return body;
}

}  // namespace mailvex::formats
