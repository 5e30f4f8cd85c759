// Reads the compressed RTF body of a TNEF message (the PR_RTF_COMPRESSED property): a 16-byte
// header (compressed size, raw size, compression type, CRC-32), then either LZFu data or, in a
// "MELA" stream, the RTF as it is.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mailvex::formats {

// What a compressed RTF body turned out to be.
enum class RtfStatus {
  decompressed,   // LZFu data that passed its checks: the RTF is in `text`
  stored,         // a "MELA" stream: the RTF is the `size` bytes at `stored`
  bad_header,     // shorter than its header, or of an unknown compression type
  bad_size,       // the header's sizes do not match the value, or the data ends too soon
  bad_crc,        // the CRC-32 of the compressed data is not the one in the header
  out_of_memory,  // no room for the RTF
};

struct RtfBody {
  RtfStatus status = RtfStatus::bad_header;
  std::unique_ptr<std::uint8_t[]> text;  // decompressed: the RTF
  const std::uint8_t* stored = nullptr;  // stored: the RTF inside the value given
  std::size_t size = 0;                  // bytes of the RTF
  std::uint32_t crc_stored = 0;          // bad_crc: the header's CRC and the one computed
  std::uint32_t crc_computed = 0;
};

// The CRC-32 of compressed RTF: the ISO 3309 table, started at 0 and not inverted at the end.
std::uint32_t rtf_crc32(const std::uint8_t* data, std::size_t size) noexcept;

// Reads the `size` bytes at `value`, a whole PR_RTF_COMPRESSED value. The RTF of a stream that
// passes every check; for any other stream, the reason. The output never exceeds the raw size the
// header gives, and is allocated only up to what the compressed data can expand to.
RtfBody read_compressed_rtf(const std::uint8_t* value, std::size_t size) noexcept;

}  // namespace mailvex::formats
