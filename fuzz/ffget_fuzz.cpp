// The buffered line reader over one stream. The first byte picks how it is read (and whether the
// line ends are decided before the first read):
// - a mix of line, character, raw and byte reads: every read stays inside its buffer and every
//   round consumes input or ends the stream;
// - bytes alone, or raw reads alone: exactly the input comes back;
// - line reads alone (of a size taken from the second byte): the input comes back with every NUL
//   byte read as a space, and no line is longer than the size allows.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "mime/line_reader.h"

using namespace mailvex;

namespace {

void read_mixed(mime::LineReader& f, std::size_t size) {
  char line[1024];
  for (unsigned step = 0; !f.at_end(); ++step) {
    switch (step % 4) {
      case 0:
        if (f.read_line(line, sizeof line) != nullptr) {
          if (std::strlen(line) >= sizeof line) std::abort();
        }
        break;
      case 1: {
        const int c = f.get_char();
        if (c != -1 && step % 8 == 1) f.unget_char(c);
        break;
      }
      case 2: {
        const int n = f.read_raw(line, 100);
        if (n < 0 || n > 100) std::abort();
        break;
      }
      default:
        f.get_byte();
        break;
    }
    if (step > 4 * size + 16) std::abort();  // every round consumes input or ends the stream
  }
}

std::string read_bytes(mime::LineReader& f) {
  std::string got;
  for (int c = f.get_byte(); c != -1; c = f.get_byte()) got.push_back(static_cast<char>(c));
  return got;
}

std::string read_raw(mime::LineReader& f, std::size_t size) {
  std::string got;
  char buf[101];
  for (std::size_t round = 0; !f.at_end(); ++round) {
    const int n = f.read_raw(buf, 100);
    if (n < 0 || n > 100) std::abort();
    got.append(buf, static_cast<std::size_t>(n));
    if (round > size + 2) std::abort();  // a read that hands out nothing must end the stream
  }
  return got;
}

std::string read_lines(mime::LineReader& f, int max_size, std::size_t size) {
  std::string got;
  auto line = std::make_unique<char[]>(static_cast<std::size_t>(max_size));
  for (std::size_t round = 0; !f.at_end(); ++round) {
    if (f.read_line(line.get(), max_size) == nullptr) continue;
    const std::size_t n = std::strlen(line.get());
    if (n >= static_cast<std::size_t>(max_size)) std::abort();
    if (n == 0 && !f.at_end()) std::abort();  // a line is never empty before the end
    got.append(line.get(), n);
    if (round > size + 2) std::abort();
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz_support::open_memory(data, size);
  if (!in) return 0;
  const int mode = size > 0 ? (data[0] >> 1) % 4 : 0;
  mime::LineEnds line_ends;
  line_ends.set_cr_breaks(size > 0 && (data[0] & 1));
  // the message's line ends decided already, as for a body: LF, or CR alone
  if (size > 0 && (data[0] & 16) != 0) line_ends.decide((data[0] & 32) != 0);
  // header lines too: a CR CR pair then ends a line in an LF message
  const auto header = size > 0 && (data[0] & 8) != 0
                          ? std::make_unique<mime::LineEnds::HeaderBlock>(line_ends)
                          : nullptr;
  auto f = std::make_unique<mime::LineReader>(in.get(), line_ends);
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (mode == 0) {
    read_mixed(*f, size);
  } else if (mode == 1) {
    if (read_bytes(*f) != input) std::abort();
  } else if (mode == 2) {
    if (read_raw(*f, size) != input) std::abort();
  } else {
    const int max_size = 3 + (size > 1 ? data[1] * 8 : 0);
    std::string expected = input;
    std::replace(expected.begin(), expected.end(), '\0', ' ');
    if (read_lines(*f, max_size, size) != expected) std::abort();
  }
  return 0;
}
