// The compressed RTF reader (LZFu and MELA streams), checked against a plain reference decoder
// written here from the format's description. The first byte picks the mode:
// - even: the rest is a whole PR_RTF_COMPRESSED value, header and all, as a container holds it;
// - odd: the rest is LZFu data, given a header whose sizes and CRC are right, so that every
//   input gets past the checks into the decompressor; the next bit says whether the raw size
//   is the one the data decompresses to or taken from the input.
// Checked: the status is the one the reference gives; a stream that passes decompresses to the
// reference's bytes, never more than the raw size the header gives, and the same twice.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "formats/tnef_rtf.h"

using namespace mailvex;

namespace {

constexpr std::string_view preamble =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern "
    "\\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0"
    "\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// The CRC of compressed RTF, bit by bit: reflected polynomial 0xEDB88320, started at 0, not
// inverted at the end.
std::uint32_t crc(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) != 0 ? 0xEDB88320U : 0);
  }
  return c;
}

// Everything the LZFu data decompresses to, up to the end reference or the last whole item,
// and no more than `cap` bytes (more means "too long" to the caller).
std::vector<std::uint8_t> reference_inflate(const std::uint8_t* in, std::size_t n,
                                            std::size_t cap) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 4096> dict{};
  std::memcpy(dict.data(), preamble.data(), preamble.size());
  std::size_t write = preamble.size();
  std::size_t i = 0;
  auto emit = [&](std::uint8_t c) {
    out.push_back(c);
    dict[write] = c;
    write = (write + 1) % dict.size();
  };
  while (i < n && out.size() <= cap) {
    const std::uint8_t control = in[i++];
    for (int bit = 0; bit < 8 && i < n && out.size() <= cap; ++bit) {
      if (((control >> bit) & 1) == 0) {
        emit(in[i++]);
        continue;
      }
      if (i + 2 > n) return out;
      const std::size_t offset = (in[i] << 4) | (in[i + 1] >> 4);
      const std::size_t length = (in[i + 1] & 0xF) + 2;
      i += 2;
      if (offset == write) return out;
      for (std::size_t k = 0; k < length; ++k) emit(dict[(offset + k) % dict.size()]);
    }
  }
  return out;
}

// The status and RTF the reference expects of the whole value `v`.
formats::RtfStatus expected(const std::vector<std::uint8_t>& v, std::vector<std::uint8_t>& rtf) {
  using formats::RtfStatus;
  if (v.size() < 16) return RtfStatus::bad_header;
  const std::uint32_t comp = le32(v.data());
  const std::uint32_t raw = le32(v.data() + 4);
  const std::uint32_t type = le32(v.data() + 8);
  const bool lzfu = type == 0x75465A4C;
  if (!lzfu && type != 0x414C454D) return RtfStatus::bad_header;
  if (static_cast<std::uint64_t>(comp) + 4 != v.size()) return RtfStatus::bad_size;
  const std::uint8_t* data = v.data() + 16;
  const std::size_t n = v.size() - 16;
  if (!lzfu) {
    if (raw != n) return RtfStatus::bad_size;
    rtf.assign(data, data + n);
    return RtfStatus::stored;
  }
  if (crc(data, n) != le32(v.data() + 12)) return RtfStatus::bad_crc;
  rtf = reference_inflate(data, n, raw);
  return rtf.size() == raw ? RtfStatus::decompressed : RtfStatus::bad_size;
}

void check(const std::vector<std::uint8_t>& v) {
  std::vector<std::uint8_t> want;
  const formats::RtfStatus status = expected(v, want);
  for (int round = 0; round < 2; ++round) {
    // an exact-size copy, so that the address sanitizer sees any read past the value
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[v.size() + (v.empty() ? 1 : 0)]);
    std::copy(v.begin(), v.end(), copy.get());
    const formats::RtfBody got = formats::read_compressed_rtf(copy.get(), v.size());
    if (got.status != status) std::abort();
    if (status == formats::RtfStatus::decompressed) {
      if (!got.text || got.size != want.size() || got.size != le32(v.data() + 4) ||
          !std::equal(want.begin(), want.end(), got.text.get())) {
        std::abort();
      }
    } else if (status == formats::RtfStatus::stored) {
      if (got.stored != copy.get() + 16 || got.size != want.size() ||
          !std::equal(want.begin(), want.end(), got.stored)) {
        std::abort();
      }
    } else if (got.text || got.size != 0) {
      std::abort();  // a stream that failed its checks gives no RTF
    }
    if (status == formats::RtfStatus::bad_crc &&
        (got.crc_stored != le32(v.data() + 12) ||
         got.crc_computed != crc(v.data() + 16, v.size() - 16))) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  if ((mode & 1) == 0) {
    check(std::vector<std::uint8_t>(data, data + size));
    return 0;
  }
  // odd: a header made right for the data that follows
  std::uint32_t raw = 0;
  if ((mode & 2) != 0 && size >= 2) {
    raw = data[0] | data[1] << 8;
    data += 2;
    size -= 2;
  } else {
    raw = static_cast<std::uint32_t>(reference_inflate(data, size, size * 9 + 17).size());
  }
  std::vector<std::uint8_t> v;
  put_le32(v, static_cast<std::uint32_t>(size + 12));
  put_le32(v, raw);
  put_le32(v, 0x75465A4C);
  put_le32(v, crc(data, size));
  v.insert(v.end(), data, data + size);
  check(v);
  return 0;
}
