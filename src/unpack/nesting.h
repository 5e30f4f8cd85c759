// The nesting bounds of a run and their guards: how many walks, streams and saved files are open
// one inside the other. Every stream of the run counts against the same bounds, so the Run owns
// one Nesting and hands it down.
#pragma once
#include "base/log.h"

namespace mailvex::unpack {

// Real mail nests a handful of containers; 64 leaves room for any of it, and with the total bound
// the walk never holds more than a few hundred kilobytes of stack whatever the recursion limit.
constexpr int nesting_bound = 64;
constexpr int total_nesting_bound = 1024;
// Each stream opened on a saved file keeps its reader and record on the heap, and its frames
// (open, walk, dispatch, follow-up) on the stack. Chains of saved files are bounded by the
// recursion limit alone, so the limit itself is capped: a chain of 500 streams takes less than
// half of an 8 MiB main stack even in a sanitized build, whose frames are the largest.
constexpr int recursion_cap = 500;
// Every stream opened on a saved file may copy the rest of the one around it once more, so the
// streams open at one time bound what a run writes to a multiple of its input. A chain counted
// against the recursion limit opens one stream per level; the margin leaves room for the
// mailbox pieces and double-CR files that a chain does not count.
constexpr int stream_margin = 12;
constexpr int stream_bound(int recursion_max) noexcept { return recursion_max + stream_margin; }
// Each body line is tested against the whole boundary stack, so its size bounds the cost per line.
constexpr int boundary_bound = 1024;

// The names the manifest's limit records give the bounds.
inline constexpr const char* recursion_limit_name = "recursion";
inline constexpr const char* nesting_bound_name = "nesting";
inline constexpr const char* total_nesting_bound_name = "walks";
inline constexpr const char* stream_bound_name = "streams";
inline constexpr const char* boundary_bound_name = "boundaries";

// The value of the bound named by one of the names above, for a run whose recursion limit is
// `recursion_max`.
constexpr int bound_value(const char* bound, int recursion_max) noexcept {
  if (bound == nesting_bound_name) return nesting_bound;
  if (bound == total_nesting_bound_name) return total_nesting_bound;
  if (bound == stream_bound_name) return stream_bound(recursion_max);
  if (bound == boundary_bound_name) return boundary_bound;
  return recursion_max;
}

// How a stream comes to be opened, for the recursion limit.
enum class Opened {
  input,       // the input, a mailbox piece, a double-CR file: its level alone counts
  saved_file,  // a saved file unpacked again: one level deeper than the stream it came from
};

// Nesting of the walks in progress.
struct Nesting {
  int level = -1;        // level of the innermost open stream
  int depth = 0;         // walks open at that level
  int total = 0;         // walks open in all
  int chain = 0;         // recursion depth of the innermost open stream, saved files counted
  int streams = 0;       // streams open in all
  int warned = 0;        // the bound's WARNING was logged for this level
  int stack_warned = 0;  // the boundary stack's WARNING was logged for this level
  // The bound that refused the stream opened last (its manifest name), until its opener took it.
  const char* refused_by = nullptr;

  // A further walk stays within both walk bounds.
  bool may_descend() const noexcept { return depth < nesting_bound && total < total_nesting_bound; }
  // Logs, once per level, that `depth_reached` exceeds `permitted` and `function` descends no
  // further.
  void warn(const char* function, int depth_reached, int permitted) noexcept {
    if (warned != 0) return;
    warned = 1;
    base::log(
        "%s:%d:%s:WARNING: Nesting depth of %d exceeds the permitted %d, not descending "
        "further",
        "mime", __LINE__, function, depth_reached, permitted);
  }
  // Logs the WARNING for the walk bound that a further walk would pass; returns the bound's
  // manifest name.
  const char* warn(const char* function) noexcept {
    if (total >= total_nesting_bound) {
      warn(function, total + 1, total_nesting_bound);
      return total_nesting_bound_name;
    }
    warn(function, depth + 1, nesting_bound);
    return nesting_bound_name;
  }
};

// Open for one walk of walk_entity.
class WalkFrame {
 public:
  explicit WalkFrame(Nesting& nesting) noexcept : nesting_(nesting) {
    ++nesting_.depth;
    ++nesting_.total;
  }
  ~WalkFrame() {
    --nesting_.depth;
    --nesting_.total;
  }
  WalkFrame(const WalkFrame&) = delete;
  WalkFrame& operator=(const WalkFrame&) = delete;

 private:
  Nesting& nesting_;
};

// Open for one stream of unpack_from_stream. A stream at a new level, and a saved file unpacked
// again, start a fresh walk count: for the recursion limit every saved file counts one level
// deeper than the stream it came from, at the same level or not, so a chain of them is bounded
// by the limit wherever it is. A mailbox piece or double-CR file read at the same level goes on
// with the walk count of the stream it came from.
class StreamFrame {
 public:
  StreamFrame(Nesting& nesting, int level, Opened how) noexcept
      : nesting_(nesting),
        saved_(nesting),
        same_count_(nesting.level == level && how != Opened::saved_file) {
    ++nesting_.streams;
    if (nesting_.level < 0) {
      nesting_.chain = level;
    } else if (level > nesting_.level) {
      nesting_.chain += level - nesting_.level;
    } else if (how == Opened::saved_file) {
      ++nesting_.chain;
    }
    if (!same_count_) {
      nesting_.level = level;
      nesting_.depth = 0;
      nesting_.warned = 0;
      nesting_.stack_warned = 0;
    }
  }
  ~StreamFrame() {
    const Nesting inner = nesting_;
    nesting_ = saved_;
    if (same_count_ || refused_) nesting_.warned |= inner.warned;
    if (same_count_) nesting_.stack_warned = inner.stack_warned;
    nesting_.refused_by = inner.refused_by;
  }
  // The stream is not walked, because of the bound named `bound`: its WARNING stands for the
  // level around it too, so that every further stream refused there is not reported again.
  void refuse(const char* bound) noexcept {
    refused_ = true;
    nesting_.refused_by = bound;
  }
  StreamFrame(const StreamFrame&) = delete;
  StreamFrame& operator=(const StreamFrame&) = delete;

 private:
  Nesting& nesting_;
  Nesting saved_;
  bool same_count_;  // goes on with the walk count of the stream it came from
  bool refused_ = false;
};

}  // namespace mailvex::unpack
