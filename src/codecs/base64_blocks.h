// Block decoder of the base64 body decoder: runs of alphabet characters decoded 32 at a time
// with vector instructions, when the processor has them.
#pragma once
#include <cstddef>

namespace mailvex::codecs {

// True when decode_base64_blocks can take anything on this processor; false means it always
// returns 0 and the caller's one-group-at-a-time code does all the work.
bool has_block_decoder() noexcept;

// Decodes complete groups of four base64 alphabet characters ("A"-"Z", "a"-"z", "0"-"9", "+",
// "/") from the start of `in`, three bytes per group, in blocks of 32 characters (8 groups, 24
// bytes). It stops at the group holding the first character outside the alphabet, before a block
// of which fewer than 32 characters are left in `in`, and before a block for which fewer than 24
// bytes of `room` are left. Returns the number of characters taken, a multiple of 4: with k the
// length of the longest run of complete alphabet groups at `in`, exactly
// min(k, 32 * min(in_len / 32, room / 24)), or 0 without a block decoder.
//
// Reads only in[0, in_len). Writes only out[0, room): the first (taken / 4 * 3) bytes are the
// decoded ones; up to 24 bytes after them may be overwritten too.
std::size_t decode_base64_blocks(const unsigned char* in, std::size_t in_len, unsigned char* out,
                                 std::size_t room) noexcept;

}  // namespace mailvex::codecs
