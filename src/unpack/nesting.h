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
// Every stream opened on a saved file may copy the rest of the one around it once more, so the
// streams open at one time bound what a run writes to a multiple of its input. 32 leaves room for
// the default recursion limit of 20 levels and a few saved messages; at one level, at most 16
// saved files are unpacked one inside the other.
constexpr int stream_bound = 32;
constexpr int saved_chain_bound = 16;
// Each body line is tested against the whole boundary stack, so its size bounds the cost per line.
constexpr int boundary_bound = 1024;

// Nesting of the walks in progress.
struct Nesting {
  int level = -1;        // level of the innermost open stream
  int depth = 0;         // walks open at that level
  int total = 0;         // walks open in all
  int saved = 0;         // saved files open at that level, each unpacked inside the one before
  int streams = 0;       // streams open in all
  int warned = 0;        // the bound's WARNING was logged for this level
  int stack_warned = 0;  // the boundary stack's WARNING was logged for this level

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
  // Logs the WARNING for the walk bound that a further walk would pass.
  void warn(const char* function) noexcept {
    if (total >= total_nesting_bound) {
      warn(function, total + 1, total_nesting_bound);
    } else {
      warn(function, depth + 1, nesting_bound);
    }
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

// Open for one stream of unpack_from_stream. A stream at a new level starts a fresh count;
// a saved file unpacked again at the same level goes on with the count of the stream it came
// from, so that a chain of such files is bounded like nested containers.
class StreamFrame {
 public:
  StreamFrame(Nesting& nesting, int level) noexcept
      : nesting_(nesting), saved_(nesting), same_level_(nesting.level == level) {
    ++nesting_.streams;
    if (same_level_) {
      ++nesting_.saved;
    } else {
      nesting_.level = level;
      nesting_.depth = 0;
      nesting_.saved = 0;
      nesting_.warned = 0;
      nesting_.stack_warned = 0;
    }
  }
  ~StreamFrame() {
    const Nesting inner = nesting_;
    nesting_ = saved_;
    if (same_level_ || refused_) nesting_.warned |= inner.warned;
    if (same_level_) nesting_.stack_warned = inner.stack_warned;
  }
  // The stream is not walked: its WARNING stands for the level around it too, so that every
  // further stream refused there is not reported again.
  void refuse() noexcept { refused_ = true; }
  StreamFrame(const StreamFrame&) = delete;
  StreamFrame& operator=(const StreamFrame&) = delete;

 private:
  Nesting& nesting_;
  Nesting saved_;
  bool same_level_;
  bool refused_ = false;
};

}  // namespace mailvex::unpack
