// Boundaries of the open multipart containers, innermost on top.
//
// A line is a boundary line of an entry when it holds exactly as many ASCII letters and digits as
// the entry's boundary and the boundary starts at one of the first `search_depth` offsets of the
// line (so "--b", "---b" and a bare "b" all count); the topmost such entry is the match.
//
// Cost of a test, however many boundaries are open and however alike they are:
// - a count of the entries by their letter-and-digit count turns away, in one pass over the line,
//   every line whose count no entry has (nearly every body line);
// - otherwise the distinct boundaries are looked up in a compressed prefix tree: the line is
//   walked from each search offset, and every node passed that ends an entry whose count is the
//   line's names that entry's topmost stack position. A test thus reads each character of the
//   line's compared front at most `search_depth` times, never once per open boundary.
// The tree holds every distinct boundary once (shared prefixes once), in at most two nodes per
// entry.
#include "mime/boundary_stack.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"

namespace mailvex::mime {

constexpr const char* module_name = "boundary-stack";

namespace {

// A line is compared within its first 1022 characters only.
constexpr std::size_t line_compare_chars = 1022;
// A boundary may start at offsets 0-3 of a line.
constexpr std::size_t search_depth = 4;
// Entries looked at below the one a closing line matched, for an open entry of its boundary.
constexpr std::size_t close_search_depth = 8;

// A node of the prefix tree: the string of a node is the labels from the root down to it.
struct Node {
  std::string label;                                // characters on the edge from the parent
  std::vector<std::pair<unsigned char, int>> kids;  // by first label character, ascending
  std::vector<std::size_t> ends;                    // stack positions of entries ending here
  int parent = -1;
};

constexpr bool is_ascii_alnum(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

int count_alnum(std::string_view s) noexcept {
  int n = 0;
  for (unsigned char c : s) n += is_ascii_alnum(c) ? 1 : 0;
  return n;
}

std::size_t pair_index(const char* two) noexcept {
  return static_cast<std::size_t>(static_cast<unsigned char>(two[0])) << 8 |
         static_cast<unsigned char>(two[1]);
}

}  // namespace

class BoundaryStack::PrefixTree {
 public:
  PrefixTree() { nodes_.emplace_back(); }

  void clear() {
    nodes_.clear();
    free_.clear();
    nodes_.emplace_back();
  }

  // Records an entry at stack position `pos` (above every position recorded so far). An insert
  // adds at most two nodes, whose room is taken first, so no node moves meanwhile. Should memory
  // run out part-way, what is left is at most a node that no entry ends at: tests and later
  // inserts go on as if it were not there.
  void insert(std::string_view s, std::size_t pos) {
    if (free_.size() < 2 && nodes_.capacity() < nodes_.size() + 2) {
      nodes_.reserve(2 * nodes_.capacity() + 2);
    }
    int n = 0;
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      auto& kids = nodes_[n].kids;
      const auto it = find_kid(kids, c);
      if (it == kids.end() || it->first != c) {
        const int leaf = new_node(s.substr(i), n);
        auto& parent_kids = nodes_[n].kids;
        parent_kids.insert(find_kid(parent_kids, c), {c, leaf});
        n = leaf;
        break;
      }
      const int k = it->second;
      const std::string& label = nodes_[k].label;
      const std::size_t m = common_prefix(label, s.substr(i));
      if (m < label.size()) {
        // the entry ends inside the edge, or leaves it: the edge is split after m characters
        const int mid = new_node(std::string_view(nodes_[k].label).substr(0, m), n);
        nodes_[k].label.erase(0, m);
        nodes_[k].parent = mid;
        nodes_[mid].kids.push_back({static_cast<unsigned char>(nodes_[k].label[0]), k});
        find_kid(nodes_[n].kids, c)->second = mid;
        n = mid;
      } else {
        n = k;
      }
      i += m;
    }
    nodes_[n].ends.push_back(pos);
  }

  // Drops the record of the topmost entry, whose boundary is `s`. A node left without entries is
  // removed, or merged with its only child; when memory for the merged label runs out the node
  // simply stays as a pass-through node.
  void erase(std::string_view s) noexcept {
    int n = locate(s);
    if (n < 0 || nodes_[n].ends.empty()) return;
    nodes_[n].ends.pop_back();
    while (n != 0 && nodes_[n].ends.empty()) {
      const int parent = nodes_[n].parent;
      const auto first = static_cast<unsigned char>(nodes_[n].label[0]);
      if (nodes_[n].kids.empty()) {
        auto& pk = nodes_[parent].kids;
        pk.erase(find_kid(pk, first));
        release(n);
        n = parent;  // the parent may now be a bare pass-through node
        continue;
      }
      if (nodes_[n].kids.size() == 1) {
        const int k = nodes_[n].kids.front().second;
        try {
          nodes_[k].label.insert(0, nodes_[n].label);
        } catch (const std::bad_alloc&) {
          break;
        }
        nodes_[k].parent = parent;
        find_kid(nodes_[parent].kids, first)->second = k;
        release(n);
      }
      break;
    }
  }

