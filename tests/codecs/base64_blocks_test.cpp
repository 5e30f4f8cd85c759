#include "codecs/base64_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace mailvex;

namespace {

const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(unsigned char c) {
  const std::size_t at = alphabet.find(static_cast<char>(c));
  return c == 0 || at == std::string::npos ? -1 : static_cast<int>(at);
}

// The groups at the start of `in` one at a time: the bytes of the longest run of complete
// alphabet groups.
std::vector<unsigned char> groups_one_at_a_time(const std::vector<unsigned char>& in) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 4 <= in.size(); i += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) v[k] = value_of(in[i + static_cast<std::size_t>(k)]);
    if (std::min({v[0], v[1], v[2], v[3]}) < 0) break;
    const unsigned bits = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<unsigned char>(bits >> 16));
    out.push_back(static_cast<unsigned char>(bits >> 8));
    out.push_back(static_cast<unsigned char>(bits));
  }
  return out;
}

constexpr unsigned char guard = 0xA5;
constexpr std::size_t guard_bytes = 64;

// Runs the block decoder over an input of exactly its own size (so a sanitizer build sees any
// read past it) into `room` bytes followed by guard bytes, and checks it against the one-group
// decode: the characters taken, the bytes written, nothing written past the room.
void expect_blocks_match(const std::vector<unsigned char>& in, std::size_t room,
                         const std::string& trace) {
  SCOPED_TRACE(trace);
  const std::vector<unsigned char> want = groups_one_at_a_time(in);
  const std::size_t run = want.size() / 3 * 4;
  const std::size_t blocks = std::min(in.size() / 32, room / 24);
  const std::size_t want_taken =
      codecs::has_block_decoder() ? std::min(run, 32 * blocks) : std::size_t{0};

  const auto input = std::make_unique<unsigned char[]>(in.size());
  std::copy(in.begin(), in.end(), input.get());
  std::vector<unsigned char> out(room + guard_bytes, guard);
  const std::size_t taken = codecs::decode_base64_blocks(input.get(), in.size(), out.data(), room);
  ASSERT_EQ(taken, want_taken);
  const std::size_t n = taken / 4 * 3;
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), want.begin()));
  EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(room), out.end(),
                          [](unsigned char c) { return c == guard; }));
}

std::vector<unsigned char> alphabet_run(std::mt19937& rng, std::size_t length) {
  std::vector<unsigned char> v(length);
  for (auto& c : v) c = static_cast<unsigned char>(alphabet[rng() % 64]);
  return v;
}

// Every byte value at every position of the first two blocks of a long alphabet run: the run
// ends at the group holding it exactly when it is outside the alphabet.
TEST(DecodeBase64Blocks, every_byte_at_every_position) {
  std::mt19937 rng(5);
  const std::vector<unsigned char> base = alphabet_run(rng, 96);
  for (int c = 0; c < 256; ++c) {
    for (std::size_t at = 0; at < 64; ++at) {
      std::vector<unsigned char> in = base;
      in[at] = static_cast<unsigned char>(c);
      expect_blocks_match(in, 96, "byte " + std::to_string(c) + " at " + std::to_string(at));
    }
  }
}

// Runs of every length up to 200 with no, one or a few bytes outside the alphabet, and a room
// of every size up to the run's: the block decoder stops at the input's end and at the room.
TEST(DecodeBase64Blocks, lengths_rooms_and_stray_bytes) {
  std::mt19937 rng(11);
  const std::string strays = std::string("\n\r=- \t*.\x80\xFF\x7F", 11) + std::string(1, '\0');
  for (std::size_t length = 0; length <= 200; ++length) {
    for (int strays_in = 0; strays_in <= 3; ++strays_in) {
      std::vector<unsigned char> in = alphabet_run(rng, length);
      for (int k = 0; k < strays_in && length > 0; ++k) {
        in[rng() % length] = static_cast<unsigned char>(strays[rng() % strays.size()]);
      }
      for (const std::size_t room :
           {std::size_t{0}, std::size_t{23}, std::size_t{24}, std::size_t{47}, std::size_t{48},
            length / 4 * 3, length / 4 * 3 + 24, std::size_t{rng() % 200}}) {
        expect_blocks_match(in, room,
                            "length " + std::to_string(length) + " strays " +
                                std::to_string(strays_in) + " room " + std::to_string(room));
      }
    }
  }
}

// Every alphabet character decodes to its value at each of the four places of a group.
TEST(DecodeBase64Blocks, every_character_at_every_place_of_a_group) {
  for (std::size_t place = 0; place < 4; ++place) {
    std::vector<unsigned char> in;
    for (char c : alphabet) {
      for (std::size_t k = 0; k < 4; ++k) in.push_back(k == place ? c : 'A');
    }
    expect_blocks_match(in, in.size(), "place " + std::to_string(place));
  }
}

}  // namespace
