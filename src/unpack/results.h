// The result codes of the engine's functions. The numbers are part of what the program does (the
// top call turns some of them into 0, the rest become its exit status), so each keeps its value.
#pragma once

namespace mailvex::unpack {

namespace result {
constexpr int ok = 0;
constexpr int failed = -1;
// The header reader found no block to parse (the message check dropped it, or there was none).
constexpr int headers_dropped = 1;
// The text writer read no line before the boundary or the end of the input.
constexpr int no_lines = 100;
// The level is past the recursion limit, or a nesting bound refused a stream.
constexpr int recursion_limit = 240;
// The input ended inside a header block or a body.
constexpr int input_ended = 241;
}  // namespace result

// What the base64 writer says about where its data ended; the dispatch turns each of them into
// result::ok.
namespace base64_result {
// A line starting with "--" ended the data: the boundary line is already under way.
constexpr int ended_at_boundary = 1;
// The data ended without a single byte decoded.
constexpr int nothing_decoded = 2;
// The input ended inside the data.
constexpr int input_ended = 242;
}  // namespace base64_result

}  // namespace mailvex::unpack