  // The topmost stack position of an entry that `s` starts with and that holds `alnum` letters
  // and digits, or -1. `prefix_alnum[j] - prefix_alnum[0]` is the count of the first j
  // characters of `s`.
  long topmost_prefix(std::string_view s, const int* prefix_alnum, int alnum) const noexcept {
    long best = -1;
    int n = 0;
    std::size_t i = 0;
    for (;;) {
      const Node& node = nodes_[n];
      if (!node.ends.empty() && prefix_alnum[i] - prefix_alnum[0] == alnum) {
        best = std::max(best, static_cast<long>(node.ends.back()));
      }
      if (i == s.size()) break;
      const auto it = find_kid(node.kids, static_cast<unsigned char>(s[i]));
      if (it == node.kids.end() || it->first != static_cast<unsigned char>(s[i])) break;
      const std::string& label = nodes_[it->second].label;
      if (s.size() - i < label.size() || s.compare(i, label.size(), label) != 0) break;
      i += label.size();
      n = it->second;
    }
    return best;
  }

 private:
  using Kids = std::vector<std::pair<unsigned char, int>>;

  static Kids::iterator find_kid(Kids& kids, unsigned char c) {
    return std::lower_bound(kids.begin(), kids.end(), c,
                            [](const auto& kid, unsigned char v) { return kid.first < v; });
  }
  static Kids::const_iterator find_kid(const Kids& kids, unsigned char c) {
    return std::lower_bound(kids.begin(), kids.end(), c,
                            [](const auto& kid, unsigned char v) { return kid.first < v; });
  }

  static std::size_t common_prefix(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
  }

  int new_node(std::string_view label, int parent) {
    int n = 0;
    if (!free_.empty()) {
      n = free_.back();
      free_.pop_back();
    } else {
      nodes_.emplace_back();
      n = static_cast<int>(nodes_.size()) - 1;
    }
    nodes_[n].label.assign(label);
    nodes_[n].parent = parent;
    return n;
  }

  void release(int n) noexcept {
    nodes_[n] = Node{};
    try {
      free_.push_back(n);
    } catch (const std::bad_alloc&) {
      // the node is merely not reused
    }
  }

  // The node whose string is exactly `s`, or -1.
  int locate(std::string_view s) const noexcept {
    int n = 0;
    std::size_t i = 0;
    while (i < s.size()) {
      const auto& kids = nodes_[n].kids;
      const auto it = find_kid(kids, static_cast<unsigned char>(s[i]));
      if (it == kids.end() || it->first != static_cast<unsigned char>(s[i])) return -1;
      const std::string& label = nodes_[it->second].label;
      if (s.size() - i < label.size() || s.compare(i, label.size(), label) != 0) return -1;
      i += label.size();
      n = it->second;
    }
    return n;
  }

  std::vector<Node> nodes_;  // [0] is the root, whose string is empty
  std::vector<int> free_;
};

BoundaryStack::BoundaryStack() : tree_(std::make_unique<PrefixTree>()) {}

BoundaryStack::~BoundaryStack() = default;

int& BoundaryStack::first_count(const std::string& boundary) noexcept {
  return boundary.empty() ? empty_ : first_[static_cast<unsigned char>(boundary[0])];
}

// Counts (by +1 or -1) a non-empty entry among the entries by their first two characters.
void BoundaryStack::count_front(const std::string& boundary, int by) noexcept {
  if (boundary.size() == 1) {
    single_ += by;
  } else if (boundary.size() > 1) {
    pairs_[pair_index(boundary.data())] += by;
  }
}

// A line none of whose first search_depth characters starts an entry matches none (the empty
// boundary aside): a cheap test that turns away nearly every body line. The line ends at its
// first NUL or after `length` characters.
bool BoundaryStack::may_start_an_entry(const char* line, std::size_t length) const noexcept {
  if (empty_ > 0) return true;
  for (std::size_t off = 0; off < search_depth && off < length && line[off] != '\0'; ++off) {
    if (first_[static_cast<unsigned char>(line[off])] > 0) return true;
  }
  return false;
}

// The same test for `length` characters none of which is a NUL, by the first two characters of
// the entries when no entry is shorter: an entry found at offset `off` needs line[off] and
// line[off + 1] to be its first two characters.
bool BoundaryStack::may_start_an_entry_text(const char* line, std::size_t length) const noexcept {
  if (empty_ > 0 || single_ > 0) return may_start_an_entry(line, length);
  if (length > 4) {
    static_assert(search_depth == 4);
    return (pairs_[pair_index(line)] | pairs_[pair_index(line + 1)] | pairs_[pair_index(line + 2)] |
            pairs_[pair_index(line + 3)]) != 0;
  }
  for (std::size_t off = 0; off < search_depth && off + 1 < length; ++off) {
    if (pairs_[pair_index(line + off)] > 0) return true;
  }
  return false;
}

void BoundaryStack::note_unclosed(const Entry& entry) noexcept {
  if (entry.closed) return;
  try {
    unclosed_.push_back(Unclosed{entry.boundary, entry.level});
  } catch (const std::bad_alloc&) {
    // the container is not reported: nothing else depends on the list
  }
}

// A line that matched `boundary` closes it when the boundary, found at one of the search offsets,
// is followed by "--".
bool BoundaryStack::is_closing_line(std::string_view whole, const std::string& boundary) noexcept {
  const std::string_view line = whole.substr(0, line_compare_chars);
  for (std::size_t off = 0; off < search_depth && off + boundary.size() <= line.size(); ++off) {
    if (line.compare(off, boundary.size(), boundary) != 0) continue;
    if (line.substr(off + boundary.size(), 2) == "--") return true;
  }
  return false;
}

// Drops every entry above position `keep`.
void BoundaryStack::pop_above(std::size_t keep) noexcept {
  while (stack_.size() > keep + 1) {
    const Entry& top = stack_.back();
    note_unclosed(top);
    --first_count(top.boundary);
    count_front(top.boundary, -1);
    tree_->erase(top.boundary);
    if (auto it = by_alnum_.find(top.alnum); it != by_alnum_.end() && --it->second == 0) {
      by_alnum_.erase(it);
    }
    stack_.pop_back();
  }
}

void BoundaryStack::push(const char* boundary, bool holds_messages, int level) noexcept {
  if (boundary == nullptr) return;
  const int alnum = count_alnum(boundary);
  try {
    // Every step that can throw comes before the stack changes, the tree's own steps included.
    Entry entry{boundary, alnum, holds_messages, false, level};
    if (stack_.size() == stack_.capacity()) stack_.reserve(2 * stack_.size() + 4);
    int& count = by_alnum_[alnum];
    tree_->insert(entry.boundary, stack_.size());
    stack_.push_back(std::move(entry));
    ++count;
    ++first_count(stack_.back().boundary);
    count_front(stack_.back().boundary, 1);
  } catch (const std::bad_alloc&) {
    base::log("%s:%d:BS_push:ERROR: Cannot allocate memory for boundary stack PUSH, %s",
              module_name, __LINE__, std::strerror(ENOMEM));
  }
}

// The test of a line that may start an entry.
int BoundaryStack::boundary_test(std::string_view whole) noexcept {
  const long match = topmost_match(whole);
  if (match < 0) return 0;
  pop_above(static_cast<std::size_t>(match));
  matched_holds_messages_ = stack_.back().holds_messages;
  close_entry(stack_.size() - 1, whole);
  return 1;
}

// A closing line that matched the entry at `at` closes it, or, when that one is closed already
// (a saved file unpacked again may have pushed the same boundary and closed its own copy), the
// nearest open entry of the same boundary a few places below it.
void BoundaryStack::close_entry(std::size_t at, std::string_view whole) noexcept {
  const std::string& boundary = stack_[at].boundary;
  if (!is_closing_line(whole, boundary)) return;
  for (std::size_t i = at + 1, looked = 0; i-- > 0 && looked < close_search_depth; ++looked) {
    Entry& entry = stack_[i];
    if (entry.closed || entry.boundary != boundary) continue;
    entry.closed = true;
    return;
  }
}

void BoundaryStack::note_closing_text(const char* text, std::size_t length) noexcept {
  if (text == nullptr || stack_.empty() || !may_start_an_entry_text(text, length)) return;
  const std::string_view whole{text, length};
  const long match = topmost_match(whole);
  if (match >= 0) close_entry(static_cast<std::size_t>(match), whole);
}

// The stack position of the topmost entry the line matches, -1 when none.
long BoundaryStack::topmost_match(std::string_view whole) const noexcept {
  const int alnum = count_alnum(whole);
  if (by_alnum_.find(alnum) == by_alnum_.end()) return -1;
  const std::string_view cut = whole.substr(0, line_compare_chars);
  std::array<int, line_compare_chars + 1> prefix{};  // letters and digits of cut[0, j)
  for (std::size_t j = 0; j < cut.size(); ++j) {
    prefix[j + 1] = prefix[j] + (is_ascii_alnum(static_cast<unsigned char>(cut[j])) ? 1 : 0);
  }
  long match = -1;
  for (std::size_t off = 0; off < search_depth && off <= cut.size(); ++off) {
    match = std::max(match, tree_->topmost_prefix(cut.substr(off), prefix.data() + off, alnum));
  }
  return match;
}

int BoundaryStack::is_boundary_line(const char* line) noexcept {
  if (line == nullptr || stack_.empty() || !may_start_an_entry(line, std::string_view::npos)) {
    return 0;
  }
  return boundary_test(std::string_view{line});
}

int BoundaryStack::is_boundary_text(const char* text, std::size_t length) noexcept {
  if (text == nullptr || stack_.empty() || !may_start_an_entry_text(text, length)) return 0;
  return boundary_test(std::string_view{text, length});
}

void BoundaryStack::clear() noexcept {
  for (const Entry& e : stack_) note_unclosed(e);
  first_.fill(0);
  empty_ = 0;
  for (const Entry& e : stack_) count_front(e.boundary, -1);
  stack_.clear();
  by_alnum_.clear();
  tree_->clear();
  matched_holds_messages_ = false;
}

}  // namespace mailvex::mime
